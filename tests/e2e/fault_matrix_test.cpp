// The fault matrix of doc/faults.md: the rows that the other end-to-end tests leave open.
//
// Most rows run a tool against the sim with one --fault. Where the sim cannot put the tool in
// the state a row needs (an abort byte or silence at a wait that no fault reaches, a frame cut
// short mid-way, a verdict too long), the test plays the handheld itself (played_run.h).

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iterator>

#include "harness.h"
#include "load_cases.h"

using namespace e2e;

namespace {

// ---- a tool against the sim, stopped or cut off at a wait (lightsave's stops: light_test) ----

// Where each tool waits, a block taken already: the sim's fault and what shows the wait.
struct wait_point {
    const char* tool;
    const char* role;
    const char* fault;              // empty: none
    std::vector<std::string> args;  // before the file name
    size_t size;                    // of the source
    bool receiving;
    std::string err;       // the tool's standard error after the banner, at the wait
    std::string log_mark;  // the sim's log line that shows the wait; empty: err shows it
    size_t kept;           // receiving tools: the source's bytes in the file
};

const std::string frame1_marks = progress_text(27, false);  // 512 of 1000 bytes

const wait_point wait_points[] = {
    // waiting for frame 2
    {"lightsave", "light-send", "silence=2", {}, 1300, true, "", "fault: silence=2", 512},
    // in its pause after frame 1
    {"lightload", "light-receive", "", {"-w=5"}, 1000, false, frame1_marks, "", 0},
    // waiting for SYN to block 2
    {"optionload", "option-receive", "silence=2", {}, 1000, false, frame1_marks, "", 0},
    // waiting for the announcement of block 2
    {"optionsave", "option-send", "silence=2", {}, 1300, true, "", "fault: silence=2", 512},
    // waiting for the announcement of data block 2
    {"backup", "backup-send", "silence=4", {}, 600, true, block_lines(0), "fault: silence=4", 512},
    // waiting for SYN to data block 2
    {"restore",
     "restore-receive",
     "silence=4",
     {},
     600,
     false,
     area_size_warning(600) + block_lines(2),
     "fault: silence=4",
     0},
};

const wait_point& wait_point_of(const std::string& tool) {
    for (const wait_point& w : wait_points) {
        if (tool == w.tool) {
            return w;
        }
    }
    ADD_FAILURE() << "no wait point for " << tool;
    return wait_points[0];
}

// The sim and the tool of a wait point, run up to the wait.
struct sim_run {
    scratch dir;
    bytes source;
    std::string source_path, target;
    sim_process sim;
    tool_process tool;

    bool start(const wait_point& w, const std::vector<std::string>& faults,
               const std::string& output = "") {
        source = plain_data(w.size, 61);
        source_path = dir.file("source");
        target = output.empty() ? dir.file("target") : output;
        write_bytes(source_path, source);
        std::string role_file = w.receiving ? source_path : target;
        if (!start_sim(dir, {w.role, role_file, fault_options(faults), 10}, sim)) {
            return false;
        }
        std::vector<std::string> args = w.args;
        args.push_back(w.receiving ? target : source_path);
        return start_tool(dir, {w.tool, args, sim.ptys[0], true, 60}, tool);
    }

    bool reached(const wait_point& w) {
        return w.log_mark.empty() ? wait_for_text(tool.err_path, w.err)
                                  : wait_for_log(sim, w.log_mark);
    }
};

struct stop_case {
    const char* tool;
    const char* way;
    int signal;  // 0: a key press
};

class fault_stops : public ::testing::TestWithParam<stop_case> {};

void PrintTo(const stop_case& c, std::ostream* os) {
    *os << c.tool << " " << c.way;
}

// A key or a signal at the wait: status 1, a line that says which, the file as it was. The block
// taken before is in the file by the time the sim has its ACK: flushed before it is acknowledged.
TEST_P(fault_stops, end_with_status_1_and_keep_the_file) {
    const stop_case& c = GetParam();
    const wait_point& w = wait_point_of(c.tool);
    sim_run run;
    ASSERT_TRUE(run.start(
        w, w.fault[0] == '\0' ? std::vector<std::string>{} : std::vector<std::string>{w.fault}));
    ASSERT_TRUE(run.reached(w)) << sim_log(run.sim) << read_text(run.tool.err_path);
    if (w.receiving) {
        EXPECT_EQ(read_bytes(writing_path(run.target)), head(run.source, w.kept));
    }
    stop_tool(run.tool, c.signal);
    tool_result r = finish_tool(run.tool);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.signal, 0);
    ASSERT_TRUE(take_banner(c.tool, r.err)) << r.err;
    std::string told = stop_line(c.tool, c.signal == 0 ? "" : c.way);
    EXPECT_EQ(r.err,
              then_line(w.err, told) + (w.receiving ? kept_line(c.tool, run.target, w.kept) : ""));
    EXPECT_EQ(r.out, "");
    if (w.receiving) {
        EXPECT_EQ(read_bytes(part_path(run.target)), head(run.source, w.kept));
        EXPECT_FALSE(file_exists(run.target));
    }
}

