// The frame reader: the preamble hunt, words and blocks, whole data frames and their trace.

#include <algorithm>
#include <cstring>

#include "tests/fakes/fake_frames.h"
#include "tests/unit/unit_support.h"

namespace {

// Feeds scripted bytes and pauses to a fake serial line and checks how the frame reader takes them
// in, from the preamble hunt up to whole data frames. The fixture runs the link_test setup first,
// then opens the driver and turns the fake's echo off. The tests share the fake's line, its clock
// and debug_level, so the ones that loop over cases clear the line before sending. Many compare
// what a call leaves unread as well as its result, since a byte too many would spoil the next
// frame.
class reader_test : public link_test {
  protected:
    void SetUp() override {
        link_test::SetUp();
        open_driver();
        fake.echo = false;
    }
};

std::string hex_line(const char* format, uint8_t byte) {
    char text[16];
    std::snprintf(text, sizeof text, format, byte);
    return text;
}

// Level 1: one "R xx" line per byte.
std::string reads(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (uint8_t byte : bytes) {
        text += hex_line("R %02X\n", byte);
    }
    return text;
}

// Level 2: what tty_read_char prints for each byte.
std::string read_chars(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (uint8_t byte : bytes) {
        text += "start tty_read_char\n" + hex_line("R %02X\n", byte) + "end tty_read_char\n";
    }
    return text;
}

// A script item below 0 is a pause of that many milliseconds.
void send_script(const std::vector<int>& script) {
    for (int item : script) {
        if (item < 0) {
            fake_pause(-item);
        } else {
            fake_send({static_cast<uint8_t>(item)});
        }
    }
}

// give_up goes to tty_sync: when it is nonzero, a silence ends the hunt with result 0; when it is
// zero, the hunt goes on through it. left is what must still wait on the line.
struct sync_case {
    const char* name;
    std::vector<int> script;
    int16_t give_up;
    int16_t result;
    std::vector<uint8_t> left;
};

TEST_F(reader_test, sync_accepts_a_96_after_three_or_more_unbroken_zeros) {
    // In two_zeros_then_three the first 96 follows two zeros, so it is refused and the count
    // starts over; the three zeros after it make the second 96 good. A script without a full
    // preamble passes give_up 1, since with 0 a silence does not end the hunt.
    const sync_case cases[] = {
        {"three_zeros", {0, 0, 0, 0x96, 0xAA}, 0, 1, {0xAA}},
        {"five_zeros", {0, 0, 0, 0, 0, 0x96, 0xAA}, 1, 1, {0xAA}},
        {"seven_zeros", {0, 0, 0, 0, 0, 0, 0, 0x96, 0xAA}, 0, 1, {0xAA}},
        {"two_zeros_then_three", {0, 0, 0x96, 0, 0, 0, 0x96, 0xAA}, 0, 1, {0xAA}},
        {"55_resets", {0, 0, 0, 0x55, 0x96, 0, 0, 0, 0x96, 0xAA}, 0, 1, {0xAA}},
        {"55_resets_then_silence", {0, 0, 0, 0x55, 0x96}, 1, 0, {}},
        {"pause_before_96_waits_on", {0, 0, 0, -3000, 0x96, 0xAA}, 0, 1, {0xAA}},
        {"pause_gives_up_when_asked", {0, 0, 0, -3000, 0x96, 0xAA}, 1, 0, {0x96, 0xAA}},
        {"silence_gives_up", {}, 1, 0, {}},
    };
    for (const sync_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.line.clear();
        send_script(c.script);
        EXPECT_EQ(tty_sync(c.give_up), c.result);
        EXPECT_EQ(fake_line_left(), c.left);
    }
}

TEST_F(reader_test, sync_counts_zeros_afresh_at_every_call) {
    // The first call takes the three zeros and gives up in the pause. Had their count survived,
    // the second call would accept the first 96 and leave 00 00 00 96 AA instead of AA alone.
    send_script({0, 0, 0, -3000, 0x96, 0, 0, 0, 0x96, 0xAA});
    EXPECT_EQ(tty_sync(1), 0);
    EXPECT_EQ(tty_sync(1), 1);  // the first 96 came with no zero of this call before it
    EXPECT_EQ(fake_line_left(), std::vector<uint8_t>{0xAA});
}

TEST_F(reader_test, sync_traces_every_pass_and_ends_only_when_found) {
    debug_level = 2;
    send_script({0x55, 0, 0, 0, 0x96});
    captured found = capture([] { tty_sync(0); });
    EXPECT_EQ(found.out,
              "start tty_sync\n"
              "loop tty_sync\nR 55\n"
              "loop tty_sync\nR 00\n"
              "loop tty_sync\nR 00\n"
              "loop tty_sync\nR 00\n"
              "loop tty_sync\nR 96\n"
              "end tty_sync\n");
    // Giving up prints no "end tty_sync" line, and the last "loop" line belongs to the pass that
    // ran into silence. At level 1 below, just the bytes are printed.
    send_script({0});
    captured gave_up = capture([] { tty_sync(1); });
    EXPECT_EQ(gave_up.out, "start tty_sync\nloop tty_sync\nR 00\nloop tty_sync\n");
    debug_level = 1;
    send_script({0, 0x42});
    captured level1 = capture([] { tty_sync(1); });
    EXPECT_EQ(level1.out, "R 00\nR 42\n");
}

TEST_F(reader_test, read_char_waits_through_time_outs) {
    debug_level = 2;
    send_script({-10'000, 0x42});
    uint8_t byte = 0;
    captured read = capture([&] { tty_read_char(&byte); });
    EXPECT_EQ(byte, 0x42);
    // The wait leaves no mark in the trace: one start, one byte, one end, though ten seconds go by
    // on the fake clock first.
    EXPECT_EQ(read.out, read_chars({0x42}));
    EXPECT_GE(fake.clock_ms, 1'010'000);
}

TEST_F(reader_test, words_and_blocks) {
    fake_send({0x34, 0x12});
    uint16_t word = 0;
    // The low byte comes first on the line, so 34 12 reads as 0x1234.
    tty_read_word(&word);
    EXPECT_EQ(word, 0x1234);

    fake_send(std::vector<uint8_t>(512, 0xFF));
    uint8_t buffer[512] = {};
    // The return value is the sum of the bytes kept to 16 bits: 512 * 255 = 130560 = 0x1FE00,
    // which wraps to 0xFE00.
    EXPECT_EQ(tty_read_block(buffer, 512), 0xFE00);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 512), std::vector<uint8_t>(512, 0xFF));

    fake_send({0x01});
    uint8_t untouched[4] = {9, 9, 9, 9};
    EXPECT_EQ(tty_read_block(untouched, 0), 0);
    EXPECT_EQ(untouched[0], 9);
    EXPECT_EQ(fake_line_left(), std::vector<uint8_t>{0x01});
}

// A 512-byte buffer with a guard region behind it.
struct guarded_buffer {
    uint8_t data[512];
    // Both members are byte arrays, so guard starts directly behind data[511] and the first byte
    // stored too far lands in it.
    uint8_t guard[64];
};

// last_trace ends in the number of the exit taken, which tells apart the refusals that all return
// -1. stores is true for a bad checksum too, so a caller has to go by the result, not by the
// length.
struct wait_data_case {
    const char* name;
    std::vector<uint8_t> frame;
    int16_t result;
    const char* last_trace;
    bool stores;  // the length and data are the frame's; else both untouched
    std::vector<uint8_t> data;
    std::vector<uint8_t> left;
};

std::vector<uint8_t> with_byte(std::vector<uint8_t> frame, std::size_t at, uint8_t value) {
    frame[at] = value;
    return frame;
}

std::vector<uint8_t> from(const std::vector<uint8_t>& bytes, std::size_t at) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end()};
}

