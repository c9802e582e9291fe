// The light transfer: lightsave against the sim's light-send, lightload against light-receive.

#include <gtest/gtest.h>
#include <signal.h>

#include "harness.h"
#include "load_cases.h"

using namespace e2e;

namespace {

// ---- lightsave against light-send ----

struct lightsave_run {
    scratch dir;
    bytes source, old = plain_data(2000, 99);
    std::string source_path, out_path;
    sim_process sim;
    tool_process tool;

    // Starts the sim sending source with the given faults, then lightsave writing out_path.
    bool start(size_t size, const std::vector<std::string>& faults, bool key_pipe = false,
               const std::string& out = "") {
        source = plain_data(size);
        source_path = dir.file("source");
        out_path = out.empty() ? dir.file("received") : out;
        write_bytes(source_path, source);
        if (out.empty()) {
            write_bytes(out_path, old);  // replaced by a good run only
        }
        return start_sim(dir, {"light-send", source_path, fault_options(faults)}, sim) &&
               start_tool(dir, {"lightsave", {out_path}, sim.ptys[0], key_pipe}, tool);
    }
};

TEST(lightsave, receives_files_whole) {
    for (size_t size : {1300, 1024, 100}) {
        SCOPED_TRACE(size);
        lightsave_run run;
        ASSERT_TRUE(run.start(size, {}));
        tool_result r = finish_tool(run.tool);
        EXPECT_EQ(r.status, 0);
        ASSERT_TRUE(take_banner("lightsave", r.err)) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_bytes(run.out_path), run.source);
        EXPECT_EQ(finish_sim(run.sim), 0) << sim_log(run.sim);
        EXPECT_TRUE(sim_rx(run.sim).empty()) << "lightsave never writes to the port";
    }
}

// Faults after which the stream still makes a whole file, or ends early but cleanly.
struct accepted_case {
    const char* fault;
    size_t kept;  // bytes of the 1300-byte source that the file holds
};

class lightsave_accepts : public ::testing::TestWithParam<accepted_case> {};

void PrintTo(const accepted_case& c, std::ostream* os) {
    *os << c.fault;
}

TEST_P(lightsave_accepts, and_ends_with_status_0) {
    lightsave_run run;
    ASSERT_TRUE(run.start(1300, {GetParam().fault}));
    tool_result r = finish_tool(run.tool);
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(take_banner("lightsave", r.err)) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_bytes(run.out_path), head(run.source, GetParam().kept));
    finish_sim(run.sim);
}

INSTANTIATE_TEST_SUITE_P(
    faults, lightsave_accepts,
    ::testing::Values(accepted_case{"firstffff", 512},  // 0xFFFF ends the transfer at once
                      accepted_case{"empty=2", 1300},   // an empty frame adds nothing
                      accepted_case{"empty=1", 1300},
                      accepted_case{"noise=2", 1300}),  // the hunt passes over noise
    [](const auto& p) { return param_name(p.param.fault); });

struct refused_case {
    const char* fault;
    const char* message;
    size_t kept;
};

class lightsave_refuses : public ::testing::TestWithParam<refused_case> {};

void PrintTo(const refused_case& c, std::ostream* os) {
    *os << c.fault;
}

// The file keeps exactly the frames accepted before the failure.
TEST_P(lightsave_refuses, with_one_message_and_status_1) {
    const refused_case& c = GetParam();
    lightsave_run run;
    ASSERT_TRUE(run.start(1300, {c.fault}));
    tool_result r = finish_tool(run.tool);
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(take_banner("lightsave", r.err)) << r.err;
    EXPECT_EQ(r.err, std::string("lightsave: ") + c.message + "\n" +
                         kept_line("lightsave", run.out_path, c.kept));
    EXPECT_EQ(read_bytes(part_path(run.out_path)), head(run.source, c.kept));
    EXPECT_EQ(read_bytes(run.out_path), run.old);
    EXPECT_EQ(writing_paths(run.out_path), std::vector<std::string>{});
    finish_sim(run.sim);
}

INSTANTIATE_TEST_SUITE_P(
    faults, lightsave_refuses,
    ::testing::Values(refused_case{"badnum=2", "sequence error", 512},
                      refused_case{"badnum=1", "sequence error", 0},
                      refused_case{"badsum=2", "check sum error", 512},
                      refused_case{"badsum=3", "check sum error", 1024},  // the 0xFFFF block
                      refused_case{"corrupt=1", "check sum error", 0},
                      // a length over 512 is refused before a byte passes the buffer
                      refused_case{"longlen=2", "check sum error", 512},
                      // the second copy of block 2 comes where block 3 is expected
                      refused_case{"dup=2", "sequence error", 1024},
                      // the kind byte is not tested: the stray ACK frame is read on as a data
                      // frame whose block number is the next preamble's first two zeros
                      refused_case{"stray=2", "sequence error", 512}),
    [](const auto& p) { return param_name(p.param.fault); });

