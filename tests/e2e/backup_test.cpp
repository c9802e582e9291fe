// Backup against the sim's backup-send, restore against restore-receive: a header phase (BFH
// block 1, BFE block 0xFFFF), then the data area in 768 frames numbered 1, 3, ..., 0x5FF and
// the empty end block 0xFFFF, every block followed by its one-byte verdict frame.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "harness.h"
#include "load_cases.h"

using namespace e2e;

namespace {

constexpr size_t area_size = 393216;  // 768 blocks of 512

struct area_run {
    tool_result tool;
    int sim_status = -1;
    bytes rx, tool_file, sim_file;  // backup's: its file after a good run, else target.part
    std::string log, target, source;
    bool target_made = false;  // backup: the target exists after the run
};

// Backup writes its file from the sim's backup-send, or restore sends source to the sim's
// restore-receive.
area_run run_area(const std::string& tool, const bytes& source,
                  const std::vector<std::string>& faults,
                  const std::vector<std::string>& args = {}) {
    scratch dir;
    area_run out;
    std::string source_path = dir.file("source"), target = dir.file("target");
    write_bytes(source_path, source);
    bool backup = tool == "backup";
    sim_process sim;
    if (!start_sim(dir,
                   {backup ? "backup-send" : "restore-receive", backup ? source_path : target,
                    fault_options(faults), 10},
                   sim)) {
        return out;
    }
    std::vector<std::string> tool_args = args;
    tool_args.push_back(backup ? target : source_path);
    out.tool = run_tool(dir, {tool, tool_args, sim.ptys[0], false, 180});
    out.sim_status = finish_sim(sim);
    out.rx = sim_rx(sim);
    out.log = sim_log(sim);
    out.target = target;
    out.source = source_path;
    out.target_made = file_exists(target);
    if (backup) {
        out.tool_file = read_bytes(out.tool.status == 0 ? target : part_path(target));
    } else {
        out.sim_file = read_bytes(target);
    }
    return out;
}

const size_t area_sizes[] = {0, 600, area_size, area_size + 1000};

class backup_receives : public ::testing::TestWithParam<size_t> {};

// The file holds what the handheld sent: the first 393,216 bytes, all of a shorter file. A
// shorter one is no whole backup: status 1 and a message saying what the file holds.
TEST_P(backup_receives, the_whole_data_area) {
    bytes source = plain_data(GetParam(), 13);
    area_run r = run_area("backup", source, {});
    bool whole = source.size() >= area_size;
    EXPECT_EQ(r.tool.status, whole ? 0 : 1);
    ASSERT_TRUE(take_banner("backup", r.tool.err)) << r.tool.err;
    EXPECT_EQ(r.tool.err,
              block_lines(0x5FE) + (whole ? ""
                                          : short_backup_message(769, source.size()) +
                                                kept_line("backup", r.target, source.size())));
    EXPECT_EQ(r.tool_file, head(source, area_size));
    EXPECT_EQ(r.target_made, whole);
    EXPECT_TRUE(r.rx == area_wire(area_blocks(source), "SAEV", 0, ""))
        << wire_text(r.rx).substr(0, 400);
    EXPECT_EQ(r.sim_status, 0) << r.log;
}

INSTANTIATE_TEST_SUITE_P(sizes, backup_receives, ::testing::ValuesIn(area_sizes));

class restore_sends : public ::testing::TestWithParam<size_t> {};

TEST_P(restore_sends, the_header_and_768_blocks) {
    bytes source = plain_data(GetParam(), 17);
    std::vector<std::vector<std::string>> arg_sets = {{}};
    if (GetParam() == 600) {
        arg_sets.push_back({"-s"});  // the same bytes on the wire
    }
    for (const auto& args : arg_sets) {
        SCOPED_TRACE(::testing::PrintToString(args));
        area_run r = run_area("restore", source, {}, args);
        EXPECT_EQ(r.tool.status, 0);
        ASSERT_TRUE(take_banner("restore", r.tool.err)) << r.tool.err;
        EXPECT_EQ(r.tool.err, area_size_warning(source.size()) + block_lines(0x600));
        EXPECT_EQ(r.sim_file, head(source, area_size));
        EXPECT_TRUE(r.rx == area_wire(area_blocks(source), "EDSA", 0, ""))
            << wire_text(r.rx).substr(0, 400);
        EXPECT_EQ(r.sim_status, 0) << r.log;
    }
}

// An empty file is refused before the port: it would only blank the handheld's area.
const size_t restore_sizes[] = {600, area_size, area_size + 1000};

INSTANTIATE_TEST_SUITE_P(sizes, restore_sends, ::testing::ValuesIn(restore_sizes));

// The tools run as themselves: POSIX devices and fifos.
bool launched_as_itself() {
    const char* prefix = std::getenv("OMBRIX_TOOL_PREFIX");
    return prefix == nullptr || *prefix == '\0';
}

// Nothing to restore, whether the size says so at once or a pipe ends before its first byte:
// status 1, one message, and not a byte on the line.
TEST(restore, refuses_an_empty_file_before_the_port) {
    enum class source { empty_file, dev_null, empty_fifo };
    for (source kind : {source::empty_file, source::dev_null, source::empty_fifo}) {
        SCOPED_TRACE(static_cast<int>(kind));
        if (kind != source::empty_file && !launched_as_itself()) {
            continue;
        }
        scratch dir;
        std::string path = kind == source::dev_null ? "/dev/null" : dir.file("empty.bak");
        if (kind == source::empty_file) {
            write_bytes(path, {});
        } else if (kind == source::empty_fifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        }
        sim_process sim;
        ASSERT_TRUE(start_sim(dir, {"silent", "", {}, 1}, sim));
        tool_process tool;
        ASSERT_TRUE(start_tool(dir, {"restore", {path}, sim.ptys[0]}, tool));
        if (kind == source::empty_fifo) {
            // The writer comes and goes without a byte.
            int fd = open(path.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            close(fd);
        }
        tool_result r = finish_tool(tool);
        EXPECT_EQ(r.status, 1);
        ASSERT_TRUE(take_banner("restore", r.err)) << r.err;
        EXPECT_EQ(r.err, "restore: nothing to restore in " + path + ": the file is empty\n");
        EXPECT_EQ(finish_sim(sim), 3) << "the sim should time out waiting for the tool\n"
                                      << sim_log(sim);
        EXPECT_TRUE(sim_rx(sim).empty());
    }
}

// Less than a whole area off a terminal: a script goes on as it always did, with the warning;
// what a failed run kept (NAME.part) is refused before the port unless --allow-short says so.
TEST(restore, refuses_a_part_file_off_a_terminal_unless_allowed) {
    struct short_case {
        const char* file;
        std::vector<std::string> options;
        bool sent;
    };
    const short_case cases[] = {
        {"copy.bak.part", {}, false},
        {"copy.bak.part", {"--allow-short"}, true},
        {"copy.bak", {}, true},
        {"copy.bak", {"--allow-short"}, true},
    };
    bytes source = plain_data(3584, 29);
    for (const short_case& c : cases) {
        SCOPED_TRACE(c.file + (" " + ::testing::PrintToString(c.options)));
        scratch dir;
        std::string path = dir.file(c.file), target = dir.file("target");
        write_bytes(path, source);
        sim_process sim;
        ASSERT_TRUE(start_sim(dir, {"restore-receive", target, {}, c.sent ? 10.0 : 1.0}, sim));
        std::vector<std::string> args = c.options;
        args.push_back(path);
        tool_result r = run_tool(dir, {"restore", args, sim.ptys[0], false, 180});
        ASSERT_TRUE(take_banner("restore", r.err)) << r.err;
        if (c.sent) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, area_size_warning(source.size()) + block_lines(0x600));
            EXPECT_EQ(finish_sim(sim), 0) << sim_log(sim);
            EXPECT_EQ(read_bytes(target), source);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "restore: " + path +
                                 " is what a failed run kept (3584 bytes, not a whole data "
                                 "area); to restore it all the same, give --allow-short\n");
            EXPECT_EQ(finish_sim(sim), 3) << "the sim should time out waiting for the tool\n"
                                          << sim_log(sim);
            EXPECT_TRUE(sim_rx(sim).empty());
        }
    }
}

