// Finding the port: what a tool says when its port will not open and where it then waits, and
// the ports program, which lists the serial ports and tests one for echo.

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "harness.h"
#include "tests/fakes/fake_sysfs.h"

using namespace e2e;

namespace {

// The lines every tool writes after a failed open: where it now waits, how to find the port.
std::string fallback_lines(const std::string& tool, const std::string& aux) {
    return tool + ": using the auxiliary device " + aux +
           " (AUXDEVICE) instead; a key or Ctrl-C ends the wait\n" + tool +
           ": to find your port, run ports and set IRDEVICE to it\n";
}

std::string missing_aux_line(const std::string& tool, const scratch& dir) {
    return tool + ": cannot open the auxiliary device " + missing_aux(dir) +
           ": No such file or directory\n";
}

// Runs the tool as the user nobody; false (and the test skipped) where that cannot be done.
bool as_nobody(tool_setup& setup, const scratch& dir) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 || !launched_as_itself()) {
        return false;
    }
    std::string copy = program_copy(setup.name, dir);  // nobody reads its files, writes none
    if (copy.empty()) {
        return false;
    }
    setup.program = copy;
    setup.runner = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    return true;
}

struct failure_case {
    const char* name;
    const char* tool;
    const char* port;         // a file of the scratch directory, or a path as it stands
    bool make_file;           // the port is a regular file
    const char* reason_line;  // after "Can't open" or "Can't get MCD-ID"; "%s" is the port
};

void PrintTo(const failure_case& c, std::ostream* os) {
    *os << c.name;
}

class port_failure : public testing::TestWithParam<failure_case> {};

