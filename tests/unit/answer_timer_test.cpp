// The waits of a faulty line over the fake clock: a frame cut short is refused at the gap bound,
// an answer is asked for again after the learned wait, and a clean line keeps the receive
// time-out for both.

#include "shared/announce.h"
#include "tests/fakes/fake_frames.h"
#include "tests/unit/unit_support.h"

namespace {

class answer_timer_test : public link_test {
  protected:
    void SetUp() override {
        link_test::SetUp();
        open_driver();
        fake.empty_read_step_ms = 10;
    }
    // The handheld has answered in delay_ms this many times.
    void learn(uint32_t delay_ms, int answers = answer_least_samples) {
        for (int i = 0; i < answers; i++) {
            answer_timer_answered(tty_timer, delay_ms, true);
        }
    }
};

const std::vector<uint8_t> enq_frame = command_frame(ENQ);

TEST(answer_timer, the_gap_bound_is_a_margin_over_the_hold_and_a_few_characters) {
    struct gap_case {
        int32_t hold_ms;
        int32_t speed;
        int32_t gap_ms;  // 0: the receive time-out
    };
    for (const gap_case& c : {
             gap_case{0, 9600, gap_floor_ms},   // a pseudo-terminal: the floor
             gap_case{16, 9600, gap_floor_ms},  // a USB adapter's latency timer
             gap_case{150, 9600, 4 * (150 + 4 * 2)},
             gap_case{0, 300, 4 * 4 * 34},  // slow characters
             gap_case{0, 0, gap_floor_ms},  // speed unknown
             gap_case{500, 9600, 0},        // past the ceiling: the receive time-out
         }) {
        SCOPED_TRACE(c.hold_ms * 100000 + c.speed);
        answer_timer timer;
        answer_timer_start(timer, c.hold_ms, c.speed);
        EXPECT_EQ(answer_timer_gap_ms(timer), 0) << "a clean line keeps the receive time-out";
        answer_timer_fault(timer);
        EXPECT_EQ(answer_timer_gap_ms(timer), c.gap_ms);
    }
}

TEST(answer_timer, the_learned_wait_has_a_floor_a_ceiling_and_doubles_after_a_silence) {
    struct wait_case {
        const char* name;
        std::vector<uint32_t> delays;
        int silences;
        int32_t wait_ms;  // 0: the receive time-out
    };
    for (const wait_case& c : {
             wait_case{"too few delays measured", {5, 5, 5}, 0, 0},
             wait_case{"a fast handheld: the floor", {5, 5, 5, 5}, 0, answer_floor_ms},
             // the first delay sets the spread to half of it; each like it takes a quarter off
             wait_case{"smoothed delay and four spreads", {200, 200, 200, 200}, 0, 369},
             wait_case{"steady: close above the delay", std::vector<uint32_t>(12, 300), 0, 326},
             wait_case{"one silence", {5, 5, 5, 5}, 1, 2 * answer_floor_ms},
             wait_case{"two silences", {5, 5, 5, 5}, 2, 4 * answer_floor_ms},
             wait_case{"three: the receive time-out", {5, 5, 5, 5}, 3, 0},
             wait_case{"a slow handheld", {1500, 1500, 1500, 1500}, 0, 0},
         }) {
        SCOPED_TRACE(c.name);
        answer_timer timer;
        answer_timer_start(timer, 0, 9600);
        for (uint32_t delay : c.delays) {
            answer_timer_answered(timer, delay, true);
        }
        for (int i = 0; i < c.silences; i++) {
            answer_timer_silence(timer);
        }
        EXPECT_EQ(answer_timer_wait_ms(timer), 0) << "a clean line keeps the receive time-out";
        answer_timer_fault(timer);
        EXPECT_EQ(answer_timer_wait_ms(timer), c.wait_ms);
    }
}

TEST(answer_timer, an_answer_to_a_frame_sent_again_teaches_nothing_but_ends_the_doubling) {
    answer_timer timer;
    answer_timer_start(timer, 0, 9600);
    answer_timer_fault(timer);
    for (int i = 0; i < answer_least_samples; i++) {
        answer_timer_answered(timer, 5, true);
    }
    answer_timer_silence(timer);
    answer_timer_answered(timer, 1900, true);  // after a silence: perhaps to the first copy
    answer_timer_answered(timer, 1900, false);
    EXPECT_EQ(answer_timer_wait_ms(timer), answer_floor_ms);
}

TEST_F(answer_timer_test, a_frame_cut_short_on_a_faulty_line_is_refused_at_the_gap_bound) {
    const std::vector<uint8_t> frame = data_frame(1, {1, 2, 3});
    struct cut_case {
        const char* name;
        bool faulty;
        int32_t pause_ms;
        int16_t result;
        int64_t least_ms;  // clock time the first tty_wait_data took
        int64_t most_ms;
    };
    for (const cut_case& c : {
             // a stall inside a frame on a clean line costs nothing
             cut_case{"clean, a stall", false, 1500, 0, 1500, 1700},
             cut_case{"clean, cut short", false, 4000, -1, 2000, 3200},
             cut_case{"faulty, a stall shorter than the bound", true, gap_floor_ms - 100, 0, 0,
                      gap_floor_ms},
             cut_case{"faulty, cut short", true, 4000, -1, gap_floor_ms, gap_floor_ms + 100},
         }) {
        SCOPED_TRACE(c.name);
        fake.line.clear();
        tty_timer.faulty = c.faulty;
        fake_send(std::vector<uint8_t>(frame.begin(), frame.begin() + 14));
        fake_pause(c.pause_ms);
        fake_send(std::vector<uint8_t>(frame.begin() + 14, frame.end()));
        fake_send(data_frame(3, {0x5A}));
        uint8_t buffer[512] = {};
        uint16_t got = 0;
        int64_t before = fake.clock_ms;
        EXPECT_EQ(tty_wait_data(buffer, &got), c.result);
        EXPECT_GE(fake.clock_ms - before, c.least_ms);
        EXPECT_LE(fake.clock_ms - before, c.most_ms);
        if (c.result != 0) {
            EXPECT_TRUE(tty_timer.faulty) << "a frame cut short marks the line";
            EXPECT_EQ(tty_wait_data(buffer, &got), 0);  // the next frame is whole
            EXPECT_EQ(buffer[0], 0x5A);
        }
    }
}

TEST_F(answer_timer_test, a_checksum_that_fails_marks_the_line_and_a_good_frame_does_not) {
    uint8_t buffer[512] = {};
    uint16_t got = 0;
    fake_send(data_frame(1, {1, 2, 3}));
    EXPECT_EQ(tty_wait_data(buffer, &got), 0);
    EXPECT_FALSE(tty_timer.faulty);
    fake_send(data_frame_with(1, {1, 2, 3}, 3, 7));
    EXPECT_EQ(tty_wait_data(buffer, &got), -1);
    EXPECT_TRUE(tty_timer.faulty);
}

TEST_F(answer_timer_test, wait_command_asks_again_after_the_learned_wait_only_on_a_faulty_line) {
    struct ask_case {
        const char* name;
        bool faulty;
        uint32_t learned_ms;
        int32_t answer_after_ms;
        std::size_t enqs;
    };
    for (const ask_case& c : {
             ask_case{"clean: the receive time-out", false, 5, 1500, 1},
             ask_case{"faulty: asked again after the floor", true, 5, 1500, 3},
             ask_case{"faulty: an answer within the floor", true, 5, answer_floor_ms - 100, 1},
             ask_case{"faulty, a slow handheld: the receive time-out", true, 1500, 1900, 1},
         }) {
        SCOPED_TRACE(c.name);
        tty_reset_line();
        answer_timer_start(tty_timer, 0, 9600);
        learn(c.learned_ms);
        tty_timer.faulty = c.faulty;
        fake.wire.clear();
        fake.line.clear();
        fake_pause(c.answer_after_ms);
        fake_send(command_frame(SYN));
        EXPECT_EQ(tty_wait_command(ENQ, SYN, -1), 1);
        // Faulty: the ENQ goes again after 300 ms, then after 600 ms more (the doubled wait).
        ASSERT_EQ(fake.wire.size(), 8 * c.enqs);
        for (std::size_t i = 0; i < c.enqs; i++) {
            EXPECT_TRUE(std::equal(enq_frame.begin(), enq_frame.end(), fake.wire.begin() + 8 * i));
        }
    }
}

TEST_F(answer_timer_test, wait_command_learns_the_handhelds_answer_delay) {
    for (int i = 0; i < answer_least_samples; i++) {
        fake_pause(40);
        fake_send(command_frame(SYN));
        EXPECT_EQ(tty_wait_command(ENQ, SYN, -1), 1);
    }
    EXPECT_EQ(tty_timer.samples, answer_least_samples);
    EXPECT_GE(tty_timer.smoothed, 40 * 8);
    EXPECT_LE(tty_timer.smoothed, 60 * 8);
    EXPECT_EQ(answer_timer_wait_ms(tty_timer), 0) << "clean so far";
    answer_timer_fault(tty_timer);
    EXPECT_EQ(answer_timer_wait_ms(tty_timer), answer_floor_ms);
}

TEST_F(answer_timer_test, a_silence_ends_the_wait_after_the_learned_wait_on_a_faulty_line) {
    learn(5);
    answer_timer_fault(tty_timer);
    fake_pause(5000);
    fake_send(command_frame(ACK));
    int64_t before = fake.clock_ms;
    EXPECT_EQ(tty_wait_answer_or_silence(ACK, NAK, ENQ), -1);
    EXPECT_GE(fake.clock_ms - before, answer_floor_ms);
    EXPECT_LT(fake.clock_ms - before, answer_floor_ms + 100);
    EXPECT_TRUE(fake.wire.empty());
}

}  // namespace