// A pipe of unknown size is waited for, not refused: what it brings is restored.
TEST(restore, takes_a_pipe_that_brings_data) {
    if (!launched_as_itself()) {
        GTEST_SKIP() << "POSIX fifos";
    }
    scratch dir;
    bytes source = plain_data(600, 17);
    std::string fifo = dir.file("area.fifo"), target = dir.file("target");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    sim_process sim;
    ASSERT_TRUE(start_sim(dir, {"restore-receive", target, {}, 10}, sim));
    tool_process tool;
    ASSERT_TRUE(start_tool(dir, {"restore", {fifo}, sim.ptys[0], false, 180}, tool));
    // The tool has the fifo open and waits for its first byte before it opens the port.
    int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    pause_ms(300);
    EXPECT_EQ(sim_log(sim).find("line: ready"), std::string::npos)
        << "the port opened before the first byte came";
    EXPECT_TRUE(still_running(tool));
    ASSERT_EQ(write(fd, source.data(), source.size()), static_cast<ssize_t>(source.size()));
    close(fd);
    tool_result r = finish_tool(tool);
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(take_banner("restore", r.err)) << r.err;
    EXPECT_EQ(r.err, block_lines(0x600));  // no size to warn about
    EXPECT_EQ(finish_sim(sim), 0) << sim_log(sim);
    EXPECT_EQ(read_bytes(target), source);
    EXPECT_TRUE(sim_rx(sim) == area_wire(area_blocks(source), "EDSA", 0, ""));
}

