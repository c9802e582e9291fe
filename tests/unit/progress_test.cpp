// The progress meter: the ruler, the marks of each report, odd sizes and the file position.

#include <unistd.h>

#include <algorithm>

#include "tests/unit/unit_support.h"
#include "toolkit/progress.h"

namespace {

const std::string ruler =
    "0%       20%       40%       60%       80%       100%\n"
    "+----+----+----+----+----+----+----+----+----+----+\n";

// An open temporary file of the given size; sparse, so that a huge one costs no disk.
std::FILE* file_of_size(int64_t size) {
    std::FILE* file = std::tmpfile();
    if (file != nullptr && ftruncate(fileno(file), static_cast<off_t>(size)) != 0) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

TEST(progress_test, start_prints_the_ruler_and_one_mark_and_keeps_the_position) {
    std::FILE* file = file_of_size(1000);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fseek(file, 100, SEEK_SET), 0);
    captured start = capture([&] { progress_start(file); });
    EXPECT_EQ(start.err, ruler + "*");
    EXPECT_EQ(start.out, "");
    EXPECT_EQ(std::ftell(file), 100);
    EXPECT_EQ(progress_size, 1000);
    EXPECT_EQ(progress_count, 0);
    captured finish = capture([] { progress_finish(); });
    EXPECT_EQ(finish.err, "\n");
    std::fclose(file);
}

TEST(progress_test, a_break_ends_only_an_unfinished_line) {
    std::FILE* file = file_of_size(10);
    ASSERT_NE(file, nullptr);
    capture([&] { progress_start(file); });
    EXPECT_EQ(capture([] { progress_break(); }).err, "\n");
    EXPECT_EQ(capture([] { progress_break(); }).err, "");
    capture([&] { progress_start(file); });
    capture([] { progress_finish(); });
    EXPECT_EQ(capture([] { progress_break(); }).err, "");
    std::fclose(file);
}

struct progress_case {
    int64_t size;
    std::vector<int32_t> reports;
    std::vector<long> marks;  // printed by each report
};

TEST(progress_test, each_report_prints_the_marks_that_became_due) {
    const progress_case cases[] = {
        {1000, {512, 488}, {26, 24}},
        {512, {512}, {50}},
        {3, {1, 1, 1}, {17, 16, 17}},
        // The end-mark byte past the size adds no mark: the line never outgrows the ruler.
        {100, {100, 1}, {50, 0}},
        {1, {1, 1}, {50, 0}},
        {2, {2, 1}, {50, 0}},
        {12, {12, 1}, {50, 0}},
        {2, {1, 1, 1}, {25, 25, 0}},
        {101, {101, 1}, {50, 0}},
        {1000, {0, 1000, 0}, {0, 50, 0}},
        {0, {0, 1, 1}, {0, 50, 0}},  // an empty file: the bar fills at the first byte
    };
    for (const progress_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size);
        std::FILE* file = file_of_size(c.size);
        ASSERT_NE(file, nullptr);
        captured start = capture([&] { progress_start(file); });
        EXPECT_EQ(start.err, ruler + "*");
        for (std::size_t i = 0; i < c.reports.size(); i++) {
            captured report = capture([&] { progress_advance(c.reports[i]); });
            EXPECT_EQ(report.err, std::string(static_cast<std::size_t>(c.marks[i]), '*'))
                << "report " << i;
        }
        std::fclose(file);
    }
}

TEST(progress_test, a_file_beyond_32_bit_arithmetic_still_gets_exactly_50_marks) {
    const int64_t size = (int64_t{3} << 30) + 123;  // 3 GiB and a short last block
    std::FILE* file = file_of_size(size);
    ASSERT_NE(file, nullptr);
    capture([&] { progress_start(file); });
    EXPECT_EQ(progress_size, size);
    // Reported in blocks of 1 MiB: the first half brings 25 marks, the whole file exactly 50.
    const int32_t block = 1 << 20;
    int64_t sent = 0;
    captured first_half = capture([&] {
        while (sent < size / 2) {
            progress_advance(block);
            sent += block;
        }
    });
    captured second_half = capture([&] {
        while (sent < size) {
            int32_t n = static_cast<int32_t>(std::min<int64_t>(block, size - sent));
            progress_advance(n);
            sent += n;
        }
    });
    EXPECT_EQ(sent, size);
    EXPECT_EQ(first_half.err, std::string(25, '*'));
    EXPECT_EQ(second_half.err, std::string(25, '*'));
    std::fclose(file);
}

