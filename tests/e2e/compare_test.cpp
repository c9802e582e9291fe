// backup --compare and restore --verify against the sim: the handheld's area judged against a
// file that is only read, a block that differs taken only on two agreeing copies, and the sim's
// area role, which serves a backup of what it was restored.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "harness.h"

using namespace e2e;

namespace {

constexpr size_t area_size = 393216;

// What shows that a file was only read: its bytes, its time, and nothing made beside it.
struct file_state {
    bytes data;
    timespec mtime{};
};

file_state state_of(const std::string& path) {
    file_state s;
    s.data = read_bytes(path);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        s.mtime = st.st_mtim;
    }
    return s;
}

::testing::AssertionResult only_read(const std::string& path, const file_state& before) {
    file_state after = state_of(path);
    if (after.data != before.data) {
        return ::testing::AssertionFailure() << path << " changed";
    }
    if (after.mtime.tv_sec != before.mtime.tv_sec || after.mtime.tv_nsec != before.mtime.tv_nsec) {
        return ::testing::AssertionFailure() << path << "'s time changed";
    }
    if (!writing_paths(path).empty() || file_exists(part_path(path)) || file_exists(path + "~")) {
        return ::testing::AssertionFailure() << "a file was made beside " << path;
    }
    return ::testing::AssertionSuccess();
}

// An area with block k (as the sim counts it: 3 the first data block) changed in one byte.
bytes with_block_changed(bytes area, size_t k) {
    area[(k - 3) * 512 + 100] ^= 0x5A;
    return area;
}

struct compare_case {
    const char* name;
    const char* role;  // the sim's, holding `held`
    size_t file_size;  // of the file compared: held's first bytes, or more
    size_t changed;    // a block of the file changed (k as the sim counts), or 0
    std::vector<std::string> faults;
    int status;
    std::string last;  // the last line, after "backup: "
    size_t asked = 0;  // the one block whose first copy is answered NAK (k), 0 none
    bool wire = true;  // the rest of the exchange checked against a backup's
};

void PrintTo(const compare_case& c, std::ostream* os) {
    *os << c.name;
}

class backup_compare : public ::testing::TestWithParam<compare_case> {};

TEST_P(backup_compare, judges_the_area_and_only_reads_the_file) {
    const compare_case& c = GetParam();
    scratch dir;
    bytes held = plain_data(area_size, 43);
    std::string area_path = dir.file("area"), file = dir.file("file.bak");
    write_bytes(area_path, held);
    bytes compared = held;
    while (compared.size() < c.file_size) {
        compared.push_back(static_cast<uint8_t>('a' + compared.size() % 26));
    }
    compared.resize(c.file_size);
    if (c.changed != 0) {
        compared = with_block_changed(compared, c.changed);
    }
    write_bytes(file, compared);
    file_state before = state_of(file);
    sim_process sim;
    ASSERT_TRUE(start_sim(dir, {c.role, area_path, fault_options(c.faults), 20}, sim));
    tool_result r = run_tool(dir, {"backup", {"--compare", file}, sim.ptys[0], false, 120});
    EXPECT_EQ(finish_sim(sim), 0) << sim_log(sim);
    EXPECT_EQ(r.status, c.status) << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
    ASSERT_TRUE(take_banner("backup", r.err)) << r.err;
    std::string last = "backup: " + c.last;
    for (size_t at = last.find("FILE"); at != std::string::npos; at = last.find("FILE")) {
        last.replace(at, 4, file);
    }
    EXPECT_EQ(r.err, block_lines(0x5FE) + last + "\n");
    EXPECT_TRUE(only_read(file, before));
    if (c.wire) {
        bytes wire = area_wire(area_blocks(held), "SAEV", c.asked, "SNSAEV");
        EXPECT_TRUE(sim_rx(sim) == wire) << wire_text(sim_rx(sim)).substr(0, 400);
    }
}

