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

// -s is an option only where it is offered; elsewhere it is an unknown option.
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
        EXPECT_EQ(r.err, unknown_option_line(t.name, "-s") + usage_text(t.name));
    }
}

// Help and version end with 0 before any file or the port is touched; the first argument that
// begins with '-' decides.
TEST_P(frame_test, help_and_version_end_with_0) {
    const tool_case& t = GetParam();
    struct ask {
        std::vector<std::string> args;
        bool usage;
    };
    const ask asks[] = {
        {{"-h"}, true},
        {{"--help"}, true},
        {{"-d", "-ne", "--help", "-x", "a", "b"}, true},
        {{"a", "-h"}, true},
        {{"--version"}, false},
        {{"-d", "--version", "-h"}, false},
    };
    scratch dir;
    sim_process sim;
    ASSERT_TRUE(start_sim(dir, {"silent", "", {}, 1}, sim));
    for (const ask& a : asks) {
        SCOPED_TRACE(::testing::PrintToString(a.args));
        tool_setup setup{t.name, a.args, sim.ptys[0]};
        setup.cwd = dir.path;
        tool_result r = run_tool(dir, setup);
        EXPECT_EQ(r.status, 0);
        ASSERT_TRUE(take_banner(t.name, r.err)) << r.err;
        EXPECT_EQ(r.err, a.usage ? usage_text(t.name) : "");
        EXPECT_EQ(r.out, "");
    }
    for (const char* name : {"-h", "--help", "--version", "a", "b", "-x"}) {
        EXPECT_FALSE(file_exists(dir.file(name))) << name;
    }
    EXPECT_EQ(finish_sim(sim), 3) << sim_log(sim);
    EXPECT_TRUE(sim_rx(sim).empty());
}

// An argument that begins with '-' and is none of the tool's options is a wrong command line,
// never a file name; ./NAME names such a file.
TEST_P(frame_test, an_unknown_option_is_no_file_name) {
    const tool_case& t = GetParam();
    struct wrong {
        std::vector<std::string> args;
        const char* named;
    };
    const wrong wrongs[] = {
        {{"-x"}, "-x"},          {{"-"}, "-"},         {{"a", "-q"}, "-q"}, {{"-D", "a"}, "-D"},
        {{"-w=3", "a"}, "-w=3"}, {{"-help"}, "-help"},
    };
    scratch dir;
    for (const wrong& w : wrongs) {
        if (std::string(t.name) == "lightload" && std::string(w.named) == "-w=3") {
            continue;  // its own option
        }
        SCOPED_TRACE(::testing::PrintToString(w.args));
        tool_setup setup{t.name, w.args};
        setup.cwd = dir.path;
        tool_result r = run_tool(dir, setup);
        EXPECT_EQ(r.status, t.usage_status);
        ASSERT_TRUE(take_banner(t.name, r.err)) << r.err;
        EXPECT_EQ(r.err, unknown_option_line(t.name, w.named) + usage_text(t.name));
        EXPECT_FALSE(file_exists(dir.file(w.named)));
        EXPECT_FALSE(file_exists(dir.file("a")));
    }
    // Named ./-h, it is a file like any other.
    tool_setup setup{t.name, {"./-h"}};
    setup.cwd = dir.path;
    tool_result r = run_tool(dir, setup);
    ASSERT_TRUE(take_banner(t.name, r.err)) << r.err;
    if (t.receiving) {
        // Taken as the file, then no port: nothing received, so nothing is left behind.
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("cannot open tty"), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists(dir.file("-h")));
    } else {
        EXPECT_EQ(r.status, t.open_status);
        EXPECT_EQ(r.err, open_message(t, "./-h", "No such file or directory"));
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