// ---- faults, on a 600-byte data area; K counts blocks as the sim does (3: data block 1) ----

struct backup_fault {
    const char* fault;
    int status;
    std::string message;  // after the "block no" lines
    size_t kept;          // bytes of the source in the backup file
    unsigned last_line;   // the last "block no" number, or -1u for none
    size_t special;       // the block whose exchange differs
    std::string special_plan;
    size_t wire_blocks;    // the blocks whose exchange is on the wire (0: all)
    bool refused = false;  // a frame of block special refused: the next blocks are checked
};

std::string bfh_dump(size_t flipped) {
    bytes b = bfh;
    b[flipped] ^= 0xFF;
    std::string text;
    char piece[8];
    for (uint8_t v : b) {
        std::snprintf(piece, sizeof piece, " %02X", v);
        text += piece;
    }
    return text + "\n";
}

class backup_faults : public ::testing::TestWithParam<backup_fault> {};

void PrintTo(const backup_fault& c, std::ostream* os) {
    *os << c.fault;
}

TEST_P(backup_faults, end_as_each_fault_says) {
    const backup_fault& c = GetParam();
    bytes source = plain_data(600, 19);
    area_run r = run_area("backup", source, {c.fault});
    EXPECT_EQ(r.tool.status, c.status);
    ASSERT_TRUE(take_banner("backup", r.tool.err)) << r.tool.err;
    std::string lines = c.last_line == -1u ? "" : block_lines(c.last_line);
    EXPECT_EQ(r.tool.err, lines + c.message + kept_line("backup", r.target, c.kept));
    EXPECT_EQ(r.tool_file, head(source, c.kept));
    EXPECT_FALSE(r.target_made);
    std::vector<area_block> blocks = area_blocks(source);
    bytes wire = c.refused ? area_wire_checked(blocks, "SAEV", c.special, c.special_plan)
                           : area_wire(blocks, "SAEV", c.special, c.special_plan, 1, c.wire_blocks);
    EXPECT_TRUE(r.rx == wire) << wire_text(r.rx).substr(0, 400) << "\n"
                              << wire_text(wire).substr(0, 400);
    if (c.wire_blocks == 0) {
        EXPECT_EQ(r.sim_status, 0) << r.log;
    }
}

// 600 bytes in 769 blocks: the exchange completes, but the file is no whole data area.
const std::string short_600 = short_backup_message(769, 600);

