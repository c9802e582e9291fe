// The option transfer: optionload against the sim's option-receive, optionsave against
// option-send. Every block is announced (ENQ, SYN) and acknowledged (ACK, or NAK to resend).

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "harness.h"
#include "load_cases.h"

using namespace e2e;

namespace {

// The tool's bytes on the wire from a plan (see planned_wire): a digit i is the data frame of
// block i, numbered numbers[i] and carrying payloads[i].
bytes option_wire(const std::string& plan, const std::vector<uint16_t>& numbers = {},
                  const std::vector<bytes>& payloads = {}) {
    return planned_wire(plan, [&](char step) {
        size_t i = static_cast<size_t>(step - '0');
        return data_frame(numbers.at(i), payloads.at(i));
    });
}

// ---- optionload against option-receive ----

using optionload_result = sending_run;

optionload_result run_optionload(const bytes& source, const std::vector<std::string>& tool_args,
                                 const std::vector<std::string>& sim_options = {}) {
    return run_sender("optionload", "option-receive", source, tool_args, sim_options);
}

class optionload_sends : public ::testing::TestWithParam<load_case> {};

TEST_P(optionload_sends, every_block_announced) {
    const load_case& c = GetParam();
    bytes source = load_source(c);
    std::vector<bytes> payloads = load_payloads(c, source);
    std::string plan;
    for (size_t i = 0; i < payloads.size(); i++) {
        plan += 'E';
        plan += std::to_string(i);
    }
    bytes wire = option_wire(plan, c.numbers, payloads);
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-s"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        optionload_result r = run_optionload(source, args);
        EXPECT_EQ(r.tool.status, 0);
        ASSERT_TRUE(take_banner("optionload", r.tool.err)) << r.tool.err;
        EXPECT_EQ(r.tool.err, progress_text(c.marks));
        EXPECT_EQ(r.tool.out, "");
        EXPECT_EQ(r.rx, wire) << wire_text(r.rx);
        EXPECT_EQ(r.received, joined(payloads));
        EXPECT_EQ(r.sim_status, 0) << r.log;
    }
}

