// The frame every tool shares: banner, usage text, options help, exit statuses, and a file
// that cannot be opened ending the tool before the port is touched.

#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;

namespace {

struct tool_case {
    const char* name;
    int usage_status;
    int open_status;
    bool receiving;
    bool slow_offered;
};

const tool_case tools[] = {
    {"lightload", 1, 1, false, true},  {"lightsave", 255, 255, true, false},
    {"optionload", 1, 1, false, true}, {"optionsave", 255, 255, true, false},
    {"backup", 1, 255, true, false},   {"restore", 1, 1, false, true},
};

// A receiving tool says why on a line of its own.
std::string open_message(const tool_case& t, const std::string& path, const std::string& reason) {
    std::string name = t.name;
    if (!t.receiving) {
        return name + ": cannot read file " + path + "\n";
    }
    return name + ": cannot create file " + path + "\n" + name + ": " + path + ": " + reason + "\n";
}

class frame_test : public ::testing::TestWithParam<tool_case> {};

void PrintTo(const tool_case& c, std::ostream* os) {
    *os << c.name;
}

TEST_P(frame_test, no_argument_gives_banner_then_usage) {
    const tool_case& t = GetParam();
    scratch dir;
    tool_result r = run_tool(dir, {t.name, {}});
    EXPECT_EQ(r.status, t.usage_status);
    ASSERT_TRUE(take_banner(t.name, r.err)) << r.err;
    EXPECT_EQ(r.err, usage_text(t.name));
    EXPECT_EQ(r.out, "");
}

TEST_P(frame_test, two_file_names_give_usage_and_touch_neither) {
    const tool_case& t = GetParam();
    scratch dir;
    std::string a = dir.file("a"), b = dir.file("b");
    tool_result r = run_tool(dir, {t.name, {a, b}});
    EXPECT_EQ(r.status, t.usage_status);
    ASSERT_TRUE(take_banner(t.name, r.err)) << r.err;
    EXPECT_EQ(r.err, usage_text(t.name));
    EXPECT_FALSE(file_exists(a));
    EXPECT_FALSE(file_exists(b));
}

// -s is an option only where it is offered; elsewhere it stays an argument, two names in all.
TEST_P(frame_test, slow_option_only_where_offered) {
    const tool_case& t = GetParam();
    scratch dir;
    std::string path = dir.file("missing-dir/file");
    tool_result r = run_tool(dir, {t.name, {"-s", path}});
    ASSERT_TRUE(take_banner(t.name, r.err)) << r.err;
    if (t.slow_offered) {
        EXPECT_EQ(r.status, t.open_status);
        EXPECT_EQ(r.err, open_message(t, path, "No such file or directory"));
    } else {
        EXPECT_EQ(r.status, t.usage_status);
        EXPECT_EQ(r.err, usage_text(t.name));
    }
}

// The file is opened before the port: on failure nothing reaches the line.
TEST_P(frame_test, file_not_opened_ends_before_the_port) {
    const tool_case& t = GetParam();
    scratch dir;
    sim_process sim;
    ASSERT_TRUE(start_sim(dir, {"silent", "", {}, 1}, sim));
    std::string path = dir.file("missing-dir/file");
    tool_result r = run_tool(dir, {t.name, {path}, sim.ptys[0]});
    EXPECT_EQ(r.status, t.open_status);
    ASSERT_TRUE(take_banner(t.name, r.err)) << r.err;
    EXPECT_EQ(r.err, open_message(t, path, "No such file or directory"));
    EXPECT_FALSE(file_exists(path));
    EXPECT_EQ(finish_sim(sim), 3) << "the sim should time out waiting for the tool\n"
                                  << sim_log(sim);
    EXPECT_TRUE(sim_rx(sim).empty());
}

// A directory is no file to send or to write: refused the same way, before the port.
TEST_P(frame_test, a_directory_ends_before_the_port) {
    const tool_case& t = GetParam();
    scratch dir;
    sim_process sim;
    ASSERT_TRUE(start_sim(dir, {"silent", "", {}, 1}, sim));
    tool_result r = run_tool(dir, {t.name, {dir.path}, sim.ptys[0]});
    EXPECT_EQ(r.status, t.open_status);
    ASSERT_TRUE(take_banner(t.name, r.err)) << r.err;
    EXPECT_EQ(r.err, open_message(t, dir.path, "Is a directory"));
    EXPECT_EQ(finish_sim(sim), 3) << sim_log(sim);
    EXPECT_TRUE(sim_rx(sim).empty());
}

INSTANTIATE_TEST_SUITE_P(tools, frame_test, ::testing::ValuesIn(tools),
                         [](const auto& p) { return std::string(p.param.name); });

// Light-Load's -w: the value is the text after "=", or the next argument.
TEST(lightload_wait_option, forms_that_leave_no_file_name_give_usage) {
    scratch dir;
    std::string path = dir.file("data");
    write_bytes(path, plain_data(10));
    const std::vector<std::vector<std::string>> cases = {
        {path, "-w"},  // nothing left to take the value from
        {"-w"},
        {"-w5", path},  // -w5 takes the file name as its value
        {"-w=1", "-w", path},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        tool_result r = run_tool(dir, {"lightload", args});
        EXPECT_EQ(r.status, 1);
        ASSERT_TRUE(take_banner("lightload", r.err)) << r.err;
        EXPECT_EQ(r.err, usage_text("lightload"));
    }
}

TEST(lightload_wait_option, forms_that_take_a_value_leave_the_file_name) {
    scratch dir;
    std::string path = dir.file("missing");
    const std::vector<std::vector<std::string>> cases = {
        {"-w=3", path},
        {"-w", "3", path},
        {path, "-w", "0"},
        {"-w=3", "-w=0", "-s", path},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        tool_result r = run_tool(dir, {"lightload", args});
        EXPECT_EQ(r.status, 1);
        ASSERT_TRUE(take_banner("lightload", r.err)) << r.err;
        EXPECT_EQ(r.err, "lightload: cannot read file " + path + "\n");
    }
}

}  // namespace