INSTANTIATE_TEST_SUITE_P(
    compare, backup_compare,
    ::testing::Values(
        compare_case{
            "identical", "backup-send", area_size, 0, {}, 0, "the handheld holds exactly FILE"},
        compare_case{"one_block_differs",
                     "area",
                     area_size,
                     12,
                     {},
                     1,
                     "the handheld does not hold exactly FILE: 1 block differs, the first block "
                     "no 0012",
                     12},
        // the sum cannot see it: the first copy differs, the second is the file's
        compare_case{"first_copy_swapped",
                     "backup-send",
                     area_size,
                     0,
                     {"swap=12"},
                     0,
                     "the handheld holds exactly FILE",
                     12},
        // the block differs, and its first copy is spoilt too: two copies still agree
        compare_case{"differs_and_first_copy_swapped",
                     "area",
                     area_size,
                     12,
                     {"swap=12"},
                     1,
                     "the handheld does not hold exactly FILE: 1 block differs, the first block "
                     "no 0012",
                     0,
                     false},
        compare_case{"file_shorter",
                     "area",
                     600,
                     0,
                     {},
                     1,
                     "the handheld does not hold exactly FILE: 767 blocks differ, the first "
                     "block no 0002; FILE holds 600 bytes, the handheld's area 393216",
                     0,
                     false},
        compare_case{"file_longer",
                     "backup-send",
                     area_size + 100,
                     0,
                     {},
                     1,
                     "the handheld does not hold exactly FILE: its 393216 bytes are the start of "
                     "FILE, which holds 393316 bytes"}),
    [](const auto& p) { return std::string(p.param.name); });

// The bytes on the wire of a comparison are a backup's, for the same area.
TEST(backup_compare_wire, is_a_backups) {
    scratch dir;
    bytes held = plain_data(area_size, 47);
    std::string area_path = dir.file("area");
    write_bytes(area_path, held);
    bytes wires[2];
    for (int compare = 0; compare < 2; compare++) {
        SCOPED_TRACE(compare);
        std::string file = dir.file(compare ? "same.bak" : "copy.bak");
        if (compare) {
            write_bytes(file, held);
        }
        sim_process sim;
        ASSERT_TRUE(start_sim(dir, {"backup-send", area_path, {}, 20}, sim));
        std::vector<std::string> args = {file};
        if (compare) {
            args.insert(args.begin(), "--compare");
        }
        tool_result r = run_tool(dir, {"backup", args, sim.ptys[0], false, 120});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(finish_sim(sim), 0) << sim_log(sim);
        EXPECT_EQ(read_bytes(file), held);
        wires[compare] = sim_rx(sim);
    }
    EXPECT_FALSE(wires[0].empty());
    EXPECT_TRUE(wires[0] == wires[1]) << wire_text(wires[1]).substr(0, 400);
}

// A file that cannot be read ends the comparison before the port, with backup's status for a
// file not opened.
TEST(backup_compare, a_file_that_cannot_be_read_ends_before_the_port) {
    scratch dir;
    const std::pair<std::string, std::string> cases[] = {
        {dir.file("missing.bak"), "No such file or directory"}, {dir.path, "Is a directory"}};
    for (const auto& [file, reason] : cases) {
        SCOPED_TRACE(file);
        tool_result r = run_tool(dir, {"backup", {"--compare", file}});
        EXPECT_EQ(r.status, 255);
        ASSERT_TRUE(take_banner("backup", r.err)) << r.err;
        EXPECT_EQ(r.err,
                  "backup: cannot read file " + file + "\nbackup: " + file + ": " + reason + "\n");
        EXPECT_FALSE(file_exists(part_path(file)));
    }
    EXPECT_FALSE(file_exists(dir.file("missing.bak")));
}

struct verify_case {
    const char* name;
    std::vector<std::string> faults;
    int status;
    std::string last;  // after "restore: "
};

void PrintTo(const verify_case& c, std::ostream* os) {
    *os << c.name;
}