// Every line the tool always printed, the reason after the first, then where it waits.
TEST_P(port_failure, says_why_and_where_the_tool_waits_now) {
    const failure_case& c = GetParam();
    if (!launched_as_itself()) {
        GTEST_SKIP() << "POSIX reasons and paths";
    }
    scratch dir;
    std::string port = c.port[0] == '/' ? c.port : dir.file(c.port);
    if (c.make_file) {
        write_bytes(port, {0x41});
    }
    write_bytes(dir.file("data"), plain_data(700, 3));
    tool_result r = run_tool(dir, {c.tool, {dir.file("data")}, port});
    ASSERT_TRUE(take_banner(c.tool, r.err)) << r.err;
    std::string tool = c.tool;
    std::string reason = std::regex_replace(c.reason_line, std::regex("%s"), port);
    std::string first =
        c.make_file || port == "/dev/null" ? "Can't get MCD-ID\n" : "Can't open " + port + "\n";
    std::string head = first + tool + ": " + reason + "\n" + tool + ": cannot open tty " + port +
                       "\n" + fallback_lines(tool, missing_aux(dir));
    // A sending tool's progress ruler or size warning may come before the auxiliary device fails.
    EXPECT_EQ(r.err.substr(0, head.size()), head);
    EXPECT_TRUE(r.err.ends_with("\n" + missing_aux_line(tool, dir))) << r.err;
    EXPECT_EQ(r.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    ports, port_failure,
    testing::Values(
        failure_case{"missing", "lightsave", "ttyUSB9", false, "%s: No such file or directory"},
        failure_case{"missing_sending", "restore", "ttyUSB9", false,
                     "%s: No such file or directory"},
        failure_case{"regular_file", "backup", "plain.txt", true, "%s is not a serial port"},
        failure_case{"dev_null", "lightload", "/dev/null", false, "%s is not a serial port"},
        failure_case{"folder", "optionsave", "/", false, "%s: Is a directory"}),
    [](const auto& p) { return std::string(p.param.name); });

// A port this user may not open reads "Permission denied", not the same as a missing one.
TEST(port_failure, says_permission_denied_for_a_port_the_user_may_not_open) {
    scratch dir;
    sim_process sim;
    ASSERT_TRUE(start_sim(dir, {"silent", "", {}, 10}, sim));
    std::string port = sim.ptys[0];  // root's, mode 0620: nobody may not open it
    write_bytes(dir.file("data"), plain_data(700, 3));
    chmod(dir.file("data").c_str(), 0644);
    tool_setup setup{"lightload", {"-w=0", dir.file("data")}, port};
    if (!as_nobody(setup, dir)) {
        GTEST_SKIP() << "needs root and setpriv to run a tool as another user";
    }
    tool_result r = run_tool(dir, setup);
    std::string tool = setup.program;  // its name as setpriv gives it
    ASSERT_TRUE(take_banner("lightload", r.err)) << r.err;
    std::string head = "Can't open " + port + "\n" + tool + ": " + port + ": Permission denied\n" +
                       tool + ": cannot open tty " + port + "\n" +
                       fallback_lines(tool, missing_aux(dir));
    EXPECT_EQ(r.err.substr(0, head.size()), head);
    EXPECT_TRUE(r.err.ends_with("\n" + missing_aux_line(tool, dir))) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(sim_rx(sim).empty());
}

// A port another tool holds names the holder.
TEST(port_failure, names_the_program_that_holds_the_port) {
    if (!launched_as_itself()) {
        GTEST_SKIP() << "POSIX processes";
    }
    scratch dir;
    sim_process sim;
    ASSERT_TRUE(start_sim(dir, {"silent", "", {}, 10}, sim));
    tool_process holder;
    ASSERT_TRUE(start_tool(dir, {"lightsave", {dir.file("held")}, sim.ptys[0], true}, holder));
    ASSERT_TRUE(wait_for_log(sim, "ready")) << sim_log(sim);
    for (const char* second : {"backup", "ports"}) {
        SCOPED_TRACE(second);
        std::vector<std::string> args = {sim.ptys[0]};
        if (std::string(second) == "backup") {
            args = {dir.file("other.bak")};
        }
        tool_result r = run_tool(dir, {second, args, sim.ptys[0]});
        EXPECT_EQ(r.status, 1);
        std::string expected = ": " + sim.ptys[0] + ": in use by another program: lightsave (pid " +
                               std::to_string(holder.pid) + ")";
        EXPECT_NE(r.err.find("Can't open " + sim.ptys[0] + "\n" + second + expected + "\n" +
                             second + ": cannot open tty " + sim.ptys[0] + "\n" + second +
                             ": close the program that holds " + sim.ptys[0] + " and try again\n"),
                  std::string::npos)
            << r.err;
        // The port was right: no word of another port, nor of finding one.
        EXPECT_EQ(r.err.find("auxiliary"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("run ports"), std::string::npos) << r.err;
    }
    press_key(holder);
    EXPECT_EQ(finish_tool(holder).status, 1);
    EXPECT_TRUE(sim_rx(sim).empty());  // nothing went to the held port meanwhile
    EXPECT_EQ(finish_sim(sim), 0) << sim_log(sim);
}

// The tool still goes on over the auxiliary device when AUXDEVICE names one, says so first, and
// a key ends its wait there.
TEST(port_failure, the_tool_waits_on_the_auxiliary_device_until_a_key) {
    if (!launched_as_itself()) {
        GTEST_SKIP() << "POSIX auxiliary device";
    }
    struct aux_case {
        const char* tool;
        bool echo;
    };
    for (const aux_case& c : {aux_case{"lightsave", true}, aux_case{"lightload", false}}) {
        SCOPED_TRACE(c.tool);
        scratch dir;
        sim_process aux;
        std::vector<std::string> options;
        if (!c.echo) {
            options.push_back("--no-echo");
        }
        ASSERT_TRUE(start_sim(dir, {"silent", "", options, 10}, aux));
        write_bytes(dir.file("data"), plain_data(700, 3));
        tool_setup setup{c.tool, {dir.file("data")}, "", true};
        setup.env = {"AUXDEVICE=" + aux.ptys[0]};
        tool_process tool;
        ASSERT_TRUE(start_tool(dir, setup, tool));
        ASSERT_TRUE(wait_for_text(tool.err_path, fallback_lines(c.tool, aux.ptys[0])));
        pause_ms(500);
        EXPECT_TRUE(still_running(tool));
        press_key(tool);
        tool_result r = finish_tool(tool);
        EXPECT_EQ(r.status, 1);
        std::string port = dir.file("no-such-port");
        ASSERT_TRUE(take_banner(c.tool, r.err)) << r.err;
        std::string head = "Can't open " + port + "\n" + c.tool + ": " + port +
                           ": No such file or directory\n" + c.tool + ": cannot open tty " + port +
                           "\n" + fallback_lines(c.tool, aux.ptys[0]);
        EXPECT_EQ(r.err.substr(0, head.size()), head);
        // Then nothing from the tool but the line of the key that ended it.
        std::string rest = r.err.substr(head.size());
        std::string key = stop_line(c.tool);
        ASSERT_TRUE(rest.ends_with(key)) << r.err;
        EXPECT_EQ(rest.substr(0, rest.size() - key.size()).find(c.tool), std::string::npos)
            << r.err;
        // The sending tool's first byte went there, and waits for an echo that never comes.
        bytes sent = sim_rx(aux);
        if (c.echo) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent[0], 0x00);
        }
        EXPECT_EQ(finish_sim(aux), 0) << sim_log(aux);
    }
}