// A key or a signal while the handheld is silent: status 1, the line that says which, the file
// kept.
struct stop_case {
    const char* name;
    int signal;  // 0: a key press
};

class lightsave_stops : public ::testing::TestWithParam<stop_case> {};

void PrintTo(const stop_case& c, std::ostream* os) {
    *os << c.name;
}

TEST_P(lightsave_stops, keeping_the_file) {
    lightsave_run run;
    ASSERT_TRUE(run.start(1300, {"silence=2"}, true));
    bytes block1 = head(run.source, 512);
    ASSERT_TRUE(
        wait_for_text(writing_path(run.out_path), std::string(block1.begin(), block1.end())))
        << "block 1 never reached the file";
    if (GetParam().signal == 0) {
        press_key(run.tool);
    } else {
        send_signal(run.tool, GetParam().signal);
    }
    tool_result r = finish_tool(run.tool);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.signal, 0);
    ASSERT_TRUE(take_banner("lightsave", r.err)) << r.err;
    std::string signal = GetParam().signal == 0 ? "" : GetParam().name;
    EXPECT_EQ(r.err, stop_line("lightsave", signal) + kept_line("lightsave", run.out_path, 512));
    EXPECT_EQ(read_bytes(part_path(run.out_path)), head(run.source, 512));
    EXPECT_EQ(read_bytes(run.out_path), run.old);
    finish_sim(run.sim);
}