INSTANTIATE_TEST_SUITE_P(files, optionload_sends, ::testing::ValuesIn(load_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// A file ending in a full block closed by the end mark ends with that block, numbered 0xFFFF:
// no block after it, which no handheld would answer.
const load_case option_only_cases[] = {
    {"size512_mark", 512, true, {0xFFFF}, {512}, false, 51},
    {"size1024_mark", 1024, true, {1, 0xFFFF}, {512, 512}, false, 51},
};

INSTANTIATE_TEST_SUITE_P(option_only, optionload_sends, ::testing::ValuesIn(option_only_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// The handheld ends the transfer once the block 0xFFFF is acknowledged: the tool stops there
// and says how much of the file was not sent.
TEST(optionload, stops_at_a_mid_file_end_mark_and_says_what_was_not_sent) {
    mid_mark_file f;
    optionload_result r = run_optionload(f.source, {});
    EXPECT_EQ(r.tool.status, 0);
    ASSERT_TRUE(take_banner("optionload", r.tool.err)) << r.tool.err;
    EXPECT_EQ(r.tool.err, progress_text(f.marks) + f.warning("optionload"));
    EXPECT_EQ(r.rx, option_wire("E0E1E2E3E4E5", f.numbers, f.payloads)) << wire_text(r.rx);
    EXPECT_EQ(r.received, joined(f.payloads));
    EXPECT_EQ(r.sim_status, 0) << r.log;
}

TEST(optionload, rewrites_I_to_i_in_the_second_byte_only) {
    bytes source = plain_data(100, 9);
    source[1] = 'I';
    source[7] = 'I';
    bytes sent = source;
    sent[1] = 'i';
    optionload_result r = run_optionload(source, {});
    EXPECT_EQ(r.tool.status, 0);
    EXPECT_EQ(r.rx, option_wire("E0E1", {1, 0xFFFF}, {sent, {0x1A}})) << wire_text(r.rx);
    sent.push_back(0x1A);
    EXPECT_EQ(r.received, sent);
}

// Answers of the handheld that make the tool announce or send again; the transfer completes
// and the progress marks of a block come once.
struct answer_case {
    const char* fault;
    const char* plan;            // of the 1000-byte file: blocks 0 (512), 1 (488), 2 (the end mark)
    const char* also = nullptr;  // a second fault, as "synonce"

    std::vector<std::string> sim_options() const {
        std::vector<std::string> options = {"--fault", fault};
        if (also != nullptr) {
            options.insert(options.end(), {"--fault", also});
        }
        return options;
    }
    std::string name() const {
        return param_name(fault) + (also != nullptr ? "_" + param_name(also) : "");
    }
};

class optionload_answers : public ::testing::TestWithParam<answer_case> {};

void PrintTo(const answer_case& c, std::ostream* os) {
    *os << c.name();
}

TEST_P(optionload_answers, resend_and_complete) {
    const load_case& c = load_cases[5];
    bytes source = load_source(c);
    std::vector<bytes> payloads = load_payloads(c, source);
    optionload_result r = run_optionload(source, {}, GetParam().sim_options());
    EXPECT_EQ(r.tool.status, 0);
    ASSERT_TRUE(take_banner("optionload", r.tool.err)) << r.tool.err;
    // A block sent again: a group of the plan that repeats the one before it.
    std::istringstream groups(GetParam().plan);
    std::string group, before;
    int refused = 0;
    while (groups >> group) {
        refused += group.size() > 1 && group == before ? 1 : 0;
        before = group;
    }
    EXPECT_EQ(r.tool.err, progress_text(c.marks) + sent_again_note("optionload", refused));
    EXPECT_EQ(r.rx, option_wire(GetParam().plan, c.numbers, payloads)) << wire_text(r.rx);
    EXPECT_EQ(r.received, joined(payloads));
    EXPECT_EQ(r.sim_status, 0) << r.log;
}

INSTANTIATE_TEST_SUITE_P(
    faults, optionload_answers,
    ::testing::Values(
        answer_case{"nak=2", "E0 E1 E1 E2"},  // the same frame again
        answer_case{"nakn=1:2", "E0 E0 E0 E1 E2"},
        answer_case{"nak=3", "E0 E1 E2 E2"},   // the end-mark block too
        answer_case{"stray=2", "E0 E E1 E2"},  // ACK where SYN belongs
        answer_case{"can=2", "E0 E E1 E2"}, answer_case{"noise=2", "E0 E1 E2"},
        // ENQ unanswered: sent again after the receive time-out
        answer_case{"mute=2", "E0 E E1 E2"},
        // a data frame where SYN belongs: let pass, then ENQ again
        answer_case{"straydata=2:0", "E0 E E1 E2"}, answer_case{"straydata=2:3", "E0 E E1 E2"},
        answer_case{"straydata=2:64", "E0 E E1 E2"},
        answer_case{"straydata=2:64", "E0 E E1 E2", "synonce"},
        // a SYN cut short, then a whole one: the rest is waited for
        answer_case{"shortsyn=2", "E0 E1 E2"}, answer_case{"shortsyn=2", "E0 E1 E2", "synonce"},
        // a SYN crossing the second ENQ on the line is taken
        answer_case{"late=2", "E0 E E1 E2"}, answer_case{"late=2", "E0 E E1 E2", "synonce"},
        // noise after an ACK, ahead of the next ENQ's echoes: passed over
        answer_case{"burst=1:5", "E0 E1 E2"}, answer_case{"burst=1:6", "E0 E1 E2"},
        answer_case{"burst=1:20", "E0 E1 E2"}, answer_case{"burst=1:20", "E0 E1 E2", "synonce"}),
    [](const auto& p) { return p.param.name(); });

// A line paced at 9600 bit/s: the tool sleeps while the echoes of a block's data cross the
// line. The bytes are those of an unpaced line, and a signal in that sleep ends the tool before
// the block is acknowledged.
TEST(optionload, paced_line_gives_the_same_bytes_and_a_signal_still_ends_the_wait) {
    const load_case& c = load_cases[5];
    bytes source = load_source(c);
    std::vector<bytes> payloads = load_payloads(c, source);
    optionload_result r = run_optionload(source, {}, {"--baud", "9600"});
    EXPECT_EQ(r.tool.status, 0);
    ASSERT_TRUE(take_banner("optionload", r.tool.err)) << r.tool.err;
    EXPECT_EQ(r.tool.err, progress_text(c.marks));
    EXPECT_EQ(r.rx, option_wire("E0E1E2", c.numbers, payloads)) << wire_text(r.rx);
    EXPECT_EQ(r.received, joined(payloads));

    scratch dir;
    std::string source_path = dir.file("source");
    write_bytes(source_path, source);
    sim_process sim;
    ASSERT_TRUE(start_sim(dir, {"option-receive", dir.file("received"), {"--baud", "9600"}}, sim));
    tool_process tool;
    ASSERT_TRUE(start_tool(dir, {"optionload", {source_path}, sim.ptys[0]}, tool));
    bytes first_block = option_wire("E0", c.numbers, payloads);
    // All of block 0 is written once the sum follows its data; its echoes take half a second.
    ASSERT_TRUE(wait_for_size(sim.rx_path, first_block.size() - 2));
    send_signal(tool, SIGINT);
    tool_result stopped = finish_tool(tool);
    EXPECT_EQ(stopped.status, 1);
    ASSERT_TRUE(take_banner("optionload", stopped.err)) << stopped.err;
    EXPECT_EQ(stopped.err, then_line(progress_text(1, false), stop_line("optionload", "SIGINT")));
}

// An abort byte in place of SYN: status 1, the progress line ended and the line that the handheld
// stopped the transfer.
TEST(optionload, abort_byte_ends_with_the_line_that_the_handheld_stopped) {
    const load_case& c = load_cases[5];
    bytes source = load_source(c);
    std::vector<bytes> payloads = load_payloads(c, source);
    struct abort_case {
        std::vector<std::string> faults;
        const char* plan;
        int marks;
    };
    for (const abort_case& a :
         {abort_case{{"abort=2"}, "E0 E", 27}, abort_case{{"abort=1", "abortbyte=FE"}, "E", 1}}) {
        SCOPED_TRACE(a.faults[0]);
        std::vector<std::string> options;
        for (const std::string& f : a.faults) {
            options.insert(options.end(), {"--fault", f});
        }
        optionload_result r = run_optionload(source, {}, options);
        EXPECT_EQ(r.tool.status, 1);
        ASSERT_TRUE(take_banner("optionload", r.tool.err)) << r.tool.err;
        EXPECT_EQ(r.tool.err, then_line(progress_text(a.marks, false), abort_line("optionload")));
        EXPECT_EQ(r.rx, option_wire(a.plan, c.numbers, payloads)) << wire_text(r.rx);
    }
}

// Behind an adapter that hands received bytes on late and in bursts (a USB adapter's latency
// timer, a UART's FIFO below its trigger level), on a paced line: the tools sleep while echoes
// and the rest of a frame cross, and the bytes and files are those of an unpaced line.
TEST(option_transfer, behind_a_bursting_adapter_gives_the_same_bytes) {
    const load_case& c = load_cases[5];
    bytes source = load_source(c);
    std::vector<bytes> payloads = load_payloads(c, source);
    for (const std::vector<std::string>& adapter :
         {std::vector<std::string>{"--latency", "16"}, std::vector<std::string>{"--fifo", "8"}}) {
        SCOPED_TRACE(adapter[0]);
        std::vector<std::string> options = {"--baud", "9600"};
        options.insert(options.end(), adapter.begin(), adapter.end());
        optionload_result r = run_optionload(source, {}, options);
        EXPECT_EQ(r.tool.status, 0);
        ASSERT_TRUE(take_banner("optionload", r.tool.err)) << r.tool.err;
        EXPECT_EQ(r.rx, option_wire("E0E1E2", c.numbers, payloads)) << wire_text(r.rx);
        EXPECT_EQ(r.received, joined(payloads));
        EXPECT_EQ(r.sim_status, 0) << r.log;

        scratch dir;
        bytes sent = plain_data(1300, 11);
        std::string source_path = dir.file("source"), out_path = dir.file("received");
        write_bytes(source_path, sent);
        sim_process sim;
        ASSERT_TRUE(start_sim(dir, {"option-send", source_path, options}, sim));
        tool_result saved = run_tool(dir, {"optionsave", {out_path}, sim.ptys[0]});
        EXPECT_EQ(saved.status, 0);
        EXPECT_EQ(read_bytes(out_path), sent);
        EXPECT_EQ(finish_sim(sim), 0) << sim_log(sim);
        bytes rx = sim_rx(sim);
        EXPECT_EQ(rx, option_wire("SA SA SA")) << wire_text(rx);
    }
}

// While optionsave sleeps for the rest of a data frame on a paced line, a signal ends it at
// once: the block is not taken and nothing is answered.
TEST(optionsave, a_signal_ends_the_wait_for_the_rest_of_a_frame) {
    scratch dir;
    bytes sent = plain_data(1300, 11);
    std::string source_path = dir.file("source"), out_path = dir.file("received");
    write_bytes(source_path, sent);
    sim_process sim;
    ASSERT_TRUE(start_sim(dir, {"option-send", source_path, {"--baud", "9600"}}, sim));
    tool_process tool;
    ASSERT_TRUE(start_tool(dir, {"optionsave", {out_path}, sim.ptys[0]}, tool));
    // Half of block 1's data has crossed: the tool is asleep for the rest.
    ASSERT_TRUE(wait_for_size(sim.tx_path, 300));
    send_signal(tool, SIGINT);
    tool_result stopped = finish_tool(tool);
    EXPECT_EQ(stopped.status, 1);
    ASSERT_TRUE(take_banner("optionsave", stopped.err)) << stopped.err;
    EXPECT_EQ(stopped.err, stop_line("optionsave", "SIGINT"));
    EXPECT_EQ(read_bytes(out_path), bytes{});
    finish_sim(sim);
    bytes rx = sim_rx(sim);
    EXPECT_EQ(rx, option_wire("S")) << wire_text(rx);
}

// ---- optionsave against option-send ----

// The sim sends the 1300-byte source as blocks 1 (512), 2 (512) and 0xFFFF (276).
struct save_case {
    const char* fault;  // empty: none
    int status;
    const char* message;  // after "optionsave: ", or empty for none
    size_t kept;          // bytes of the source in the file
    const char* plan;     // the tool's answers
};

class optionsave_receives : public ::testing::TestWithParam<save_case> {};

void PrintTo(const save_case& c, std::ostream* os) {
    *os << (*c.fault == '\0' ? "none" : c.fault);
}

TEST_P(optionsave_receives, answering_each_block) {
    const save_case& c = GetParam();
    scratch dir;
    bytes source = plain_data(1300, 11);
    std::string source_path = dir.file("source"), out_path = dir.file("received");
    write_bytes(source_path, source);
    std::vector<std::string> options;
    if (*c.fault != '\0') {
        options = {"--fault", c.fault};
    }
    sim_process sim;
    ASSERT_TRUE(start_sim(dir, {"option-send", source_path, options}, sim));
    tool_result r = run_tool(dir, {"optionsave", {out_path}, sim.ptys[0]});
    EXPECT_EQ(r.status, c.status);
    ASSERT_TRUE(take_banner("optionsave", r.err)) << r.err;
    std::string message = *c.message == '\0' ? "" : std::string("optionsave: ") + c.message + "\n";
    if (c.status != 0) {
        message += kept_line("optionsave", out_path, c.kept);
    }
    EXPECT_EQ(r.err, message);
    bytes kept(source.begin(), source.begin() + static_cast<long>(c.kept));
    EXPECT_EQ(read_bytes(c.status == 0 ? out_path : part_path(out_path)), kept);
    finish_sim(sim);
    bytes rx = sim_rx(sim);
    EXPECT_EQ(rx, option_wire(c.plan)) << wire_text(rx) << "\n" << sim_log(sim);
    if (c.status == 0) {
        EXPECT_EQ(sim.status, 0) << sim_log(sim);
    }
}

INSTANTIATE_TEST_SUITE_P(
    faults, optionsave_receives,
    ::testing::Values(save_case{"", 0, "", 1300, "SA SA SA"},
                      save_case{"firstffff", 0, "", 512, "SA"},
                      save_case{"empty=2", 0, "", 1300, "SA SA SA SA"},
                      // a bad checksum gets NAK; from then on each block is taken once a
                      // second copy agrees with the first, and written once
                      save_case{"badsum=2", 0, "", 1300, "SA SN SN SA SN SA"},
                      save_case{"corrupt=3", 0, "", 1300, "SA SA SN SN SA"},
                      // a length over 512 is refused like a bad checksum
                      save_case{"longlen=2", 0, "", 1300, "SA SN SN SA SN SA"},
                      // frames that open no block are passed over in silence
                      save_case{"stray=2", 0, "", 1300, "SA SA SA"},
                      save_case{"noise=2", 0, "", 1300, "SA SA SA"},
                      save_case{"can=2", 0, "", 1300, "SA SA SA"},
                      // block 2 again after its ACK, as when the ACK was lost: ACK again,
                      // written once
                      save_case{"dup=2", 0, "", 1300, "SA SA SA SA"},
                      save_case{"badnum=2", 1, "sequence error", 512, "SA S"},
                      save_case{"abort=2", 1, "the handheld stopped the transfer", 512, "SA S"},
                      // noise after a data frame, ahead of the ACK's echoes: passed over
                      save_case{"burst=2:6", 0, "", 1300, "SA SA SA"},
                      save_case{"burst=2:20", 0, "", 1300, "SA SA SA"}),
    [](const auto& p) {
        return *p.param.fault == '\0' ? std::string("none") : param_name(p.param.fault);
    });

}  // namespace
