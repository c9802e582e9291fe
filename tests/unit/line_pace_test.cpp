// Line time of the driver stand-in: when a wait for echoes may sleep, for how long, and how an
// unpaced line is found out.

#include <gtest/gtest.h>

#include "platform/line_pace.h"

namespace {

constexpr int64_t byte_ns = 10'000'000'000LL / 9600;  // 1.04 ms

// A line at 9600 bit/s after count bytes written one microsecond apart from time 0.
line_pace after_batch(int count) {
    line_pace pace;
    pace_configure(pace, 9600);
    for (int i = 0; i < count; i++) {
        pace_sent(pace, i * 1000);
    }
    return pace;
}

TEST(line_pace_test, a_batch_is_waited_for_briefly_until_the_line_shows_its_pace) {
    line_pace pace = after_batch(512);
    EXPECT_EQ(pace.owed, 512);
    EXPECT_EQ(pace.sent_until, 512 * byte_ns);
    int64_t now = 600'000;
    EXPECT_EQ(pace_gather_ns(pace, now), pace_first_wait_bytes * byte_ns);

    // The wait brought what the line can carry in that time: from now on waits are long.
    now += pace_first_wait_bytes * byte_ns;
    pace_received(pace, pace_first_wait_bytes, pace_first_wait_bytes * byte_ns);
    EXPECT_TRUE(pace.confirmed);
    EXPECT_FALSE(pace.faster);
    EXPECT_EQ(pace_gather_ns(pace, now), pace_max_wait_ns);

    // Near the end of the batch the wait stops a byte short of the last echo, then none.
    now = pace.sent_until - 3 * byte_ns;
    EXPECT_EQ(pace_gather_ns(pace, now), 2 * byte_ns);
    EXPECT_EQ(pace_gather_ns(pace, pace.sent_until - byte_ns - byte_ns / 2), 0);
    EXPECT_EQ(pace_gather_ns(pace, pace.sent_until + 1), 0);
}

TEST(line_pace_test, nothing_is_waited_for_without_a_batch_or_a_speed) {
    // A command byte and its echo, and a batch too short to gather.
    EXPECT_EQ(pace_gather_ns(after_batch(1), 0), 0);
    EXPECT_EQ(pace_gather_ns(after_batch(pace_gather_owed - 1), 0), 0);
    EXPECT_GT(pace_gather_ns(after_batch(pace_gather_owed), 0), 0);

    // Bytes written one at a time as their echoes come never run ahead of the clock.
    line_pace pace;
    pace_configure(pace, 9600);
    for (int i = 0; i < 100; i++) {
        int64_t now = i * (byte_ns + 200'000);
        pace_sent(pace, now);
        EXPECT_EQ(pace.sent_until, now + byte_ns);
    }
    EXPECT_EQ(pace_gather_ns(pace, pace.sent_until - byte_ns), 0);

    line_pace unknown = after_batch(512);
    pace_configure(unknown, 0);
    for (int i = 0; i < 512; i++) {
        pace_sent(unknown, i);
    }
    EXPECT_EQ(pace_gather_ns(unknown, 0), 0);
}

TEST(line_pace_test, bytes_faster_than_the_line_end_all_gathering) {
    struct row {
        int64_t received;
        bool faster;
    };
    // An eight-byte wait may bring its eight bytes, one in flight and a burst of an adapter's.
    const int64_t allowed = pace_first_wait_bytes + 1 + pace_burst_bytes;
    for (row r : {row{0, false}, row{1, false}, row{allowed, false}, row{allowed + 1, true},
                  row{512, true}}) {
        line_pace pace = after_batch(512);
        pace_received(pace, r.received, pace_first_wait_bytes * byte_ns);
        EXPECT_EQ(pace.faster, r.faster) << r.received;
        EXPECT_EQ(pace.confirmed, r.received > 0 && !r.faster) << r.received;
    }

    // Found out once, a line is never waited on again, whatever is written next.
    line_pace pace = after_batch(512);
    pace_received(pace, 512, pace_first_wait_bytes * byte_ns);
    for (int i = 0; i < 512; i++) {
        pace_sent(pace, 1'000'000 + i);
    }
    EXPECT_EQ(pace_gather_ns(pace, 1'000'000), 0);

    // A new line setting forgets it.
    pace_configure(pace, 9600);
    EXPECT_FALSE(pace.faster);
    EXPECT_EQ(pace.owed, 0);
}

TEST(line_pace_test, bytes_received_beyond_those_written_owe_nothing_later) {
    line_pace pace = after_batch(10);
    pace_received(pace, 500, 0);  // the handheld's own frame, read without a wait
    EXPECT_EQ(pace.owed, 0);
    EXPECT_FALSE(pace.faster);
    EXPECT_FALSE(pace.confirmed);
    pace_sent(pace, pace.sent_until);
    EXPECT_EQ(pace.owed, 1);
}

}  // namespace