std::vector<stop_case> stop_cases() {
    std::vector<stop_case> cases;
    const stop_case ways[] = {{"", "key", 0},
                              {"", "SIGINT", SIGINT},
                              {"", "SIGTERM", SIGTERM},
                              {"", "SIGHUP", SIGHUP},
                              {"", "SIGQUIT", SIGQUIT}};
    for (const char* tool : {"lightload", "optionload", "optionsave", "backup", "restore"}) {
        for (stop_case way : ways) {
            // lightload's key in the pause: lightload.pauses_after_a_frame_and_a_key_ends_the_pause
            if (std::string(tool) == "lightload" && way.signal == 0) {
                continue;
            }
            way.tool = tool;
            cases.push_back(way);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(matrix, fault_stops, ::testing::ValuesIn(stop_cases()), [](const auto& p) {
    return std::string(p.param.tool) + "_" + p.param.way;
});

// The handheld hangs up mid-transfer: one message naming the port, status 1, the file keeps
// what was accepted.
struct lost_case {
    const char* tool;
    const char* fault;
    std::vector<std::string> before;  // what may stand on standard error before the message
};

class fault_line_lost : public ::testing::TestWithParam<lost_case> {};

void PrintTo(const lost_case& c, std::ostream* os) {
    *os << c.tool << " " << c.fault;
}

TEST_P(fault_line_lost, one_message_naming_the_port) {
    const lost_case& c = GetParam();
    wait_point w = wait_point_of(c.tool);
    if (w.tool == std::string("lightload")) {
        w.args = {"-w=0"};
    }
    sim_run run;
    ASSERT_TRUE(run.start(w, {c.fault}));
    tool_result r = finish_tool(run.tool);
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(take_banner(c.tool, r.err)) << r.err;
    if (w.receiving) {
        std::string kept = kept_line(c.tool, run.target, w.kept);
        ASSERT_TRUE(r.err.ends_with(kept)) << r.err;
        r.err.resize(r.err.size() - kept.size());
    }
    bool matched = false;
    for (const std::string& before : c.before) {
        matched = matched || lost_the_line(r.err, before, c.tool, run.sim.ptys[0]);
    }
    EXPECT_TRUE(matched) << lost_the_line(r.err, c.before[0], c.tool, run.sim.ptys[0]).message();
    if (w.receiving) {
        EXPECT_EQ(read_bytes(part_path(run.target)), head(run.source, w.kept));
    }
    EXPECT_EQ(finish_sim(run.sim), 0) << sim_log(run.sim);
}

INSTANTIATE_TEST_SUITE_P(
    matrix, fault_line_lost,
    ::testing::Values(
        // frame 1 has come: its echoes may reach the tool before the hang-up or not
        lost_case{"lightload", "close=1", {progress_text(27), progress_text(1)}},
        lost_case{"lightsave", "close=2", {""}},
        lost_case{"optionload", "close=2", {progress_text(27)}},
        lost_case{"optionsave", "close=2", {""}}, lost_case{"backup", "close=4", {block_lines(0)}},
        lost_case{"restore", "close=4", {area_size_warning(600) + block_lines(2)}}),
    [](const auto& p) { return std::string(p.param.tool) + "_" + param_name(p.param.fault); });

// A full disk: the first block that cannot be written ends the tool before its ACK.
struct full_case {
    const char* tool;
    std::string err;
    bytes wire;  // all that the tool sends
};

class fault_full_disk : public ::testing::TestWithParam<full_case> {};

void PrintTo(const full_case& c, std::ostream* os) {
    *os << c.tool;
}

TEST_P(fault_full_disk, is_a_write_failure) {
    const full_case& c = GetParam();
    sim_run run;
    ASSERT_TRUE(run.start(wait_point_of(c.tool), {}, "/dev/full"));
    tool_result r = finish_tool(run.tool);
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(take_banner(c.tool, r.err)) << r.err;
    EXPECT_EQ(r.err, c.err);
    finish_sim(run.sim);
    EXPECT_EQ(sim_rx(run.sim), c.wire) << wire_text(sim_rx(run.sim));
}

INSTANTIATE_TEST_SUITE_P(
    matrix, fault_full_disk,
    ::testing::Values(full_case{"optionsave", "optionsave: write failed\n", command_frame(SYN)},
                      full_case{"backup", "block no 0000\nbackup: write failed\n",
                                area_wire(area_blocks(plain_data(600, 61)), "SAEV", 3, "S", 1, 3)}),
    [](const auto& p) { return std::string(p.param.tool); });

// ---- NAK storms: the same block refused 50 times, then taken ----

// What a storm case expects of a source: all that the tool sends, and the sim's copy.
bytes optionload_storm_wire(const bytes& source) {
    bytes block1 = head(source, 512), block2 = tail_from(source, 512);
    bytes wire;
    for (int i = 0; i < 51; i++) {
        append(wire, command_frame(ENQ));
        append(wire, data_frame(1, block1));
    }
    append(wire, command_frame(ENQ));
    append(wire, data_frame(2, block2));
    append(wire, command_frame(ENQ));
    append(wire, data_frame(0xFFFF, {0x1A}));
    return wire;
}

bytes optionload_storm_copy(const bytes& source) {
    bytes copy = source;
    copy.push_back(0x1A);
    return copy;
}

bytes restore_storm_wire(const bytes& source) {
    std::string storm;
    for (int i = 0; i < 50; i++) {
        storm += "ED ";
    }
    return area_wire(area_blocks(source), "EDSA", 3, storm + "EDSA");
}

bytes restore_storm_copy(const bytes& source) {
    return source;
}

struct storm_case {
    const char* tool;
    const char* role;
    const char* fault;
    size_t size;
    unsigned seed;
    double limit_s;
    std::string err;  // a block sent again adds no marks and no line; then the note of 50
    bytes (*wire)(const bytes& source);
    bytes (*copy)(const bytes& source);
};

class fault_nak_storms : public ::testing::TestWithParam<storm_case> {};

void PrintTo(const storm_case& c, std::ostream* os) {
    *os << c.tool;
}

TEST_P(fault_nak_storms, send_the_block_51_times) {
    const storm_case& c = GetParam();
    scratch dir;
    bytes source = plain_data(c.size, c.seed);
    std::string source_path = dir.file("source"), received = dir.file("received");
    write_bytes(source_path, source);
    sim_process sim;
    ASSERT_TRUE(start_sim(dir, {c.role, received, fault_options({c.fault}), 10}, sim));
    tool_result r = run_tool(dir, {c.tool, {source_path}, sim.ptys[0], false, c.limit_s});
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(take_banner(c.tool, r.err)) << r.err;
    EXPECT_EQ(r.err, c.err + sent_again_note(c.tool, 50, source_path));
    EXPECT_EQ(finish_sim(sim), 0) << sim_log(sim);
    EXPECT_TRUE(sim_rx(sim) == c.wire(source)) << wire_text(sim_rx(sim)).substr(0, 400);
    EXPECT_EQ(read_bytes(received), c.copy(source));
}

INSTANTIATE_TEST_SUITE_P(
    matrix, fault_nak_storms,
    ::testing::Values(storm_case{"optionload", "option-receive", "nakn=1:50", 1000, 63, 60,
                                 progress_text(51), optionload_storm_wire, optionload_storm_copy},
                      storm_case{"restore", "restore-receive", "nakn=3:50", 600, 65, 120,
                                 area_size_warning(600) + block_lines(0x600), restore_storm_wire,
                                 restore_storm_copy}),
    [](const auto& p) { return std::string(p.param.tool); });

// ---- backup: noise and a corrupted byte ----

struct backup_case {
    const char* fault;
    int status;
    std::string err;
    size_t kept;
    size_t special;  // the block whose exchange differs (0: none)
    const char* special_plan;
};

class fault_backup : public ::testing::TestWithParam<backup_case> {};

void PrintTo(const backup_case& c, std::ostream* os) {
    *os << c.fault;
}

TEST_P(fault_backup, ends_as_the_matrix_says) {
    const backup_case& c = GetParam();
    sim_run run;
    ASSERT_TRUE(run.start(wait_point_of("backup"), {c.fault}));
    tool_result r = finish_tool(run.tool);
    EXPECT_EQ(r.status, c.status);
    ASSERT_TRUE(take_banner("backup", r.err)) << r.err;
    EXPECT_EQ(r.err, c.err + kept_line("backup", run.target, c.kept));
    EXPECT_EQ(read_bytes(part_path(run.target)), head(run.source, c.kept));
    finish_sim(run.sim);
    std::vector<area_block> blocks = area_blocks(run.source);
    bytes wire = c.special == 0 ? area_wire(blocks, "SAEV")
                                : area_wire_checked(blocks, "SAEV", c.special, c.special_plan);
    EXPECT_TRUE(sim_rx(run.sim) == wire) << wire_text(sim_rx(run.sim)).substr(0, 400);
    EXPECT_EQ(run.sim.status, 0) << sim_log(run.sim);
}

INSTANTIATE_TEST_SUITE_P(
    matrix, fault_backup,
    ::testing::Values(
        // noise before a frame: the hunt for the preamble passes over it (the exchange ends, and
        // the 600 bytes are said to be no whole data area)
        backup_case{"noise=1", 1, block_lines(0x5FE) + short_backup_message(769, 600), 600, 0, ""},
        backup_case{"noise=4", 1, block_lines(0x5FE) + short_backup_message(769, 600), 600, 0, ""},
        // one data byte flipped, the checksum kept: NAK, and the block announced and sent again,
        // taken on the second good copy, as each block is for a while
        backup_case{"corrupt=1", 1, block_lines(0x5FE) + short_backup_message(769, 600), 600, 1,
                    "SNSNSAEV"},
        backup_case{"corrupt=4", 1, block_lines(0x5FE) + short_backup_message(769, 600), 600, 4,
                    "SNSNSAEV"}),
    [](const auto& p) { return param_name(p.param.fault); });

// ---- a dropped data byte: the frame is one byte shorter than its length field ----

// lightsave takes the next frame's first zero as the checksum's high byte: a checksum error.
TEST(fault_drop, lightsave_reports_a_check_sum_error) {
    sim_run run;
    ASSERT_TRUE(run.start(wait_point_of("lightsave"), {"drop=2"}));
    tool_result r = finish_tool(run.tool);
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(take_banner("lightsave", r.err)) << r.err;
    EXPECT_EQ(r.err, "lightsave: check sum error\n" + kept_line("lightsave", run.target, 512));
    EXPECT_EQ(read_bytes(part_path(run.target)), head(run.source, 512));
    finish_sim(run.sim);
}

// The sim sends nothing until the short frame is answered, so its last byte never comes: after
// the receive time-out the frame counts as a bad one. Option-Save answers NAK and takes the block
// again; Backup ends with its checksum message.
TEST(fault_drop, a_frame_cut_short_is_refused_after_the_receive_time_out) {
    struct drop_case {
        const char* tool;
        const char* fault;
        int status;
        std::string err;
        size_t kept;
    };
    for (const drop_case& c :
         {drop_case{"optionsave", "drop=2", 0, "", 1300},
          drop_case{"backup", "drop=4", 1, block_lines(0x5FE) + short_backup_message(769, 600),
                    600}}) {
        SCOPED_TRACE(c.tool);
        const wait_point& w = wait_point_of(c.tool);
        sim_run run;
        ASSERT_TRUE(run.start(w, {c.fault}));
        tool_result r = finish_tool(run.tool);
        EXPECT_EQ(r.status, c.status);
        ASSERT_TRUE(take_banner(c.tool, r.err)) << r.err;
        std::string kept = c.status == 0 ? "" : kept_line(c.tool, run.target, c.kept);
        EXPECT_EQ(r.err, c.err + kept);
        EXPECT_EQ(read_bytes(c.status == 0 ? run.target : part_path(run.target)),
                  head(run.source, c.kept));
    }
}

// Once the line has spoilt a frame, a frame cut short is refused at the gap in its bytes, long
// before the receive time-out. Under line noise (here at a rate that spoils no byte) the sim
// takes 2.5 s of silence after its frame for a lost answer and notes it: the tool's refusal of
// each of ten short frames comes before that.
TEST(fault_drop, a_frame_cut_short_on_a_faulty_line_is_refused_at_the_gap) {
    wait_point w = wait_point_of("backup");
    w.size = 6000;  // blocks 3 to 14 carry data
    std::vector<std::string> faults = {"garble=1000000000", "badsum=3"};
    for (int k = 4; k <= 13; k++) {
        faults.push_back("drop=" + std::to_string(k));
    }
    sim_run run;
    ASSERT_TRUE(run.start(w, faults));
    tool_result r = finish_tool(run.tool);
    EXPECT_EQ(finish_sim(run.sim), 0);
    std::string log = sim_log(run.sim);
    EXPECT_EQ(log.find("no answer to the data frame"), std::string::npos) << log;
    std::size_t refusals = 0;
    for (std::size_t at = log.find("rx CMD NAK"); at != std::string::npos;
         at = log.find("rx CMD NAK", at + 1)) {
        refusals++;
    }
    EXPECT_GE(refusals, 11u) << "the spoilt frame and the ten cut short";
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(take_banner("backup", r.err)) << r.err;
    EXPECT_EQ(r.err, block_lines(0x5FE) + short_backup_message(769, 6000) +
                         kept_line("backup", run.target, 6000));
    EXPECT_EQ(read_bytes(part_path(run.target)), run.source);
}

// ---- the test as the handheld, through the sim's relay ----

// Ends the played tool with SIGINT: status 1, err and the line of the signal after the banner,
// and nothing sent beyond what it has said.
void expect_quiet_end(played_run& run, const char* tool, const std::string& err = "") {
    send_signal(run.tool, SIGINT);
    tool_result r = finish_tool(run.tool);
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(take_banner(tool, r.err)) << r.err;
    EXPECT_EQ(r.err, then_line(err, stop_line(tool, "SIGINT")));
    EXPECT_EQ(run.rx(), run.said) << wire_text(run.rx());
}

bool is_sending(const std::string& tool) {
    return tool == "lightload" || tool == "optionload" || tool == "restore";
}

const bytes load_data = plain_data(1000, 67);  // the sending tools' file
const bytes block_a = plain_data(300, 69);     // blocks the handheld sends
const bytes block_b = plain_data(200, 71);

const bytes E = command_frame(ENQ), S = command_frame(SYN), A = command_frame(ACK);

// Every wait of every tool on the link, reached step by step from the start of the run.
// lightload, the only tool that waits for nothing but echoes, runs on a line without echo.
struct wait_case {
    const char* name;
    const char* tool;
    std::vector<step> script;
    bool announcing;  // the tool sends again at every receive time-out there
    bool kind_next;   // the next byte is read as a kind byte: an abort byte there ends the tool
    bytes again = E;  // what it sends again

    bool lightload() const { return tool == std::string("lightload"); }
    std::vector<std::string> args() const {
        return lightload() ? std::vector<std::string>{"-w=0"} : std::vector<std::string>{};
    }
    std::vector<std::string> relay_options() const {
        return lightload() ? std::vector<std::string>{"--no-echo"} : std::vector<std::string>{};
    }
    // The tool's standard error after the banner, at the wait: the progress meter's first mark,
    // or restore's word on a file shorter than a data area.
    std::string err() const {
        bool meter = lightload() || tool == std::string("optionload");
        if (tool == std::string("restore")) {
            return area_size_warning(load_data.size());
        }
        return meter ? progress_text(1, false) : "";
    }
};

void PrintTo(const wait_case& c, std::ostream* os) {
    *os << c.name;
}

std::vector<step> then(std::vector<step> steps, const std::vector<step>& more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
}

const std::vector<step> restore_to_its_ack = {tool_says(E), handheld_says(S),
                                              tool_says(data_frame(1, bfh))};
const std::vector<step> restore_to_the_verdict =
    then(restore_to_its_ack, {handheld_says(A), handheld_says(E), tool_says(S)});
const std::vector<step> backup_to_its_verdict_syn = {
    handheld_says(E), tool_says(S), handheld_says(data_frame(1, bfh)), tool_says(A), tool_says(E)};

const std::vector<wait_case> wait_cases = {
    {"lightload_awaiting_an_echo",
     "lightload",
     {tool_says(data_frame(1, head(load_data, 512)))},
     false,
     false},
    {"lightsave_awaiting_a_frame", "lightsave", {}, false, false},
    {"optionload_awaiting_SYN", "optionload", {tool_says(E)}, true, true},
    {"optionload_awaiting_ACK_or_NAK",
     "optionload",
     {tool_says(E), handheld_says(S), tool_says(data_frame(1, head(load_data, 512)))},
     false,
     true},
    {"optionsave_awaiting_an_announcement", "optionsave", {}, false, true},
    {"optionsave_awaiting_the_data_frame",
     "optionsave",
     {handheld_says(E), tool_says(S)},
     false,
     true},
    {"backup_awaiting_an_announcement", "backup", {}, false, true},
    {"backup_awaiting_the_data_frame", "backup", {handheld_says(E), tool_says(S)}, false, true},
    {"backup_awaiting_SYN_to_its_verdict", "backup", backup_to_its_verdict_syn, true, true},
    // the verdict or its answer lost: the verdict goes again
    {"backup_awaiting_the_answer_to_its_verdict", "backup",
     then(backup_to_its_verdict_syn, {handheld_says(S), tool_says(data_frame(2, {ACK}))}), true,
     true, data_frame(2, {ACK})},
    {"restore_awaiting_SYN", "restore", {tool_says(E)}, true, true},
    {"restore_awaiting_ACK_or_NAK", "restore", restore_to_its_ack, false, true},
    {"restore_awaiting_the_announcement_of_the_verdict", "restore",
     then(restore_to_its_ack, {handheld_says(A)}), false, true},
    {"restore_awaiting_the_verdict_frame", "restore", restore_to_the_verdict, false, true},
};

class fault_waits : public ::testing::TestWithParam<wait_case> {};

// Silence at the wait, far shorter than the silence bound: the tool keeps waiting (sending ENQ
// again every 2 to 3 s where it announces, nothing otherwise) until SIGINT ends it with status 1
// and the signal's line.
TEST_P(fault_waits, silence_keeps_the_tool_waiting) {
    const wait_case& c = GetParam();
    played_run run;
    ASSERT_TRUE(run.start(c.tool, c.args(), is_sending(c.tool), load_data, c.relay_options()));
    ASSERT_TRUE(run.play(c.script));
    pause_ms(c.announcing ? 7000 : 4000);
    EXPECT_TRUE(still_running(run.tool));
    bytes more = tail_from(run.rx(), run.said.size());
    if (c.announcing) {
        size_t resent = more.size() / c.again.size();
        EXPECT_GE(resent, 2u);
        EXPECT_LE(resent, 4u);
        bytes sent_again;
        for (size_t i = 0; i < resent; i++) {
            append(sent_again, c.again);
        }
        EXPECT_EQ(more, sent_again) << wire_text(more);
    } else {
        EXPECT_TRUE(more.empty()) << wire_text(more);
    }
    send_signal(run.tool, SIGINT);
    tool_result r = finish_tool(run.tool);
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(take_banner(c.tool, r.err)) << r.err;
    // A link that has never echoed is named once the receive time-out has passed.
    std::string told = c.lightload() ? "\n" + no_echo_told(c.tool, run.relay.ptys[0]) : "";
    EXPECT_EQ(r.err, then_line(c.err() + told, stop_line(c.tool, "SIGINT")));
    EXPECT_EQ(r.out, "");
    if (!is_sending(c.tool)) {
        EXPECT_EQ(read_bytes(run.file), bytes{});
    }
}

INSTANTIATE_TEST_SUITE_P(matrix, fault_waits, ::testing::ValuesIn(wait_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// Silence inside a frame, whose bytes come back to back: after the receive time-out the frame
// counts as a bad one. Option-Save answers NAK and Restore announces its block again, each then
// waiting on; Light-Save and Backup end with their checksum message.
struct cut_short_case {
    const char* name;
    const char* tool;
    std::vector<step> script;  // up to the silence
    bytes answer;              // what the tool sends after it
    bool waits;                // the tool then waits on, and SIGINT ends it
    std::string err;
};

void PrintTo(const cut_short_case& c, std::ostream* os) {
    *os << c.name;
}

const cut_short_case cut_short_cases[] = {
    {"lightsave",
     "lightsave",
     {handheld_says(head(data_frame(1, block_a), 40))},
     {},
     false,
     "lightsave: check sum error\n"},
    {"optionsave",
     "optionsave",
     {handheld_says(E), tool_says(S), handheld_says(head(data_frame(1, block_a), 40))},
     command_frame(NAK),
     true,
     ""},
    {"backup",
     "backup",
     {handheld_says(E), tool_says(S), handheld_says(head(data_frame(1, bfh), 20))},
     command_frame(NAK),
     true,
     ""},
    {"restore_verdict", "restore",
     then(restore_to_the_verdict, {handheld_says(head(data_frame(2, {ACK}), 12))}), E, true,
     area_size_warning(load_data.size())},
};

class fault_cut_short : public ::testing::TestWithParam<cut_short_case> {};

TEST_P(fault_cut_short, is_a_bad_frame_after_the_receive_time_out) {
    const cut_short_case& c = GetParam();
    played_run run;
    ASSERT_TRUE(run.start(c.tool, {}, is_sending(c.tool), load_data, {}));
    ASSERT_TRUE(run.play(c.script));
    pause_ms(1500);
    EXPECT_TRUE(still_running(run.tool)) << "no refusal before the time-out";
    EXPECT_EQ(run.rx(), run.said);
    if (!c.answer.empty()) {
        ASSERT_TRUE(run.play({tool_says(c.answer)}));
    }
    if (c.waits) {
        pause_ms(500);
        EXPECT_EQ(run.rx(), run.said) << wire_text(run.rx());
        send_signal(run.tool, SIGINT);
    }
    tool_result r = finish_tool(run.tool);
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(take_banner(c.tool, r.err)) << r.err;
    EXPECT_EQ(r.err, c.waits ? then_line(c.err, stop_line(c.tool, "SIGINT")) : c.err);
    EXPECT_EQ(run.rx(), run.said) << wire_text(run.rx());
    if (!is_sending(c.tool)) {
        EXPECT_EQ(read_bytes(run.file), bytes{});
    }
}

INSTANTIATE_TEST_SUITE_P(matrix, fault_cut_short, ::testing::ValuesIn(cut_short_cases),
                         [](const auto& p) { return std::string(p.param.name); });

class fault_aborts : public ::testing::TestWithParam<wait_case> {};

// An abort byte alone in place of the frame awaited: status 1 at once, the line that the handheld
// stopped the transfer, nothing more sent.
TEST_P(fault_aborts, end_the_tool_at_once) {
    const wait_case& c = GetParam();
    for (uint8_t abort_byte : {uint8_t{0xFA}, uint8_t{0xFE}}) {
        SCOPED_TRACE(abort_byte);
        played_run run;
        ASSERT_TRUE(run.start(c.tool, c.args(), is_sending(c.tool), load_data, c.relay_options()));
        ASSERT_TRUE(run.play(c.script));
        ASSERT_TRUE(run.play({handheld_says(abort_frame(abort_byte))}));
        tool_result r = finish_tool(run.tool);
        EXPECT_EQ(r.status, 1);
        ASSERT_TRUE(take_banner(c.tool, r.err)) << r.err;
        EXPECT_EQ(r.err, then_line(c.err(), abort_line(c.tool)));
        EXPECT_EQ(run.rx(), run.said) << wire_text(run.rx());
    }
}

// The waits where a kind byte is read next; inside a frame an abort byte is a data byte.
std::vector<wait_case> abort_cases() {
    std::vector<wait_case> cases;
    std::copy_if(wait_cases.begin(), wait_cases.end(), std::back_inserter(cases),
                 [](const wait_case& c) { return c.kind_next; });
    return cases;
}

INSTANTIATE_TEST_SUITE_P(matrix, fault_aborts, ::testing::ValuesIn(abort_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Ends a played run whose tool waits on: SIGINT after a moment, with nothing more sent meanwhile.
void interrupt_waiting(played_run& run) {
    pause_ms(300);
    send_signal(run.tool, SIGINT);
    tool_result r = finish_tool(run.tool);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(run.rx(), run.said) << wire_text(run.rx());
}

// What follows a short frame once the handheld speaks again (here: it announces anew, as after
// a time-out of its own). The first byte of its ENQ completes the checksum, which fails: NAK.
// The other seven bytes of that ENQ are already in the port, ahead of the NAK's echoes, which
// pass over them: that announcement is lost. The next ENQ gets its SYN; the line having spoilt
// a frame, the block is taken once a second copy agrees with it.
TEST(fault_drop, a_short_frame_is_refused_and_taken_again_when_the_handheld_speaks_again) {
    struct again_case {
        const char* tool;
        bytes block;
        std::vector<step> after;  // once the block is taken again
        bytes file;
        bool ends;  // with status 0 after the steps; otherwise it waits on
    };
    bytes both = block_a;
    append(both, block_b);
    for (const again_case& c : {
             again_case{"optionsave",
                        block_a,
                        {tool_says(command_frame(NAK)), handheld_says(E), tool_says(S),
                         handheld_says(data_frame(1, block_a)), tool_says(A), handheld_says(E),
                         tool_says(S), handheld_says(data_frame(0xFFFF, block_b)),
                         tool_says(command_frame(NAK)), handheld_says(E), tool_says(S),
                         handheld_says(data_frame(0xFFFF, block_b)), tool_says(A)},
                        both,
                        true},
         }) {
        SCOPED_TRACE(c.tool);
        played_run run;
        ASSERT_TRUE(run.start(c.tool, {}, false, {}));
        ASSERT_TRUE(
            run.play({handheld_says(E), tool_says(S), handheld_says(dropped_frame(1, c.block))}));
        pause_ms(500);
        EXPECT_EQ(run.rx(), run.said) << "no answer before the frame's last byte";
        ASSERT_TRUE(run.play({handheld_says(E), tool_says(command_frame(NAK))}));
        pause_ms(500);
        EXPECT_EQ(run.rx(), run.said) << "that ENQ was passed over with the NAK's echoes";
        ASSERT_TRUE(
            run.play({handheld_says(E), tool_says(S), handheld_says(data_frame(1, c.block))}));
        ASSERT_TRUE(run.play(c.after));
        if (c.ends) {
            tool_result r = finish_tool(run.tool);
            EXPECT_EQ(r.status, 0);
            ASSERT_TRUE(take_banner(c.tool, r.err)) << r.err;
            EXPECT_EQ(r.err, "");
        } else {
            interrupt_waiting(run);
        }
        EXPECT_EQ(read_bytes(run.file), c.file);
    }
}

// restore's verdict frame one byte short: the ACK byte is gone, so the checksum's low byte is
// taken as the verdict and the next frame's first byte completes the checksum, which fails. The
// verdict is refused, the rest of that frame let pass, and the block announced once again.
TEST(fault_drop, restore_refuses_a_short_verdict_when_the_handheld_speaks_again) {
    played_run run;
    ASSERT_TRUE(run.start("restore", {}, true, load_data));
    ASSERT_TRUE(run.play(restore_to_the_verdict));
    ASSERT_TRUE(run.play({handheld_says(dropped_frame(2, {ACK}))}));
    pause_ms(500);
    EXPECT_EQ(run.rx(), run.said) << "no answer before the frame's last byte";
    ASSERT_TRUE(run.play({handheld_says(E), tool_says(E)}));
    pause_ms(500);
    EXPECT_EQ(run.rx(), run.said) << "one announcement";
    ASSERT_TRUE(run.play({handheld_says(S), tool_says(data_frame(1, bfh))}));
    expect_quiet_end(run, "restore", area_size_warning(load_data.size()));
}

// An abort byte that the rest of a frame follows at once is a kind byte the line changed: the
// frame is refused as any bad one (a NAK; restore's verdict refused, its block announced again),
// and the run goes on.
TEST(fault_damaged_abort, is_a_bad_frame_and_the_run_goes_on) {
    struct damaged_case {
        const char* tool;
        std::vector<step> script;  // up to the damaged frame
        bytes frame;               // whose kind byte the line makes an abort byte
        uint8_t abort_byte;
        bytes answer;  // the tool's, as to any bad frame
    };
    for (const damaged_case& c : {
             damaged_case{"optionsave",
                          {handheld_says(E), tool_says(S)},
                          data_frame(1, block_a),
                          0xFA,
                          command_frame(NAK)},
             damaged_case{"backup",
                          {handheld_says(E), tool_says(S)},
                          data_frame(1, bfh),
                          0xFE,
                          command_frame(NAK)},
             damaged_case{"restore", restore_to_the_verdict, data_frame(2, {ACK}), 0xFA, E},
         }) {
        SCOPED_TRACE(c.tool);
        played_run run;
        ASSERT_TRUE(run.start(c.tool, {}, is_sending(c.tool), load_data));
        ASSERT_TRUE(run.play(c.script));
        bytes damaged = c.frame;
        damaged[6] = c.abort_byte;
        ASSERT_TRUE(run.play({handheld_says(damaged), tool_says(c.answer)}));
        expect_quiet_end(run, c.tool,
                         is_sending(c.tool) ? area_size_warning(load_data.size()) : "");
    }
}

// optionload's last block has gone and its ACK never comes (lost on the line, and the handheld
// does not repeat it): after 60 s of silence the run ends, saying that the handheld may have the
// whole file.
TEST(fault_last_ack, optionload_ends_after_a_minute_saying_the_handheld_may_have_the_file) {
    const bytes data = {'a', 'b', 0x1A};
    played_run run;
    ASSERT_TRUE(run.start("optionload", {}, true, data, {}, 100, 100));
    ASSERT_TRUE(run.play({tool_says(E), handheld_says(S), tool_says(data_frame(0xFFFF, data))}));
    tool_result r = finish_tool(run.tool);
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(take_banner("optionload", r.err)) << r.err;
    EXPECT_EQ(r.err, then_line(progress_text(1, false),
                               "optionload: the handheld has said nothing for 60 s since the last "
                               "block went; it may have the whole file\n"));
    EXPECT_EQ(run.rx(), run.said) << wire_text(run.rx());
}

// The handheld announcing again after the tool's SYN: right after it, the ENQ is one that
// crossed the SYN on the line and is passed over; later, the handheld has missed that SYN and
// gets another. The block that follows is taken once.
TEST(fault_repeat, a_repeated_announcement_gets_another_syn_only_after_a_crossing) {
    struct repeat_case {
        const char* tool;
        int pause;  // ms between the SYN and the handheld's second ENQ
        bytes block;
        std::vector<step> after;  // what the tool sends once the block is taken
        bytes file;
    };
    for (const repeat_case& c :
         {repeat_case{"optionsave", 0, block_a, {tool_says(A)}, block_a},
          repeat_case{"optionsave", 800, block_a, {tool_says(A)}, block_a},
          repeat_case{"backup", 0, bfh, {tool_says(A), tool_says(E)}, {}},
          repeat_case{"backup", 800, bfh, {tool_says(A), tool_says(E)}, {}}}) {
        SCOPED_TRACE(std::string(c.tool) + " after " + std::to_string(c.pause) + " ms");
        played_run run;
        ASSERT_TRUE(run.start(c.tool, {}, false, {}));
        ASSERT_TRUE(run.play({handheld_says(E), tool_says(S)}));
        pause_ms(c.pause);
        ASSERT_TRUE(run.play({handheld_says(E)}));
        if (c.pause > 0) {
            ASSERT_TRUE(run.play({tool_says(S)}));
        } else {
            pause_ms(500);
            EXPECT_EQ(run.rx(), run.said) << "the crossing ENQ gets no SYN";
        }
        ASSERT_TRUE(run.play({handheld_says(data_frame(1, c.block))}));
        ASSERT_TRUE(run.play(c.after));
        interrupt_waiting(run);
        EXPECT_EQ(read_bytes(part_path(run.file)), c.file);
    }
}

// The handheld's ACK lost on the line: its next announcement (restore: of its verdict; backup:
// of its next block) comes where the ACK was awaited. It means the frame was taken, and it gets
// its SYN at once.
TEST(fault_lost_ack, the_next_announcement_stands_for_the_ack) {
    struct ack_case {
        const char* tool;
        std::vector<step> steps;
    };
    const bytes verdict = data_frame(2, {ACK});
    for (const ack_case& c :
         {ack_case{"restore",
                   then(restore_to_its_ack, {handheld_says(E), tool_says(S), handheld_says(verdict),
                                             tool_says(A), tool_says(E)})},
          ack_case{"backup", then(backup_to_its_verdict_syn, {handheld_says(S), tool_says(verdict),
                                                              handheld_says(E), tool_says(S)})}}) {
        SCOPED_TRACE(c.tool);
        played_run run;
        ASSERT_TRUE(run.start(c.tool, {}, is_sending(c.tool), load_data));
        ASSERT_TRUE(run.play(c.steps));
        interrupt_waiting(run);
    }
}

// backup's verdict refused 19 times: sent 20 times, and the next block is awaited; refused 20
// times, the backup ends.
TEST(fault_nak_storm, backup_sends_its_verdict_20_times_at_most) {
    for (int refusals : {19, 20}) {
        SCOPED_TRACE(refusals);
        played_run run;
        ASSERT_TRUE(run.start("backup", {}, false, {}));
        std::vector<step> steps = backup_to_its_verdict_syn;
        bytes verdict = data_frame(2, {ACK});
        steps.insert(steps.end(), {handheld_says(S), tool_says(verdict)});
        for (int i = 1; i < refusals; i++) {
            steps.insert(steps.end(), {handheld_says(command_frame(NAK)), tool_says(verdict)});
        }
        steps.push_back(handheld_says(refusals == 20 ? command_frame(NAK) : A));
        ASSERT_TRUE(run.play(steps));
        if (refusals == 20) {
            tool_result r = finish_tool(run.tool);
            EXPECT_EQ(r.status, 1);
            ASSERT_TRUE(take_banner("backup", r.err)) << r.err;
            EXPECT_EQ(r.err, "backup: the handheld refused the verdict 20 times\n");
            EXPECT_EQ(run.rx(), run.said) << wire_text(run.rx());
            continue;
        }
        // The BFE block is taken as usual after the storm.
        ASSERT_TRUE(run.play({handheld_says(E), tool_says(S),
                              handheld_says(data_frame(0xFFFF, bfe)), tool_says(A), tool_says(E)}));
        expect_quiet_end(run, "backup");
    }
}

// A verdict frame with the length field 600 (and 600 data bytes): read through, then refused,
// and the line let settle; the block goes again, announced once, after the frame has passed.
TEST(fault_length, restore_refuses_a_verdict_over_512_bytes) {
    played_run run;
    ASSERT_TRUE(run.start("restore", {}, true, load_data));
    ASSERT_TRUE(run.play(restore_to_the_verdict));
    ASSERT_TRUE(run.play({handheld_says(data_frame(2, plain_data(600, 73))), tool_says(E)}));
    pause_ms(500);
    EXPECT_EQ(run.rx(), run.said) << "one announcement, after the frame";
    ASSERT_TRUE(run.play({handheld_says(S), tool_says(data_frame(1, bfh))}));
    expect_quiet_end(run, "restore", area_size_warning(load_data.size()));
}

}  // namespace
