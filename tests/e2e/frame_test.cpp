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

// Every tool says why on a line of its own.
std::string open_message(const tool_case& t, const std::string& path, const std::string& reason) {
    std::string name = t.name;
    return name + (t.receiving ? ": cannot create file " : ": cannot read file ") + path + "\n" +
           name + ": " + path + ": " + reason + "\n";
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

// A wrong count of file names says what is wrong before the usage, and touches no file.
TEST_P(frame_test, wrong_file_names_say_what_is_wrong_and_touch_none) {
    const tool_case& t = GetParam();
    scratch dir;
    std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c"), d = dir.file("d"),
                e = dir.file("e");
    std::string name = t.name;
    struct wrong {
        std::vector<std::string> args;
        std::string line;
    };
    const wrong wrongs[] = {
        {{a, b}, name + ": two file names, " + a + " and " + b + "; give one\n"},
        {{"-d", a, "-ne", b, c},
         name + ": 3 file names, " + a + ", " + b + " and " + c + "; give one\n"},
        {{a, b, c, d, e},
         name + ": 5 file names, " + a + ", " + b + ", " + c + " and 2 more; give one\n"},
        {{"-d", "-ne"}, name + ": no file name given\n"},
    };
    for (const wrong& w : wrongs) {
        SCOPED_TRACE(::testing::PrintToString(w.args));
        tool_result r = run_tool(dir, {t.name, w.args});
        EXPECT_EQ(r.status, t.usage_status);
        ASSERT_TRUE(take_banner(t.name, r.err)) << r.err;
        EXPECT_EQ(r.err, w.line + usage_text(t.name));
        for (const std::string& path : {a, b, c, d, e}) {
            EXPECT_FALSE(file_exists(path)) << path;
        }
    }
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
        EXPECT_EQ(r.err, a.usage ? help_text(t.name, missing_aux(dir)) : "");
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

// Light-Load's -w: the value is the text after "=", or the next argument; a form that leaves no
// file name says why.
TEST(lightload_wait_option, forms_that_leave_no_file_name_say_why) {
    scratch dir;
    std::string path = dir.file("data");
    write_bytes(path, plain_data(10));
    const std::string no_value =
        "lightload: -w needs a value: -w=N, or -w N before the file name\n";
    struct form {
        std::vector<std::string> args;
        std::string line;
    };
    const form forms[] = {
        {{path, "-w"}, no_value},  // nothing left to take the value from
        {{"-w"}, no_value},
        {{"-w5", path},
         "lightload: -w5 took " + path + " as its value, and no file name is left; write -w=5\n"},
        {{"-w=1", "-w", path},
         "lightload: -w took " + path + " as its value, and no file name is left; write -w=N\n"},
        {{"-w=2"}, "lightload: no file name given\n"},
    };
    for (const form& f : forms) {
        SCOPED_TRACE(::testing::PrintToString(f.args));
        tool_result r = run_tool(dir, {"lightload", f.args});
        EXPECT_EQ(r.status, 1);
        ASSERT_TRUE(take_banner("lightload", r.err)) << r.err;
        EXPECT_EQ(r.err, f.line + usage_text("lightload"));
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
        EXPECT_EQ(r.err, "lightload: cannot read file " + path + "\nlightload: " + path +
                             ": No such file or directory\n");
    }
}

// ports and handheld-sim answer -h, --help, --version and a wrong command line as the tools do:
// status 0 for the first three, and a line that says what is wrong before the usage.
TEST(other_programs, answer_help_version_and_wrong_arguments_as_the_tools_do) {
    struct answer {
        const char* program;
        std::vector<std::string> args;
        int status;
        std::string out_start;  // the start of standard output
        std::string err_start;  // of standard error
    };
    const std::string ports_usage = "usage: ports [-a] [--json]\n       ports DEVICE\n";
    const std::string sim_usage =
        "usage: handheld-sim [options] ROLE [FILE]\n(try handheld-sim --help)\n";
    const answer answers[] = {
        {"ports", {"-h"}, 0, ports_usage, ""},
        {"ports", {"--help"}, 0, ports_usage, ""},
        {"ports", {"--version"}, 0, "Ombrix Ports Ver 1.01 (C) ", ""},
        {"ports",
         {"-x"},
         1,
         "",
         "ports: -x is not an option; for a device of that name write ./-x\n" + ports_usage},
        {"ports", {"-a", "--version"}, 0, "Ombrix Ports Ver 1.01 ", ""},
        {"ports", {"a", "b"}, 1, "", "ports: two devices, a and b; give one\n" + ports_usage},
        {"ports",
         {"--json", "a"},
         1,
         "",
         "ports: -a and --json are for the listing, not with DEVICE\n" + ports_usage},
        {"handheld-sim", {"-h"}, 0, "usage: handheld-sim [options] ROLE [FILE]\n", ""},
        {"handheld-sim", {"--help"}, 0, "usage: handheld-sim [options] ROLE [FILE]\n", ""},
        {"handheld-sim", {"--version"}, 0, "Ombrix Handheld-Sim Ver 1.01 (C) ", ""},
        {"handheld-sim",
         {"-x", "silent"},
         2,
         "",
         "handheld-sim: -x is not an option; for a file of that name write ./-x\n" + sim_usage},
        {"handheld-sim",
         {"--fast", "silent"},
         2,
         "",
         "handheld-sim: --fast is not an option\n" + sim_usage},
        {"handheld-sim", {"silent", "--version"}, 0, "Ombrix Handheld-Sim Ver 1.01 ", ""},
    };
    scratch dir;
    for (const answer& a : answers) {
        SCOPED_TRACE(a.program + (" " + ::testing::PrintToString(a.args)));
        std::string program = a.program;
        if (program == "handheld-sim" && !launched_as_itself()) {
            continue;  // the simulated handheld is a Linux program only
        }
        tool_result r = run_tool(dir, {a.program, a.args});
        EXPECT_EQ(r.status, a.status);
        EXPECT_EQ(r.out.substr(0, a.out_start.size()), a.out_start) << r.out;
        EXPECT_EQ(r.err.substr(0, a.err_start.size()), a.err_start) << r.err;
        if (a.err_start.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.out, "");
        }
    }
}

}  // namespace
