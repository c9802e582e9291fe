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
        {1000, {512, 488}, {26, 24}}, {512, {512}, {50}},       {3, {1, 1, 1}, {17, 16, 17}},
        {100, {100, 1}, {50, 1}},  // the end-mark byte past the size
        {1, {1, 1}, {50, 50}},        {101, {101, 1}, {50, 0}}, {1000, {0, 1000, 0}, {0, 50, 0}},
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

}  // namespace