TEST_F(answer_timer_test, after_a_syn_on_a_faulty_line_a_silence_sends_it_again) {
    // A lost SYN goes again after the learned wait; bytes that are no data frame (its start
    // spoilt) are refused as a frame cut short; a clean line waits for the handheld's own
    // announcement again.
    std::vector<uint8_t> spoilt = data_frame(1, {1, 2, 3});
    spoilt[5] = 0x69;  // no preamble
    const std::vector<uint8_t> syn = command_frame(SYN);
    struct syn_case {
        const char* name;
        bool faulty;
        std::vector<uint8_t> first;  // what comes right after the SYN
        int16_t result;
        std::size_t syns;
    };
    for (const syn_case& c : {
             syn_case{"lost SYN", true, {}, 1, 2},
             syn_case{"spoilt start", true, spoilt, 0, 1},
             syn_case{"clean", false, {}, 1, 1},
         }) {
        SCOPED_TRACE(c.name);
        tty_reset_line();
        answer_timer_start(tty_timer, 0, 9600);
        learn(5);
        tty_timer.faulty = c.faulty;
        fake.wire.clear();
        fake.line.clear();
        fake_send(c.first);
        fake_pause(700);  // past the floor, short of the doubled wait
        fake_send(data_frame(1, {1, 2, 3}));
        EXPECT_EQ(answer_and_await_data(), c.result);
        ASSERT_EQ(fake.wire.size(), 8 * c.syns);
        for (std::size_t i = 0; i < c.syns; i++) {
            EXPECT_TRUE(std::equal(syn.begin(), syn.end(), fake.wire.begin() + 8 * i));
        }
    }
}