INSTANTIATE_TEST_SUITE_P(ways, lightsave_stops,
                         ::testing::Values(stop_case{"key", 0}, stop_case{"SIGINT", SIGINT},
                                           stop_case{"SIGTERM", SIGTERM},
                                           stop_case{"SIGHUP", SIGHUP}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(lightsave, line_closed_mid_transfer_names_the_port) {
    lightsave_run run;
    ASSERT_TRUE(run.start(1300, {"close=2"}));
    tool_result r = finish_tool(run.tool);
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(take_banner("lightsave", r.err)) << r.err;
    EXPECT_EQ(r.err.rfind("lightsave: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(run.sim.ptys[0]), std::string::npos) << r.err;
    std::string kept = kept_line("lightsave", run.out_path, 512);
    ASSERT_TRUE(r.err.ends_with(kept)) << r.err;
    r.err.resize(r.err.size() - kept.size());
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(read_bytes(part_path(run.out_path)), head(run.source, 512));
    finish_sim(run.sim);
}

// Light-Save does not test for the abort byte: it reads on as if a frame followed, until the
// sim, its role ended, closes the line.
TEST(lightsave, abort_byte_is_not_recognised) {
    lightsave_run run;
    ASSERT_TRUE(run.start(1300, {"abort=2"}));
    tool_result r = finish_tool(run.tool);
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(take_banner("lightsave", r.err)) << r.err;
    // Read as a kind byte; the frame then stops, and a frame cut short is a bad one.
    EXPECT_EQ(r.err, "lightsave: check sum error\n" + kept_line("lightsave", run.out_path, 512));
    EXPECT_EQ(read_bytes(part_path(run.out_path)), head(run.source, 512));
    finish_sim(run.sim);
}

TEST(lightsave, full_disk_is_a_write_failure) {
    lightsave_run run;
    ASSERT_TRUE(run.start(1300, {}, false, "/dev/full"));
    tool_result r = finish_tool(run.tool);
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(take_banner("lightsave", r.err)) << r.err;
    EXPECT_EQ(r.err, "lightsave: write failed\n");
    finish_sim(run.sim);
}

// ---- lightload against light-receive ----

bytes load_wire(const load_case& c, const bytes& source) {
    bytes wire;
    std::vector<bytes> payloads = load_payloads(c, source);
    for (size_t i = 0; i < payloads.size(); i++) {
        append(wire, data_frame(c.numbers[i], payloads[i]));
    }
    return wire;
}

using lightload_result = sending_run;

lightload_result run_lightload(const bytes& source, const std::vector<std::string>& tool_args,
                               const std::vector<std::string>& sim_options = {}) {
    return run_sender("lightload", "light-receive", source, tool_args, sim_options);
}

class lightload_sends : public ::testing::TestWithParam<load_case> {};

// The sim's file holds the data of every frame: the file, plus the end mark where one is added.
TEST_P(lightload_sends, exactly_the_frames_of_its_blocks) {
    const load_case& c = GetParam();
    bytes source = load_source(c);
    bytes wire = load_wire(c, source);
    for (const auto& args : std::vector<std::vector<std::string>>{{"-w=0"}, {"-w=0", "-s"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        lightload_result r = run_lightload(source, args);
        EXPECT_EQ(r.tool.status, 0);
        ASSERT_TRUE(take_banner("lightload", r.tool.err)) << r.tool.err;
        EXPECT_EQ(r.tool.err, progress_text(c.marks));
        EXPECT_EQ(r.tool.out, "");
        EXPECT_EQ(r.rx, wire);
        EXPECT_EQ(r.received, joined(load_payloads(c, source)));
        EXPECT_EQ(r.sim_status, 0) << r.log;
    }
}

INSTANTIATE_TEST_SUITE_P(files, lightload_sends, ::testing::ValuesIn(load_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// A file ending in a full block closed by the end mark: that block is numbered 0xFFFF, an empty
// frame numbered 0 follows it, and the end-mark block is not added. (Only the light transfer:
// Option-Load ends at the block 0xFFFF.)
const load_case light_only_cases[] = {
    {"size512_mark", 512, true, {0xFFFF, 0}, {512, 0}, false, 51},
    {"size1024_mark", 1024, true, {1, 0xFFFF, 0}, {512, 512, 0}, false, 51},
};

INSTANTIATE_TEST_SUITE_P(light_only, lightload_sends, ::testing::ValuesIn(light_only_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// The handheld takes nothing after the frame numbered 0xFFFF: the tool stops there and says
// how much of the file was not sent.
TEST(lightload, stops_at_a_mid_file_end_mark_and_says_what_was_not_sent) {
    mid_mark_file f;
    lightload_result r = run_lightload(f.source, {"-w=0"});
    bytes wire;
    for (size_t i = 0; i < f.numbers.size(); i++) {
        append(wire, data_frame(f.numbers[i], f.payloads[i]));
    }
    EXPECT_EQ(r.tool.status, 0);
    ASSERT_TRUE(take_banner("lightload", r.tool.err)) << r.tool.err;
    EXPECT_EQ(r.tool.err, progress_text(f.marks) + f.warning("lightload"));
    EXPECT_EQ(r.rx, wire) << wire_text(r.rx);
    EXPECT_EQ(r.received, joined(f.payloads));
    EXPECT_EQ(r.sim_status, 0) << r.log;
}

// A link that has never echoed is waited on (a cable without -ne): after the receive time-out
// the tool says so once, and a key ends it. A frame goes out in one go, so all of frame 1 is on
// the wire; with -s its first byte waits for its echo.
TEST(lightload, a_link_that_never_echoes_is_waited_on_and_named_once) {
    struct echo_case {
        std::vector<std::string> args;
        size_t on_wire;  // bytes of frame 1 sent before the tool waits
    };
    for (const echo_case& c : {echo_case{{"-w=0"}, 17 + 512}, echo_case{{"-w=0", "-s"}, 1}}) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        scratch dir;
        bytes source = plain_data(1000, 6);
        std::string source_path = dir.file("source");
        write_bytes(source_path, source);
        sim_process sim;
        ASSERT_TRUE(start_sim(
            dir, {"light-receive", dir.file("received"), {"--fault", "noecho-after=0"}, 20}, sim));
        std::vector<std::string> args = c.args;
        args.push_back(source_path);
        tool_process tool;
        ASSERT_TRUE(start_tool(dir, {"lightload", args, sim.ptys[0], true}, tool));
        std::string told = no_echo_told("lightload", sim.ptys[0]);
        ASSERT_TRUE(wait_for_text(tool.err_path, told)) << read_text(tool.err_path);
        pause_ms(3500);  // another receive time-out: still one line
        EXPECT_TRUE(still_running(tool));
        press_key(tool);
        tool_result r = finish_tool(tool);
        EXPECT_EQ(r.status, 1);
        ASSERT_TRUE(take_banner("lightload", r.err)) << r.err;
        EXPECT_EQ(r.err, progress_text(1, false) + "\n" + told + stop_line("lightload"));
        finish_sim(sim);
        EXPECT_EQ(sim_rx(sim), head(data_frame(1, slice(source, 0, 512)), c.on_wire));
    }
}

// A link that stops echoing after it has echoed: each echo missing where it is due counts as
// lost once the line falls quiet, and the transfer goes on to its end with the same frames. The
// tool then says how many echoes did not come, and that the handheld may lack some of the file.
TEST(lightload, echoes_lost_after_the_link_has_echoed_are_not_waited_for) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"-w=0"}, {"-w=0", "-s"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        bytes source = plain_data(args.size() == 1 ? 1000 : 30, 6);
        lightload_result r = run_lightload(source, args, {"--fault", "noecho-after=20"});
        EXPECT_EQ(r.tool.status, 0);
        ASSERT_TRUE(take_banner("lightload", r.tool.err)) << r.tool.err;
        // Every byte written after the first 20, the end-mark frame's 18 included.
        int missing =
            static_cast<int>(source.size() + 17 * ((source.size() + 511) / 512) + 18 - 20);
        EXPECT_TRUE(r.tool.err.starts_with(progress_text(1, false))) << r.tool.err;
        EXPECT_TRUE(r.tool.err.ends_with("\n" + echo_note(missing))) << r.tool.err;
        EXPECT_EQ(r.tool.err.find("lightload:"), r.tool.err.find(echo_note(missing))) << r.tool.err;
        bytes wire;
        for (size_t at = 0; at < source.size(); at += 512) {
            append(wire, data_frame(static_cast<uint16_t>(at / 512 + 1),
                                    slice(source, at, std::min<size_t>(512, source.size() - at))));
        }
        append(wire, data_frame(0xFFFF, {0x1A}));
        EXPECT_EQ(r.rx, wire) << wire_text(r.rx);
    }
}

TEST(lightload, rewrites_only_the_second_byte_of_block_1) {
    bytes source = plain_data(700, 3);
    source[1] = 'i';
    source[5] = 'i';
    source[513] = 'i';  // the second byte of block 2 stays
    lightload_result r = run_lightload(source, {"-w=0"});
    bytes sent = source;
    sent[1] = 'I';
    bytes wire = data_frame(1, slice(sent, 0, 512));
    append(wire, data_frame(2, slice(sent, 512, 188)));
    append(wire, data_frame(0xFFFF, {0x1A}));
    EXPECT_EQ(r.tool.status, 0);
    EXPECT_EQ(r.rx, wire);
    sent.push_back(0x1A);
    EXPECT_EQ(r.received, sent);
    EXPECT_EQ(r.sim_status, 0) << r.log;
}

TEST(lightload, without_echo_sends_the_same_frames) {
    const load_case& c = load_cases[5];
    bytes source = load_source(c);
    lightload_result r = run_lightload(source, {"-w=0", "-ne"}, {"--no-echo"});
    EXPECT_EQ(r.tool.status, 0);
    ASSERT_TRUE(take_banner("lightload", r.tool.err)) << r.tool.err;
    EXPECT_EQ(r.tool.err, progress_text(c.marks));
    EXPECT_EQ(r.rx, load_wire(c, source));
    EXPECT_EQ(r.received, joined(load_payloads(c, source)));
    EXPECT_EQ(r.sim_status, 0) << r.log;
}

// After each frame the tool pauses, watching the keyboard: a key pressed right after the first
// frame ends it with only that frame sent. (-w=5 leaves seconds for the key; nothing is timed.)
TEST(lightload, pauses_after_a_frame_and_a_key_ends_the_pause) {
    scratch dir;
    bytes source = plain_data(1000, 5);
    std::string source_path = dir.file("source");
    write_bytes(source_path, source);
    sim_process sim;
    ASSERT_TRUE(start_sim(dir, {"light-receive", dir.file("received"), {}, 10}, sim));
    tool_process tool;
    ASSERT_TRUE(start_tool(dir, {"lightload", {"-w=5", source_path}, sim.ptys[0], true}, tool));
    ASSERT_TRUE(wait_for_text(tool.err_path, progress_text(1 + 26, false)))  // 512 of 1000 bytes
        << read_text(tool.err_path);
    press_key(tool);
    tool_result r = finish_tool(tool);
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(take_banner("lightload", r.err)) << r.err;
    EXPECT_EQ(r.err, then_line(progress_text(1 + 26, false), stop_line("lightload")));
    finish_sim(sim);
    EXPECT_EQ(sim_rx(sim), data_frame(1, slice(source, 0, 512)));
}

}  // namespace