INSTANTIATE_TEST_SUITE_P(
    faults, backup_faults,
    ::testing::Values(
        backup_fault{"badheader=22", 1, "backup: illegal header\n" + bfh_dump(22), 0, -1u, 1, "S",
                     1},
        backup_fault{"badheader=0", 1, "backup: illegal header\n" + bfh_dump(0), 0, -1u, 1, "S", 1},
        // a data frame that fails its checksum, or is longer than 512: NAK, and the handheld
        // announces and sends it again; from then on a block is taken on a second copy that
        // agrees with the first
        backup_fault{"badsum=1", 1, short_600, 600, 0x5FE, 1, "SNSNSAEV", 0, true},
        backup_fault{"badsum=4", 1, short_600, 600, 0x5FE, 4, "SNSNSAEV", 0, true},
        backup_fault{"longlen=3", 1, short_600, 600, 0x5FE, 3, "SNSNSAEV", 0, true},
        // the handheld refusing every verdict: the 20th refusal ends the backup
        backup_fault{"verdict-nak=3:20", 1, "backup: the handheld refused the verdict 20 times\n",
                     512, 0, 3, "SAE" + std::string(20, 'V'), 3},
        // an abort byte alone in place of the data frame: status 1 and its line
        backup_fault{"abort=4", 1, abort_line("backup"), 512, 0, 4, "S", 4},
        // the handheld refuses the verdict once: the verdict is sent again, no extra line
        backup_fault{"verdict-nak=3", 1, short_600, 600, 0x5FE, 3, "SAEVV", 0},
        backup_fault{"verdict-nak=2", 1, short_600, 600, 0x5FE, 2, "SAEVV", 0},
        // the verdict's announcement unanswered: sent again after the receive time-out
        backup_fault{"mute=5", 1, short_600, 600, 0x5FE, 5, "SAEEV", 0},
        // CAN in place of an announcement ends the phase: answered with CAN, and said
        backup_fault{"can=3", 1, short_backup_message(0, 0), 0, -1u, 3, "C", 3},
        backup_fault{"can=5", 1, short_backup_message(2, 600), 600, 2, 5, "C", 5},
        // a block sent again as after a lost verdict: answered in full, written once
        backup_fault{"dup=4", 1, short_600, 600, 0x5FE, 4, "SAEVSAEV", 0},
        // a data frame where SYN to the verdict belongs: let pass, then ENQ again
        backup_fault{"straydata=3:64", 1, short_600, 600, 0x5FE, 3, "SAEEV", 0},
        // that SYN cut short, then whole: taken without a second ENQ
        backup_fault{"shortsyn=3", 1, short_600, 600, 0x5FE, 3, "SAEV", 0},
        // that SYN held back until the second ENQ, crossing it: taken
        backup_fault{"late=3", 1, short_600, 600, 0x5FE, 3, "SAEEV", 0},
        // noise after the handheld's ACK of the verdict: passed over by the next hunt
        backup_fault{"burst=3:20", 1, short_600, 600, 0x5FE, 3, "SAEV", 0}),
    [](const auto& p) { return param_name(p.param.fault); });

// can=1 skips the BFE block altogether: its exchange must not be on the wire.
TEST(backup, cancelled_header_phase_goes_on_with_the_data) {
    bytes source = plain_data(600, 23);
    area_run r = run_area("backup", source, {"can=1"});
    std::vector<area_block> blocks = area_blocks(source);
    bytes wire = command_frame(CAN);
    append(wire, area_wire(blocks, "SAEV", 0, "", 3));
    EXPECT_EQ(r.tool.status, 1);
    ASSERT_TRUE(take_banner("backup", r.tool.err)) << r.tool.err;
    EXPECT_EQ(r.tool.err, block_lines(0x5FE) + short_backup_message(769, 600) +
                              kept_line("backup", r.target, 600));
    EXPECT_TRUE(r.rx == wire) << wire_text(r.rx).substr(0, 400);
    EXPECT_EQ(r.tool_file, source);
    EXPECT_EQ(r.sim_status, 0) << r.log;
}

// The case in full: a whole area with one block sent twice is a good backup.
TEST(backup, a_block_sent_twice_is_written_once) {
    bytes source = plain_data(area_size, 37);
    area_run r = run_area("backup", source, {"dup=5"});
    EXPECT_EQ(r.tool.status, 0);
    ASSERT_TRUE(take_banner("backup", r.tool.err)) << r.tool.err;
    EXPECT_EQ(r.tool.err, block_lines(0x5FE));
    EXPECT_TRUE(r.tool_file == source) << r.tool_file.size() << " bytes";
    EXPECT_TRUE(r.rx == area_wire(area_blocks(source), "SAEV", 5, "SAEVSAEV"))
        << wire_text(r.rx).substr(0, 400);
    EXPECT_EQ(r.sim_status, 0) << r.log;
}

struct restore_fault {
    const char* fault;
    size_t special;
    const char* special_plan;
    const char* also = nullptr;  // a second fault, as "synonce"

    std::vector<std::string> faults() const {
        std::vector<std::string> all = {fault};
        if (also != nullptr) {
            all.push_back(also);
        }
        return all;
    }
    std::string name() const {
        return param_name(fault) + (also != nullptr ? "_" + param_name(also) : "");
    }
};

