// Tool to tool through the sim's relay, and two tools on one pseudo-terminal.

#include <gtest/gtest.h>

#include "harness.h"
#include "load_cases.h"

using namespace e2e;

namespace {

struct pair_case {
    const char* sender;
    const char* receiver;
    size_t size;
    bool receiver_first;
};

std::string pair_name(const pair_case& c) {
    return std::string(c.sender) + "_to_" + c.receiver + "_" + std::to_string(c.size) +
           (c.receiver_first ? "_receiver_first" : "_sender_first");
}

// What the receiving tool's file holds: the light and option tools add the end mark to a file
// that does not end in one; backup keeps the first 393,216 bytes.
bytes expected_copy(const pair_case& c, const bytes& source) {
    bytes out = source;
    if (std::string(c.receiver) == "backup") {
        out.resize(std::min<size_t>(out.size(), 393216));
    } else {
        out.push_back(0x1A);
    }
    return out;
}

class relay_pairs : public ::testing::TestWithParam<pair_case> {};

void PrintTo(const pair_case& c, std::ostream* os) {
    *os << pair_name(c);
}

TEST_P(relay_pairs, copy_the_file) {
    const pair_case& c = GetParam();
    scratch dir;
    bytes source = plain_data(c.size, 37);
    std::string source_path = dir.file("source"), copy = dir.file("copy");
    write_bytes(source_path, source);
    sim_process relay;
    ASSERT_TRUE(start_sim(dir, {"relay", "", {}, 10}, relay));
    std::vector<std::string> send_args = {source_path};
    if (std::string(c.sender) == "lightload") {
        send_args.insert(send_args.begin(), "-w=0");
    }
    tool_setup sender{c.sender, send_args, relay.ptys[0], false, 180};
    tool_setup receiver{c.receiver, {copy}, relay.ptys[1], false, 180};
    tool_process first, second;
    ASSERT_TRUE(start_tool(dir, c.receiver_first ? receiver : sender, first));
    // The second starts once the first has its line configured.
    ASSERT_TRUE(wait_for_log(relay, c.receiver_first ? "line b: ready" : "line a: ready"))
        << sim_log(relay);
    ASSERT_TRUE(start_tool(dir, c.receiver_first ? sender : receiver, second));
    tool_result a = finish_tool(first), b = finish_tool(second);
    tool_result& sent = c.receiver_first ? b : a;
    tool_result& received = c.receiver_first ? a : b;
    EXPECT_EQ(sent.status, 0) << sent.err;
    // A backup that holds less than the whole data area ends with status 1 and says so.
    bool short_backup = std::string(c.receiver) == "backup" && c.size < 393216;
    EXPECT_EQ(received.status, short_backup ? 1 : 0) << received.err;
    if (short_backup) {
        EXPECT_NE(received.err.find(short_backup_message(769, c.size)), std::string::npos)
            << received.err;
    }
    EXPECT_EQ(read_bytes(short_backup ? part_path(copy) : copy), expected_copy(c, source));
    EXPECT_EQ(finish_sim(relay), 0) << sim_log(relay);
}

std::vector<pair_case> pair_cases() {
    std::vector<pair_case> cases;
    for (bool receiver_first : {true, false}) {
        cases.push_back({"lightload", "lightsave", 1300, receiver_first});
        cases.push_back({"optionload", "optionsave", 1300, receiver_first});
    }
    // Each full run takes seconds: the sizes share the two orders between them.
    cases.push_back({"restore", "backup", 1, true});  // an empty file is not restored
    cases.push_back({"restore", "backup", 600, false});
    cases.push_back({"restore", "backup", 393216, true});
    cases.push_back({"restore", "backup", 394216, false});
    cases.push_back({"restore", "backup", 393216, false});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(tools, relay_pairs, ::testing::ValuesIn(pair_cases()),
                         [](const auto& p) { return pair_name(p.param); });

// A second tool on a port that one already holds does not get it; the first one's transfer
// goes on untouched.
class shared_port : public ::testing::TestWithParam<const char*> {};

TEST_P(shared_port, second_tool_is_refused) {
    const std::string second = GetParam();
    scratch dir;
    bytes source = plain_data(1100, 41);
    std::string source_path = dir.file("source"), received = dir.file("received");
    write_bytes(source_path, source);
    sim_process sim;
    ASSERT_TRUE(start_sim(dir, {"light-receive", received, {}, 10}, sim));
    const std::string port = sim.ptys[0];
    // -w=1: a pause after each of the three frames keeps the port held for seconds.
    tool_process first;
    ASSERT_TRUE(start_tool(dir, {"lightload", {"-w=1", source_path}, port}, first));
    ASSERT_TRUE(wait_for_log(sim, "rx DATA blk=0001")) << sim_log(sim);

    write_bytes(dir.file("other"), plain_data(393216));  // restore's input; lightsave keeps it
    tool_result r = run_tool(dir, {second, {dir.file("other")}, port});
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(take_banner(second, r.err)) << r.err;
    // The holder is named and to be closed; the port was right, so the tool ends there.
    std::string refused = "Can't open " + port + "\n" + second + ": " + port +
                          ": in use by another program: lightload (pid " +
                          std::to_string(first.pid) + ")\n" + second + ": cannot open tty " + port +
                          "\n" + second + ": close the program that holds " + port +
                          " and try again\n";
    EXPECT_EQ(r.err, refused);

    tool_result done = finish_tool(first);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(finish_sim(sim), 0) << sim_log(sim);
    bytes wire = data_frame(1, bytes(source.begin(), source.begin() + 512));
    append(wire, data_frame(2, bytes(source.begin() + 512, source.begin() + 1024)));
    append(wire, data_frame(3, bytes(source.begin() + 1024, source.end())));
    append(wire, data_frame(0xFFFF, {0x1A}));
    EXPECT_EQ(sim_rx(sim), wire) << wire_text(sim_rx(sim));
    bytes copy = source;
    copy.push_back(0x1A);
    EXPECT_EQ(read_bytes(received), copy);
}

INSTANTIATE_TEST_SUITE_P(tools, shared_port, ::testing::Values("lightsave", "restore"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