class restore_verify : public ::testing::TestWithParam<verify_case> {};

// restore --verify against the area role: the restore, the line that asks for a backup, the
// backup compared. A block the handheld kept wrong (its restore frame changed where the sum
// cannot see) is found.
TEST_P(restore_verify, restores_then_compares_the_backup_that_follows) {
    const verify_case& c = GetParam();
    scratch dir;
    bytes source = plain_data(area_size, 53);
    std::string area_path = dir.file("area"), file = dir.file("new.bak");
    write_bytes(area_path, plain_data(area_size, 59));  // what the handheld held before
    write_bytes(file, source);
    file_state before = state_of(file);
    sim_process sim;
    ASSERT_TRUE(start_sim(dir, {"area", area_path, fault_options(c.faults), 20}, sim));
    tool_result r = run_tool(dir, {"restore", {"--verify", file}, sim.ptys[0], false, 180});
    EXPECT_EQ(finish_sim(sim), 0) << sim_log(sim);
    EXPECT_EQ(r.status, c.status);
    ASSERT_TRUE(take_banner("restore", r.err)) << r.err;
    EXPECT_EQ(r.err, block_lines(0x600) +
                         "restore: now start a backup on the handheld: its area "
                         "is compared with " +
                         file + "\n" + block_lines(0x5FE) + "restore: " + c.last + file +
                         (c.status == 0 ? "" : ": 1 block differs, the first block no 0012") +
                         "\n");
    EXPECT_TRUE(only_read(file, before));
    // The handheld keeps the restore, but for the bytes of block 12 that the fault swapped.
    bytes kept = read_bytes(area_path);
    ASSERT_EQ(kept.size(), area_size);
    size_t block_start = (12 - 3) * 512;
    EXPECT_TRUE(head(kept, block_start) == head(source, block_start));
    EXPECT_TRUE(tail_from(kept, block_start + 512) == tail_from(source, block_start + 512));
    EXPECT_EQ(kept == source, c.status == 0);
}

INSTANTIATE_TEST_SUITE_P(
    compare, restore_verify,
    ::testing::Values(
        verify_case{"clean", {}, 0, "the handheld holds exactly "},
        verify_case{"block_kept_swapped", {"swap=12"}, 1, "the handheld does not hold exactly "}),
    [](const auto& p) { return std::string(p.param.name); });

// restore and then backup --compare, one after the other against one area role (--loop).
TEST(restore_then_compare, against_one_handheld) {
    scratch dir;
    bytes source = plain_data(area_size, 61);
    std::string area_path = dir.file("area"), file = dir.file("new.bak"), link = dir.file("hh");
    write_bytes(area_path, {});
    write_bytes(file, source);
    sim_process sim;
    ASSERT_TRUE(start_sim(dir, {"area", area_path, {"--loop", "--link", link}, 20}, sim));
    tool_result restored = run_tool(dir, {"restore", {file}, link, false, 120});
    EXPECT_EQ(restored.status, 0) << restored.err;
    // The run's result is logged after its link has gone; the next run makes it anew.
    ASSERT_TRUE(wait_for_log(sim, "result: ok", 20)) << sim_log(sim);
    double deadline = now_s() + 20;
    while (!file_exists(link) && now_s() < deadline) {
        pause_ms(20);
    }
    EXPECT_EQ(read_bytes(area_path), source);
    tool_result compared = run_tool(dir, {"backup", {"--compare", file}, link, false, 120});
    EXPECT_EQ(compared.status, 0) << compared.err;
    EXPECT_NE(compared.err.find("backup: the handheld holds exactly " + file + "\n"),
              std::string::npos)
        << compared.err;
    std::string log = sim_log(sim);
    EXPECT_NE(log.find("note: the tool closed the line after the restore"), std::string::npos);
    EXPECT_NE(log.find("note: the tool waits for the handheld: a backup"), std::string::npos);
}

}  // namespace