// ---- ports DEVICE: one byte, its echo or none ----

struct line_case {
    const char* name;
    std::vector<std::string> sim_options;
    bool echo;
    double least_round_trip_ms;  // what the line itself takes at least
};

void PrintTo(const line_case& c, std::ostream* os) {
    *os << c.name;
}

class ports_test_a_line : public testing::TestWithParam<line_case> {};

TEST_P(ports_test_a_line, sends_zero_bytes_and_says_what_came_back) {
    const line_case& c = GetParam();
    if (!launched_as_itself()) {
        GTEST_SKIP() << "run under Wine by tests/wine/run.sh";
    }
    scratch dir;
    sim_process sim;
    ASSERT_TRUE(start_sim(dir, {"silent", "", c.sim_options, 10}, sim));
    const std::string port = sim.ptys[0];
    tool_result r = run_tool(dir, {"ports", {port}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(finish_sim(sim), 0) << sim_log(sim);
    if (!c.echo) {
        EXPECT_EQ(sim_rx(sim), bytes{0x00});  // one byte, and no echo within the wait
        EXPECT_EQ(r.out, port + ": no echo: a cable; give -ne to every tool\n");
        return;
    }
    // Nine round trips, each byte sent once the echo of the one before has come.
    EXPECT_EQ(sim_rx(sim), bytes(9, 0x00));
    std::smatch m;
    std::regex expected(port + ": echoes: an infrared adapter or a line with echo; use IRDEVICE=" +
                        port + "\n" + port +
                        ": round trip ([0-9.]+) ms \\(the median of 9\\); a full restore will "
                        "take about ([0-9.]+) times its line time here\n");
    ASSERT_TRUE(std::regex_match(r.out, m, expected)) << r.out;
    double round_trip = std::stod(m[1]), factor = std::stod(m[2]);
    EXPECT_GE(round_trip, c.least_round_trip_ms);
    EXPECT_LT(round_trip, 2000);
    EXPECT_GE(factor, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    ports, ports_test_a_line,
    testing::Values(line_case{"echoing", {}, true, 0},
                    // The byte takes 1.04 ms to cross at 9600 bit/s before its echo can come.
                    line_case{"echoing_at_9600", {"--baud", "9600"}, true, 1.0},
                    // One trip alone lands anywhere in the adapter's 16 ms period (2 to 14 ms);
                    // the trips after an echo wait the whole period, as a tool's frames do.
                    line_case{"behind_a_16_ms_adapter", {"--latency", "16"}, true, 8.0},
                    line_case{"cable", {"--no-echo"}, false, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// The stable name from the system's by-id folder is the one to give IRDEVICE.
TEST(ports_test_a_line, names_the_stable_name_to_use) {
    if (!launched_as_itself()) {
        GTEST_SKIP() << "POSIX by-id names";
    }
    scratch dir;
    std::string root = dir.file("root");
    std::filesystem::create_directories(root + "/dev/serial/by-id");
    sim_process sim;
    ASSERT_TRUE(start_sim(dir, {"silent", "", {}, 10}, sim));
    std::filesystem::create_symlink(sim.ptys[0], root + "/dev/serial/by-id/usb-Sim_IR-if00");
    tool_setup setup{"ports", {sim.ptys[0]}};
    setup.env = {"OMBRIX_PORTS_ROOT=" + root};
    tool_result r = run_tool(dir, setup);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              sim.ptys[0] +
                  ": echoes: an infrared adapter or a line with echo; use "
                  "IRDEVICE=/dev/serial/by-id/usb-Sim_IR-if00\n");
    EXPECT_EQ(finish_sim(sim), 0) << sim_log(sim);
}

// A name that is no port is refused with the tools' own messages, and nothing is sent, on the
// auxiliary device either.
TEST(ports_test_a_line, sends_nothing_on_a_port_it_cannot_test_nor_on_one_it_was_not_named) {
    if (!launched_as_itself()) {
        GTEST_SKIP() << "POSIX paths";
    }
    scratch dir;
    sim_process aux;
    ASSERT_TRUE(start_sim(dir, {"silent", "", {}, 10}, aux));
    write_bytes(dir.file("plain.txt"), {0x41});
    const std::string missing = dir.file("ttyUSB9"), file = dir.file("plain.txt");
    const std::string nothing =
        "ports: nothing was sent; run ports alone to list the serial ports\n";
    struct refusal {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const refusal cases[] = {
        {{missing},
         1,
         "Can't open " + missing + "\nports: " + missing +
             ": No such file or directory\nports: cannot open tty " + missing + "\n" + nothing},
        {{file},
         1,
         "Can't get MCD-ID\nports: " + file + " is not a serial port\nports: cannot open tty " +
             file + "\n" + nothing},
        {{"AUX"},
         1,
         "Can't open AUX\nports: AUX: No such file or directory\nports: cannot open tty AUX\n" +
             nothing},
        {{}, 0, ""},  // the listing opens no port
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "listing" : c.args[0]);
        tool_setup setup{"ports", c.args};
        setup.env = {"AUXDEVICE=" + aux.ptys[0]};
        tool_result r = run_tool(dir, setup);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
    pause_ms(100);
    EXPECT_TRUE(sim_rx(aux).empty());
}

// ---- ports: the listing ----

TEST(ports_listing, reads_the_system_tree_it_is_pointed_at) {
    if (!launched_as_itself()) {
        GTEST_SKIP() << "the Linux listing";
    }
    scratch dir;
    std::string root = dir.file("root");
    std::filesystem::create_directories(root);
    fake_sysfs_make(root);
    struct listing_case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> lines_start;  // the start of each line of standard output
    };
    const listing_case cases[] = {
        {{},
         0,
         {"/dev/ttyACM0: ", "/dev/ttyS0: ", "/dev/ttyUSB0: stable name " + fake_sysfs_by_id,
          "(1 UART with nothing behind left out; -a lists them)"}},
        {{"-a"},
         0,
         {"/dev/ttyACM0: ", "/dev/ttyS0: ", "/dev/ttyS3: nothing behind it", "/dev/ttyUSB0: "}},
        {{"--json"},
         0,
         {"[", "  {\"device\": \"/dev/ttyACM0\"", "  {\"device\": \"/dev/ttyS0\"",
          "  {\"device\": \"/dev/ttyUSB0\"", "]"}},
        {{"--json", "-a"},
         0,
         {"[", "  {\"device\": \"/dev/ttyACM0\"", "  {\"device\": \"/dev/ttyS0\"",
          "  {\"device\": \"/dev/ttyS3\"", "  {\"device\": \"/dev/ttyUSB0\"", "]"}},
        {{"-h"}, 0, {"usage: ports [-a] [--json]", "       ports DEVICE"}},
    };
    for (const listing_case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        tool_setup setup{"ports", c.args};
        setup.env = {"OMBRIX_PORTS_ROOT=" + root};
        tool_result r = run_tool(dir, setup);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "");
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        if (c.args == std::vector<std::string>{"-h"}) {
            lines.resize(2);
        }
        ASSERT_EQ(lines.size(), c.lines_start.size()) << r.out;
        for (std::size_t i = 0; i < lines.size(); i++) {
            EXPECT_EQ(lines[i].rfind(c.lines_start[i], 0), 0u) << lines[i];
        }
    }
    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{"-x"}, {"a", "b"}, {"-a", "/dev/ttyS0"}}) {
        tool_setup setup{"ports", wrong};
        tool_result r = run_tool(dir, setup);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("\nusage: ports [-a] [--json]\n"), std::string::npos) << r.err;
    }
}

// What this user may do: the group to join, the trigger only root may set.
TEST(ports_listing, tells_a_user_which_group_to_join) {
    scratch dir;
    std::string root = dir.file("root");
    std::filesystem::create_directories(root);
    fake_sysfs_make(root);
    tool_setup setup{"ports", {}};
    setup.env = {"OMBRIX_PORTS_ROOT=" + root};
    if (!as_nobody(setup, dir) || getgrnam("dialout") == nullptr) {
        GTEST_SKIP() << "needs root, setpriv and the group dialout";
    }
    tool_result r = run_tool(dir, setup);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string join =
        "you may not open it: join the group dialout (sudo usermod -aG dialout $USER, then log in "
        "again)";
    EXPECT_NE(r.out.find("/dev/ttyS0: driver 8250 (16550A at 0x3F8); holds a lone received byte 4 "
                         "ms (receive trigger 8 bytes); only root may set the trigger: see "
                         "LATENCY in the manual; " +
                         join + "; not in use\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("the tools ask for 1 ms while they run; " + join), std::string::npos)
        << r.out;
}

}  // namespace
