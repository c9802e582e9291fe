// Line time of the driver stand-in: when a wait for echoes or for the rest of a frame may sleep,
// for how long, and how an unpaced line is found out. Every time is given explicitly.

#include <gtest/gtest.h>

#include "platform/line_pace.h"

namespace {

constexpr int64_t byte_ns = 10'000'000'000LL / 9600;  // 1.04 ms
constexpr int64_t ms = 1'000'000;

// A line at 9600 bit/s after count bytes written one microsecond apart from time 0.
line_pace after_batch(int count) {
    line_pace pace;
    pace_configure(pace, 9600);
    for (int i = 0; i < count; i++) {
        pace_sent(pace, i * 1000);
    }
    return pace;
}

// A line that has shown its pace once.
line_pace confirmed_line() {
    line_pace pace = after_batch(512);
    pace_empty(pace, 600'000);
    pace_received(pace, 512, pace.sent_until, true);
    EXPECT_TRUE(pace.confirmed);
    EXPECT_FALSE(pace.faster);
    return pace;
}

TEST(line_pace_test, a_batch_is_waited_for_briefly_until_the_line_shows_its_pace) {
    line_pace pace = after_batch(512);
    EXPECT_EQ(pace.owed, 512);
    EXPECT_EQ(pace.sent_until, 512 * byte_ns);
    int64_t now = 600'000;
    pace_empty(pace, now);
    EXPECT_EQ(pace_gather_ns(pace, now), pace_first_wait_bytes * byte_ns);

    // The wait brought what the line can carry in that time: from now on waits are long.
    now += pace_first_wait_bytes * byte_ns;
    pace_received(pace, pace_first_wait_bytes, now, true);
    EXPECT_TRUE(pace.confirmed);
    EXPECT_FALSE(pace.faster);
    pace_empty(pace, now);
    EXPECT_EQ(pace_gather_ns(pace, now), pace_max_wait_ns);

    // Near the end of the batch the wait stops a byte short of the last echo, then none.
    now = pace.sent_until - 3 * byte_ns;
    EXPECT_EQ(pace_gather_ns(pace, now), 2 * byte_ns);
    EXPECT_EQ(pace_gather_ns(pace, pace.sent_until - byte_ns - byte_ns / 2), 0);
    EXPECT_EQ(pace_gather_ns(pace, pace.sent_until + 1), 0);
}

TEST(line_pace_test, short_batches_are_gathered_only_on_a_line_that_showed_its_pace) {
    struct row {
        int written;
        bool confirmed;
        bool gathered;
    };
    // A byte and its echo never wait; a command frame's eight echoes wait once the line is
    // known, a batch of the probe's length always.
    for (row r : {row{1, false, false}, row{8, false, false},
                  row{pace_probe_least - 1, false, false}, row{pace_probe_least, false, true},
                  row{1, true, false}, row{pace_gather_least - 1, true, false},
                  row{pace_gather_least, true, true}, row{8, true, true}}) {
        line_pace pace = r.confirmed ? confirmed_line() : after_batch(0);
        int64_t start = pace.sent_until + 10 * ms;
        for (int i = 0; i < r.written; i++) {
            pace_sent(pace, start + i * 1000);
        }
        pace_empty(pace, start + 100'000);
        EXPECT_EQ(pace_gather_ns(pace, start + 100'000) > 0, r.gathered)
            << r.written << " written, confirmed " << r.confirmed;
    }

    // Bytes written one at a time as their echoes come never run ahead of the clock.
    line_pace pace = confirmed_line();
    int64_t start = pace.sent_until;
    for (int i = 0; i < 100; i++) {
        int64_t now = start + i * (byte_ns + 200'000);
        pace_sent(pace, now);
        EXPECT_EQ(pace.sent_until, now + byte_ns);
        pace_empty(pace, now);
        EXPECT_EQ(pace_gather_ns(pace, now), 0);
        pace_received(pace, 1, now + byte_ns, false);
    }

    line_pace unknown = after_batch(512);
    pace_configure(unknown, 0);
    for (int i = 0; i < 512; i++) {
        pace_sent(unknown, i);
    }
    pace_empty(unknown, 1000);
    EXPECT_EQ(pace_gather_ns(unknown, 1000), 0);
}

TEST(line_pace_test, only_bytes_faster_than_the_line_schedule_end_all_gathering) {
    struct row {
        const char* what;
        int64_t empty_at;  // the read that found nothing, before the wait
        int64_t woke_at;   // the read after the wait
        int64_t received;
        bool faster;
    };
    const int64_t probe = pace_first_wait_bytes * byte_ns;
    const int64_t slack = 1 + pace_burst_bytes;
    const row rows[] = {
        {"on time, what the wait can bring", 0, probe, pace_first_wait_bytes, false},
        {"on time, and a burst", 0, probe, pace_first_wait_bytes + slack, false},
        {"on time, one byte beyond the burst", 0, probe, pace_first_wait_bytes + slack + 1, true},
        // A USB adapter polled late hands on a whole packet of 62 bytes that crossed before.
        {"a late packet of an adapter", 0, probe, pace_first_wait_bytes + 62, false},
        {"on time, nothing yet", 0, probe, 0, false},
        // A sleep asked for 8 byte times that ends 150 ms late (a paused tool, a loaded host)
        // brings what crossed meanwhile: the line kept its speed.
        {"150 ms late", 0, 150 * ms + probe, (150 * ms + probe) / byte_ns, false},
        // An adapter that held the echoes back (a 16 ms timer) hands on those that crossed
        // before the empty read together with the rest.
        {"held by an adapter", 20 * ms, 20 * ms + probe, (20 * ms + probe) / byte_ns, false},
        {"the whole batch at once", 0, probe, 512, true},
        {"the whole batch, 150 ms late", 0, 150 * ms + probe, 512, true},
    };
    for (const row& r : rows) {
        line_pace pace = after_batch(512);
        pace_empty(pace, r.empty_at);
        pace_received(pace, r.received, r.woke_at, true);
        EXPECT_EQ(pace.faster, r.faster) << r.what;
        EXPECT_EQ(pace.confirmed, r.received > 0 && !r.faster) << r.what;
    }

    // Four late wake-ups of 150 ms in one transfer: still gathered afterwards.
    line_pace pace = after_batch(512);
    int64_t now = 0;
    for (int pause = 0; pause < 4; pause++) {
        pace_empty(pace, now);
        int64_t crossed_before = std::min<int64_t>(512, now / byte_ns);
        now += pace_gather_ns(pace, now) + 150 * ms;
        int64_t crossed = std::min<int64_t>(512, now / byte_ns);
        pace_received(pace, crossed - crossed_before, now, true);
    }
    EXPECT_FALSE(pace.faster);
    for (int i = 0; i < 512; i++) {
        pace_sent(pace, now + i * 1000);
    }
    pace_empty(pace, now + ms);
    EXPECT_GT(pace_gather_ns(pace, now + ms), 0);
}

TEST(line_pace_test, a_line_found_faster_is_never_waited_on_until_it_is_set_again) {
    line_pace pace = after_batch(512);
    pace_empty(pace, 0);
    pace_received(pace, 512, pace_first_wait_bytes * byte_ns, true);
    ASSERT_TRUE(pace.faster);
    for (int i = 0; i < 512; i++) {
        pace_sent(pace, 1'000'000 + i);
    }
    pace_expect(pace, 514);
    pace_empty(pace, 1'000'000);
    EXPECT_EQ(pace_gather_ns(pace, 1'000'000), 0);

    // A new line setting forgets it.
    pace_configure(pace, 9600);
    EXPECT_FALSE(pace.faster);
    EXPECT_EQ(pace.owed, 0);
    EXPECT_EQ(pace.expected, 0);
}

TEST(line_pace_test, bytes_received_beyond_those_written_owe_nothing_later) {
    line_pace pace = after_batch(10);
    pace_received(pace, 500, 20 * ms, false);  // the handheld's own frame, read without a wait
    EXPECT_EQ(pace.owed, 0);
    EXPECT_FALSE(pace.faster);
    EXPECT_FALSE(pace.confirmed);
    pace_sent(pace, pace.sent_until);
    EXPECT_EQ(pace.owed, 1);
}

TEST(line_pace_test, the_rest_of_a_frame_is_waited_for_by_line_time) {
    // The reader announces a data frame's 512 bytes and checksum; nothing has come at t.
    const int64_t t = 5'000 * ms;
    line_pace pace = confirmed_line();
    pace_expect(pace, 514);
    pace_empty(pace, t);
    EXPECT_EQ(pace_gather_ns(pace, t), pace_max_wait_ns);

    // 96 came during the wait: the remaining 418 less the last two, from the next empty read.
    pace_received(pace, 96, t + 100 * ms, true);
    EXPECT_EQ(pace.expected, 418);
    EXPECT_FALSE(pace.faster);
    pace_empty(pace, t + 101 * ms);
    EXPECT_EQ(pace_gather_ns(pace, t + 101 * ms), pace_max_wait_ns);
    pace_received(pace, 404, t + 520 * ms, true);
    pace_empty(pace, t + 520 * ms);
    EXPECT_EQ(pace.expected, 14);
    EXPECT_EQ(pace_gather_ns(pace, t + 520 * ms), 12 * byte_ns);
    // The last few bytes are read as they come.
    pace_received(pace, 11, t + 535 * ms, true);
    pace_empty(pace, t + 535 * ms);
    EXPECT_EQ(pace_gather_ns(pace, t + 535 * ms), 0);

    // Told that nothing more is on its way, the driver waits as usual.
    pace_expect(pace, 514);
    pace_expect(pace, 0);
    EXPECT_EQ(pace_gather_ns(pace, t + 600 * ms), 0);

    // Before the line has shown its pace, the first wait is short, and a frame that came whole
    // during it shows an unpaced line.
    line_pace fresh = after_batch(0);
    pace_expect(fresh, 514);
    pace_empty(fresh, t);
    EXPECT_EQ(pace_gather_ns(fresh, t), pace_first_wait_bytes * byte_ns);
    pace_received(fresh, 514, t + pace_first_wait_bytes * byte_ns, true);
    EXPECT_TRUE(fresh.faster);
}

}  // namespace