// ---- the status line of backup and restore ----

using status_line_test = link_test;

// What takes a status line of this text off the screen.
std::string erased(const std::string& shown) {
    return "\r" + std::string(shown.size(), ' ') + "\r";
}

struct status_step {
    int64_t at_ms;  // the fake clock, from the start of the phase
    uint16_t number;
    int32_t done;
    std::string shown;  // the status line drawn after the block line
};

// On a terminal each block line comes between the erasure of the last status and the next one;
// the time left is the pace measured since the first line, unknown for the first second.
TEST_F(status_line_test, is_redrawn_under_each_block_line_with_the_time_left) {
    fake.error_terminal = true;
    const int64_t start_ms = fake.clock_ms;
    const status_step steps[] = {
        {0, 0x0000, 0, "  0%  0 of 769 blocks  --:-- left"},
        {900, 0x0002, 1, "  0%  1 of 769 blocks  --:-- left"},   // under a second
        {2000, 0x0004, 2, "  0%  2 of 769 blocks  12:47 left"},  // 767 blocks at 1 s each
        {400'000, 0x0320, 400, " 52%  400 of 769 blocks  6:09 left"},
        {400'500, 0x0322, 401, " 52%  401 of 769 blocks  6:07 left"},
        {768'000, 0x0600, 768, " 99%  768 of 769 blocks  0:01 left"},
        {768'000, 0xFFFF, 769, "100%  769 of 769 blocks  0:00 left"},
    };
    progress_status_start(769);
    std::string before;
    for (const status_step& step : steps) {
        SCOPED_TRACE(step.shown);
        fake.clock_ms = start_ms + step.at_ms;
        captured c = capture([&] { progress_block_line(step.number, step.done); });
        char line[24];
        std::snprintf(line, sizeof line, "block no %04X\n", step.number);
        EXPECT_EQ(c.err, (before.empty() ? "" : erased(before)) + line + step.shown);
        EXPECT_EQ(c.out, "");
        before = step.shown;
    }
    EXPECT_EQ(capture([] { progress_status_end(); }).err, erased(before));
    // Ended: nothing more to erase, and the lines that follow come alone.
    EXPECT_EQ(capture([] { progress_status_end(); }).err, "");
    EXPECT_EQ(capture([] { progress_block_line(2, 1); }).err, "block no 0002\n");
}

// A pace that cannot be measured shows no time: the clock set back, no block done since the
// first line.
TEST_F(status_line_test, shows_no_time_left_without_a_pace) {
    fake.error_terminal = true;
    progress_status_start(769);
    capture([] { progress_block_line(0, 1); });
    fake.clock_ms -= 60'000;
    captured back = capture([] { progress_block_line(2, 2); });
    EXPECT_NE(back.err.find("  0%  2 of 769 blocks  --:-- left"), std::string::npos) << back.err;
    fake.clock_ms += 120'000;
    captured none_done = capture([] { progress_block_line(2, 1); });
    EXPECT_NE(none_done.err.find("  0%  1 of 769 blocks  --:-- left"), std::string::npos)
        << none_done.err;
    capture([] { progress_status_end(); });
}

// A file, a pipe, or tracing on the screen: exactly the block lines, never a status.
TEST_F(status_line_test, is_left_out_off_a_terminal_and_while_tracing) {
    struct off_case {
        bool terminal;
        int16_t debug;
    };
    for (const off_case& c : {off_case{false, 0}, off_case{true, 1}, off_case{true, 2}}) {
        SCOPED_TRACE(testing::Message() << c.terminal << " " << c.debug);
        fake.error_terminal = c.terminal;
        debug_level = c.debug;
        captured run = capture([] {
            progress_status_start(769);
            progress_block_line(0, 0);
            fake.clock_ms += 5000;
            progress_block_line(2, 1);
            progress_status_end();
        });
        EXPECT_EQ(run.err, "block no 0000\nblock no 0002\n");
    }
}

}  // namespace