TEST_F(reader_test, wait_data_has_four_exits) {
    const std::vector<uint8_t> good = data_frame(0x0203, {0x01, 0x02});
    const std::vector<uint8_t> other_kind = with_byte(good, 6, 0x80);
    const std::vector<uint8_t> bad_offset7 = with_byte(good, 7, 0x11);
    // Bytes 10 to 12 are set to 00 FF 00, and the frame is still expected to pass with its data:
    // these values are no ground for refusal.
    const std::vector<uint8_t> odd_fixed =
        with_byte(with_byte(with_byte(data_frame(0, {0x07}), 10, 0), 11, 0xFF), 12, 0x00);
    // The AA sent behind each frame shows where reading stopped. A wrong byte at offset 6 or 7
    // leaves everything from offset 8 on; with a bad checksum the whole frame is used up and AA
    // alone remains.
    const std::vector<uint8_t> tail = {0xAA};
    const wait_data_case cases[] = {
        {"command_frame", command_frame(ACK), -1, "end tty_wait_data 1\n", false, {}, tail},
        {"other_kind",
         other_kind,
         -1,
         "end tty_wait_data 1\n",
         false,
         {},
         joined({from(good, 8), tail})},
        {"offset_7",
         bad_offset7,
         -1,
         "end tty_wait_data 2\n",
         false,
         {},
         joined({from(good, 8), tail})},
        {"checksum",
         data_frame_with(1, {0x01, 0x02}, 2, 0x0004),
         -1,
         "end tty_wait_data 3\n",
         true,
         {0x01, 0x02},
         tail},
        {"empty_with_sum_1",
         data_frame_with(1, {}, 0, 1),
         -1,
         "end tty_wait_data 3\n",
         true,
         {},
         tail},
        {"good", good, 0, "end tty_wait_data 4\n", true, {0x01, 0x02}, tail},
        {"empty", data_frame(1, {}), 0, "end tty_wait_data 4\n", true, {}, tail},
        {"block_0_odd_fixed", odd_fixed, 0, "end tty_wait_data 4\n", true, {0x07}, tail},
        {"block_ffff", data_frame(0xFFFF, {0x80}), 0, "end tty_wait_data 4\n", true, {0x80}, tail},
        {"noise_first",
         joined({{0x55, 0x00, 0x96}, good}),
         0,
         "end tty_wait_data 4\n",
         true,
         {0x01, 0x02},
         tail},
    };
    debug_level = 2;
    for (const wait_data_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.line.clear();
        fake_send(joined({c.frame, tail}));
        guarded_buffer buffer;
        std::memset(&buffer, 0xCC, sizeof buffer);
        uint16_t length = 0xBEEF;
        int16_t result = 0;
        captured run = capture([&] { result = tty_wait_data(buffer.data, &length); });
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(run.out.starts_with("start tty_wait_data\nstart tty_sync\n"));
        EXPECT_TRUE(run.out.ends_with(c.last_trace)) << run.out;
        // The first and the last match are the same, so exactly one exit line was printed.
        EXPECT_EQ(run.out.find("end tty_wait_data"), run.out.rfind("end tty_wait_data"));
        if (c.stores) {
            EXPECT_EQ(length, c.data.size());
        } else {
            EXPECT_EQ(length, 0xBEEF);
        }
        // For a case that stores nothing, c.data is empty and this compares two empty vectors; the
        // check on the next line then looks at data[0] and carries the claim.
        EXPECT_EQ(std::vector<uint8_t>(buffer.data, buffer.data + c.data.size()), c.data);
        EXPECT_EQ(buffer.data[c.data.size()], 0xCC);  // nothing stored past the data
        EXPECT_EQ(fake_line_left(), c.left);
    }
}