class restore_faults : public ::testing::TestWithParam<restore_fault> {};

void PrintTo(const restore_fault& c, std::ostream* os) {
    *os << c.name();
}

// Every refusal has the same block announced and sent again; no extra "block no" line.
TEST_P(restore_faults, resend_the_same_block) {
    const restore_fault& c = GetParam();
    bytes source = plain_data(600, 29);
    area_run r = run_area("restore", source, c.faults());
    EXPECT_EQ(r.tool.status, 0);
    ASSERT_TRUE(take_banner("restore", r.tool.err)) << r.tool.err;
    // Each group of the plan but the last that sent the block is a refusal.
    std::istringstream groups(c.special_plan);
    std::string group;
    int refused = 0;
    while (groups >> group) {
        refused += group.find('D') != std::string::npos ? 1 : 0;
    }
    refused--;
    EXPECT_EQ(r.tool.err, area_size_warning(600) + block_lines(0x600) +
                              sent_again_note("restore", refused, r.source));
    EXPECT_EQ(r.sim_file, source);
    bytes wire = area_wire(area_blocks(source), "EDSA", c.special, c.special_plan);
    EXPECT_TRUE(r.rx == wire) << wire_text(r.rx).substr(0, 400);
    EXPECT_EQ(r.sim_status, 0) << r.log;
}

INSTANTIATE_TEST_SUITE_P(
    faults, restore_faults,
    ::testing::Values(
        restore_fault{"nak=1", 1, "ED EDSA"}, restore_fault{"nak=3", 3, "ED EDSA"},
        restore_fault{"nakn=4:2", 4, "ED ED EDSA"}, restore_fault{"verdict=3:15", 3, "EDS EDSA"},
        restore_fault{"verdict=2:00", 2, "EDS EDSA"},
        restore_fault{"verdict-badsum=3", 3, "EDS EDSA"},
        // an empty verdict carries no ACK: a refusal
        restore_fault{"verdict-empty=3", 3, "EDS EDSA"},
        // ACK or CAN where SYN belongs: the block is announced again
        restore_fault{"stray=3", 3, "E EDSA"}, restore_fault{"can=4", 4, "E EDSA"},
        restore_fault{"noise=3", 3, "EDSA"}, restore_fault{"mute=3", 3, "E EDSA"},
        // a data frame where SYN belongs: let pass, then the block announced again
        restore_fault{"straydata=3:0", 3, "E EDSA"}, restore_fault{"straydata=3:64", 3, "E EDSA"},
        restore_fault{"straydata=3:64", 3, "E EDSA", "synonce"},
        // the rest of a SYN cut short, and the whole one after it, are waited for
        restore_fault{"shortsyn=3", 3, "EDSA"}, restore_fault{"shortsyn=3", 3, "EDSA", "synonce"},
        // a SYN crossing the second ENQ on the line is taken
        restore_fault{"late=3", 3, "E EDSA"}, restore_fault{"late=3", 3, "E EDSA", "synonce"},
        // noise after the verdict, ahead of the ACK's echoes, passed over
        restore_fault{"burst=3:6", 3, "EDSA"}, restore_fault{"burst=3:20", 3, "EDSA"},
        // verdicts the reader refuses: the block goes again, announced once
        restore_fault{"verdict-kind=3", 3, "EDS EDSA"},
        restore_fault{"verdict-fixed=3", 3, "EDS EDSA"},
        restore_fault{"verdict-long=3:513", 3, "EDS EDSA"},
        restore_fault{"verdict-long=3:600", 3, "EDS EDSA"},
        restore_fault{"verdict-long=3:600", 3, "EDS EDSA", "synonce"}),
    [](const auto& p) { return p.param.name(); });

TEST(restore, abort_byte_ends_with_the_line_that_the_handheld_stopped) {
    bytes source = plain_data(600, 31);
    area_run r = run_area("restore", source, {"abort=4"});
    EXPECT_EQ(r.tool.status, 1);
    ASSERT_TRUE(take_banner("restore", r.tool.err)) << r.tool.err;
    EXPECT_EQ(r.tool.err, area_size_warning(600) + block_lines(2) + abort_line("restore"));
    EXPECT_TRUE(r.rx == area_wire(area_blocks(source), "EDSA", 4, "E", 1, 4))
        << wire_text(r.rx).substr(0, 400);
}

}  // namespace