TEST_F(reader_test, wait_data_traces_each_byte_in_order) {
    const std::vector<uint8_t> frame = data_frame(0x0102, {0x11, 0x22, 0x33});
    uint8_t buffer[512];
    uint16_t length = 0;

    debug_level = 1;
    fake_send(frame);
    captured level1 = capture([&] { tty_wait_data(buffer, &length); });
    EXPECT_EQ(level1.out, reads(frame));

    debug_level = 2;
    fake_send(frame);
    captured level2 = capture([&] { tty_wait_data(buffer, &length); });
    std::string expected = "start tty_wait_data\nstart tty_sync\n";
    // The six preamble bytes are read inside tty_sync and traced as its passes; from offset 6 on,
    // tty_read_char reads the bytes and brackets each one.
    for (std::size_t i = 0; i < 6; i++) {
        expected += "loop tty_sync\n" + reads({frame[i]});
    }
    expected += "end tty_sync\n" + read_chars(from(frame, 6)) + "end tty_wait_data 4\n";
    EXPECT_EQ(level2.out, expected);

    debug_level = 0;
    fake_send(frame);
    captured silent = capture([&] { tty_wait_data(buffer, &length); });
    EXPECT_EQ(silent.out, "");
}

TEST_F(reader_test, wait_data_never_stores_past_512_bytes) {
    // A frame too long for any sender is read through before it is refused: all of its announced
    // bytes, or up to the line falling quiet when the length says more than comes.
    for (uint16_t length : {uint16_t{513}, uint16_t{600}, uint16_t{0xFFFF}}) {
        SCOPED_TRACE(length);
        fake.line.clear();
        std::vector<uint8_t> data(std::min<uint16_t>(length, 600), 0x11);
        // The checksum fits the bytes sent, so the refusal cannot be put down to a bad sum.
        fake_send(data_frame_with(1, data, length, sum_of(data)));
        const std::vector<uint8_t> next = data_frame(2, {0x5A});
        // Just 600 of the announced 65535 bytes are sent. Without this quiet the next frame would
        // be read as more of them.
        if (length == 0xFFFF) {
            fake_pause(1000);
        }
        fake_send(next);
        guarded_buffer buffer;
        std::memset(&buffer, 0xCC, sizeof buffer);
        uint16_t got = 0;
        debug_level = 2;
        captured run = capture([&] { EXPECT_EQ(tty_wait_data(buffer.data, &got), -1); });
        EXPECT_TRUE(run.out.ends_with("end tty_wait_data 3\n"));
        EXPECT_EQ(std::vector<uint8_t>(buffer.guard, buffer.guard + 64),
                  std::vector<uint8_t>(64, 0xCC));
        EXPECT_EQ(fake_line_left(), next);
        debug_level = 0;
        EXPECT_EQ(tty_wait_data(buffer.data, &got), 0);
        EXPECT_EQ(got, 1);
        EXPECT_EQ(buffer.data[0], 0x5A);
    }
}

TEST_F(reader_test, a_frame_cut_short_is_refused_at_the_receive_time_out) {
    // Inside a frame the bytes come back to back: a silence there ends the frame as a bad one.
    const std::vector<uint8_t> frame = data_frame(1, {1, 2, 3});
    for (std::size_t cut :
         {std::size_t{7}, std::size_t{8}, std::size_t{12}, std::size_t{16}, frame.size() - 1}) {
        SCOPED_TRACE(cut);
        fake.line.clear();
        tty_timer.faulty = false;  // each cut on a line that has spoilt nothing yet
        fake_send(std::vector<uint8_t>(frame.begin(), frame.begin() + cut));
        fake_pause(4000);
        fake_send(data_frame(3, {0x5A}));
        uint8_t buffer[512] = {};
        uint16_t got = 0;
        int64_t before = fake.clock_ms;
        EXPECT_EQ(tty_wait_data(buffer, &got), -1);
        EXPECT_GE(fake.clock_ms - before, 2000);
        EXPECT_EQ(tty_wait_data(buffer, &got), 0);
        EXPECT_EQ(buffer[0], 0x5A);
    }
}

TEST_F(reader_test, the_driver_is_told_how_much_of_a_frame_is_on_its_way) {
    // Once the length is read, the data and the checksum; afterwards nothing, on every exit.
    const std::vector<uint8_t> good = data_frame(1, {1, 2, 3});
    struct expect_case {
        const char* name;
        std::vector<uint8_t> frame;
        // The counts in the order the driver gets them: three data bytes plus two for the checksum
        // give 5, an empty frame gives 2, and a closing 0 follows even when the frame breaks off.
        // An oversized frame makes no call at all, not even the 0.
        std::vector<uint16_t> told;
    };
    const expect_case cases[] = {
        {"good", good, {5, 0}},
        {"empty", data_frame(1, {}), {2, 0}},
        {"checksum", data_frame_with(1, {1, 2, 3}, 3, 7), {5, 0}},
        {"cut_short", std::vector<uint8_t>(good.begin(), good.begin() + 15), {5, 0}},
        // No sender makes a longer frame: its bytes are let pass as they come.
        {"oversized", data_frame_with(1, {}, 600, 0), {}},
    };
    for (const expect_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.line.clear();
        fake.expected.clear();
        fake_send(c.frame);
        uint8_t buffer[512] = {};
        uint16_t length = 0;
        tty_wait_data(buffer, &length);
        std::vector<uint16_t> told;
        for (const auto& call : fake.expected) {
            EXPECT_EQ(call.handle, tty_handle);
            told.push_back(call.count);
        }
        EXPECT_EQ(told, c.told);
    }
}

// An abort byte alone where a kind byte is due is the handheld's: the run ends with status 1
// and a line saying so. One that the rest of a frame follows at once is a kind byte the line
// changed: a bad frame, whose rest passes, and the next frame is read whole.
TEST_F(reader_test, an_abort_byte_ends_the_run_alone_and_is_a_bad_frame_inside_one) {
    const std::vector<uint8_t> frame = data_frame(1, {1, 2, 3});
    for (uint8_t abort : {uint8_t{0xFE}, uint8_t{0xFA}}) {
        SCOPED_TRACE(static_cast<int>(abort));
        fake.line.clear();
        fake_send(joined({preamble_bytes(), {abort}}));
        uint8_t buffer[512];
        uint16_t length = 0;
        captured alone = capture([&] { tty_wait_data(buffer, &length); });
        EXPECT_EQ(alone.status, 1);
        EXPECT_EQ(alone.message, "the handheld stopped the transfer");
        EXPECT_EQ(alone.err, "");

        fake.line.clear();
        std::vector<uint8_t> damaged = frame;
        damaged[6] = abort;
        fake_send(damaged);
        fake_pause(1000);  // the handheld waits for an answer, then sends the frame again
        fake_send(frame);
        int16_t first = -2;
        int16_t second = -2;
        captured both = capture([&] {
            first = tty_wait_data(buffer, &length);
            second = tty_wait_data(buffer, &length);
        });
        EXPECT_EQ(both.status, -1) << both.message;
        EXPECT_EQ(first, -1);
        EXPECT_EQ(second, 0);
        EXPECT_EQ(length, 3);
        EXPECT_TRUE(fake_line_left().empty());
    }
}

}  // namespace
