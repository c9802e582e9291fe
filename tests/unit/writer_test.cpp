// The frame writer: the bytes of each frame, the order of writes and echo reads, the trace, and
// the command exchange.

#include <algorithm>
#include <functional>
#include <map>

#include "tests/fakes/fake_frames.h"
#include "tests/unit/unit_support.h"

namespace {

class writer_test : public link_test {
  protected:
    void SetUp() override {
        link_test::SetUp();
        open_driver();
    }
    void clear_records() {
        fake.wire.clear();
        fake.events.clear();
        fake.entry_calls.clear();
        fake.entry8_calls = 0;
    }
};

std::string token(const char* what, uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "%s %02X", what, byte);
    return text;
}

// Builds an event log: "W xx" and "R xx" entries, space separated.
class event_log {
  public:
    event_log& w(std::initializer_list<uint8_t> bytes) { return add("W", bytes); }
    event_log& w(const std::vector<uint8_t>& bytes) {
        for (uint8_t byte : bytes) {
            add("W", {byte});
        }
        return *this;
    }
    event_log& r(std::initializer_list<uint8_t> bytes) { return add("R", bytes); }
    event_log& r(const std::vector<uint8_t>& bytes) {
        for (uint8_t byte : bytes) {
            add("R", {byte});
        }
        return *this;
    }
    // Each byte written and its echo read at once.
    event_log& wr(const std::vector<uint8_t>& bytes) {
        for (uint8_t byte : bytes) {
            add("W", {byte});
            add("R", {byte});
        }
        return *this;
    }
    std::string text() const { return text_; }

  private:
    event_log& add(const char* what, std::initializer_list<uint8_t> bytes) {
        for (uint8_t byte : bytes) {
            if (!text_.empty()) {
                text_ += ' ';
            }
            text_ += token(what, byte);
        }
        return *this;
    }
    std::string text_;
};

const std::vector<uint8_t> enq_frame = {0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0x82, 0x05};
const std::vector<uint8_t> data_head = {0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0x81, 0x10};
const uint8_t data_bytes[3] = {0x01, 0x02, 0xFF};
const uint8_t end_mark = 0x1A;

struct frame_case {
    const char* name;
    std::function<void()> write;
    std::vector<uint8_t> wire;
};

TEST_F(writer_test, frames_are_the_same_bytes_in_every_mode) {
    const frame_case cases[] = {
        {"enq", [] { tty_write_command(ENQ); }, enq_frame},
        {"block_1_end_mark",
         [] { tty_write_data(1, &end_mark, 1); },
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0x81, 0x10, 0x01, 0x00, 0x01, 0x40, 0xFE, 0x01, 0x00,
          0x1A, 0x1A, 0x00}},
        {"block_ffff",
         [] { tty_write_data(0xFFFF, data_bytes, 0); },
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0x81, 0x10, 0xFF, 0xFF, 0x01, 0x40, 0xFE, 0x00, 0x00,
          0x00, 0x00}},
        {"checksum_0102",
         [] { tty_write_data(2, data_bytes, 3); },
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0x81, 0x10, 0x02, 0x00,
          0x01, 0x40, 0xFE, 0x03, 0x00, 0x01, 0x02, 0xFF, 0x02, 0x01}},
        {"no_data",
         [] { tty_write_data(1, data_bytes, 0); },
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0x81, 0x10, 0x01, 0x00, 0x01, 0x40, 0xFE, 0x00, 0x00,
          0x00, 0x00}},
    };
    for (const frame_case& c : cases) {
        for (int16_t echo : {int16_t{1}, int16_t{0}}) {
            for (int16_t slow : {int16_t{0}, int16_t{1}}) {
                for (int16_t level : {int16_t{0}, int16_t{1}, int16_t{2}}) {
                    SCOPED_TRACE(testing::Message() << c.name << " echo " << echo << " slow "
                                                    << slow << " level " << level);
                    clear_records();
                    echo_enabled = echo;
                    slow_mode = slow;
                    debug_level = level;
                    fake.echo = echo != 0;
                    capture(c.write);
                    EXPECT_EQ(fake.wire, c.wire);
                    // One echo consumed per byte written, and no read at all without the echo.
                    EXPECT_EQ(fake.entry8_calls, echo != 0 ? static_cast<int>(c.wire.size()) : 0);
                    EXPECT_TRUE(fake.echoes.empty());
                }
            }
        }
    }
}

// With the echo on, a frame goes out in one go and its echoes are read after its last byte;
// -s and a trace keep the turn of each byte (the data bytes then in one batch without -s).
TEST_F(writer_test, echoes_are_read_per_frame_per_byte_or_not_at_all) {
    const std::vector<uint8_t> fixed = {0x01, 0x40, 0xFE};
    const std::vector<uint8_t> frame = {0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0x81, 0x10, 0x02, 0x00,
                                        0x01, 0x40, 0xFE, 0x03, 0x00, 0x01, 0x02, 0xFF, 0x02, 0x01};
    const std::string per_byte_batch = event_log()
                                           .wr(data_head)
                                           .w({0x02, 0x00})
                                           .r({0x02, 0x00})
                                           .wr(fixed)
                                           .w({0x03, 0x00})
                                           .r({0x03, 0x00})
                                           .w({0x01, 0x02, 0xFF})
                                           .r({0x01, 0x02, 0xFF})
                                           .w({0x02, 0x01})
                                           .r({0x02, 0x01})
                                           .text();
    struct order_case {
        const char* name;
        int16_t echo;
        int16_t slow;
        int16_t level;
        std::string events;
    };
    const order_case cases[] = {
        {"whole_frame", 1, 0, 0, event_log().w(frame).r(frame).text()},
        {"traced", 1, 0, 1, per_byte_batch},
        {"traced_level_2", 1, 0, 2, per_byte_batch},
        {"slow", 1, 1, 0,
         event_log()
             .wr(data_head)
             .w({0x02, 0x00})
             .r({0x02, 0x00})
             .wr(fixed)
             .w({0x03, 0x00})
             .r({0x03, 0x00})
             .wr({0x01, 0x02, 0xFF})
             .w({0x02, 0x01})
             .r({0x02, 0x01})
             .text()},
        {"no_echo", 0, 0, 0, event_log().w(frame).text()},
        {"no_echo_slow", 0, 1, 0, event_log().w(frame).text()},
    };
    for (const order_case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_records();
        echo_enabled = c.echo;
        slow_mode = c.slow;
        debug_level = c.level;
        fake.echo = c.echo != 0;
        capture([] { tty_write_data(2, data_bytes, 3); });
        EXPECT_EQ(fake.events, c.events);
        EXPECT_EQ(fake.wire, frame);
    }
}

struct trace_case {
    const char* name;
    int16_t level;
    int16_t echo;
    int16_t slow;
    std::function<void()> write;
    std::string out;
};

TEST_F(writer_test, traces_pair_each_write_with_its_echo) {
    const std::string command_level1 =
        "W 00 R 00\nW 00 R 00\nW 00 R 00\nW 00 R 00\nW 00 R 00\nW 96 R 96\nW 82 R 82\nW 05 R 05\n";
    const std::string head_level1 =
        "W 00 R 00\nW 00 R 00\nW 00 R 00\nW 00 R 00\nW 00 R 00\nW 96 R 96\nW 81 R 81\nW 10 R 10\n"
        "W 07\nW 00\nR 07\nR 00\nW 01 R 01\nW 40 R 40\nW FE R FE\nW 03\nW 00\nR 03\nR 00\n";
    const trace_case cases[] = {
        {"char_echo", 1, 1, 0, [] { tty_write_char(0x41); }, "W 41 R 41\n"},
        {"char_no_echo_runs_on", 1, 0, 0,
         [] {
             tty_write_char(0x41);
             tty_write_char(0x1C3);
         },
         "W 41 W C3 "},
        {"without_echo", 1, 1, 0, [] { tty_write_char_without_echo(0x41); }, "W 41\n"},
        {"char_level2", 2, 1, 0, [] { tty_write_char(0x41); },
         "start tty_write_char\nW 41 start tty_read_char\nR 41\nend tty_read_char\n"
         "end tty_write_char\n"},
        {"without_echo_level2", 2, 1, 0, [] { tty_write_char_without_echo(0x41); },
         "start tty_write_char_without_echo\nW 41\nend tty_write_char_without_echo\n"},
        {"word_level1", 1, 1, 0, [] { tty_write_word(0x1234); }, "W 34\nW 12\nR 34\nR 12\n"},
        {"command_level1", 1, 1, 0, [] { tty_write_command(ENQ); }, command_level1},
        {"data_batch_level1", 1, 1, 0, [] { tty_write_data(7, data_bytes, 3); },
         head_level1 + "W 01\nW 02\nW FF\nR 01\nR 02\nR FF\nW 02\nW 01\nR 02\nR 01\n"},
        {"data_slow_level1", 1, 1, 1, [] { tty_write_data(7, data_bytes, 3); },
         head_level1 + "W 01 R 01\nW 02 R 02\nW FF R FF\nW 02\nW 01\nR 02\nR 01\n"},
        {"nothing_at_level_0", 0, 1, 0, [] { tty_write_data(7, data_bytes, 3); }, ""},
    };
    for (const trace_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.echoes.clear();  // write_char_without_echo leaves its echo unread
        debug_level = c.level;
        echo_enabled = c.echo;
        slow_mode = c.slow;
        fake.echo = c.echo != 0;
        captured run = capture(c.write);
        EXPECT_EQ(run.out, c.out);
    }
}

TEST_F(writer_test, command_and_data_frames_trace_their_start_and_end_at_level_2) {
    debug_level = 2;
    captured command = capture([] { tty_write_command(ACK); });
    EXPECT_TRUE(command.out.starts_with("start tty_write_command\nstart tty_write_char\n"));
    EXPECT_TRUE(command.out.ends_with("end tty_write_char\nend tty_write_command\n"));
    captured data = capture([] { tty_write_data(1, data_bytes, 1); });
    EXPECT_TRUE(data.out.starts_with("start tty_write_data\nstart tty_write_char\n"));
    EXPECT_TRUE(data.out.ends_with("end tty_read_char\nend tty_write_data\n"));
}

TEST_F(writer_test, a_refused_byte_is_offered_again_until_taken) {
    fake.refuse_puts = 3;
    tty_write_char(0x41);
    ASSERT_EQ(fake.entry_calls.size(), 4u);
    for (const fake_entry_call& call : fake.entry_calls) {
        EXPECT_EQ(call.entry, 9);
        EXPECT_EQ(call.words, std::vector<uint16_t>{0x41});
    }
    EXPECT_EQ(fake.events, "W 41 R 41");

    clear_records();
    fake.refuse_puts = 2;
    tty_write_command(ENQ);
    EXPECT_EQ(fake.wire, enq_frame);
    EXPECT_EQ(fake.entry_calls.size(), 10u);
}

TEST_F(writer_test, wait_command_sends_again_after_a_time_out) {
    fake_pause(5000);
    fake_send(command_frame(SYN));
    EXPECT_EQ(tty_wait_command(ENQ, SYN, -1), 1);
    EXPECT_EQ(fake.wire, joined({enq_frame, enq_frame}));
    EXPECT_GE(fake.clock_ms - 1'000'000, 3000);
}

TEST_F(writer_test, wait_command_gets_its_answer_from_a_peer_that_ignores_the_first_enq) {
    int announcements = 0;
    fake.peer = [&](const fake_event& event) {
        if (event.kind != fake_event_kind::written || fake.wire.size() % 8 != 0 ||
            !std::equal(enq_frame.begin(), enq_frame.end(), fake.wire.end() - 8)) {
            return;
        }
        if (++announcements == 2) {
            fake_send(command_frame(SYN));
        }
    };
    EXPECT_EQ(tty_wait_command(ENQ, SYN, -1), 1);
    EXPECT_EQ(announcements, 2);
    EXPECT_EQ(fake.wire, joined({enq_frame, enq_frame}));
    EXPECT_GE(fake.clock_ms - 1'000'000, 2000);
}

TEST_F(writer_test, wait_command_passes_over_a_data_frame_after_two_bytes) {
    // The rest of the frame is let pass before the command would go out again, and an answer
    // that follows it meanwhile is taken; after a pause the command goes out again.
    const std::vector<uint8_t> frame = data_frame(1, {0x1A});
    const std::vector<uint8_t> rest(frame.begin() + 8, frame.end());
    for (bool pause : {false, true}) {
        SCOPED_TRACE(pause);
        fake.line.clear();
        clear_records();
        fake_send(frame);
        if (pause) {
            fake_pause(1000);
        }
        fake_send(command_frame(SYN));
        EXPECT_EQ(tty_wait_command(ENQ, SYN, -1), 1);
        event_log expected;
        expected.w(enq_frame).r(enq_frame);
        expected.r({0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0x81, 0x10}).r(rest);
        if (pause) {
            expected.w(enq_frame).r(enq_frame);
        }
        EXPECT_EQ(fake.events, expected.r(command_frame(SYN)).text());
        EXPECT_TRUE(fake_line_left().empty());
    }
}

TEST_F(writer_test, wait_command_sends_again_after_a_code_not_awaited) {
    fake_send(command_frame(NAK));
    fake_pause(1000);
    fake_send(command_frame(SYN));
    EXPECT_EQ(tty_wait_command(ENQ, SYN, -1), 1);
    EXPECT_EQ(fake.wire, joined({enq_frame, enq_frame}));
}

struct noisy_case {
    const char* name;
    bool line_ahead;                          // the handheld's bytes come before the echoes
    std::map<std::size_t, uint8_t> replaced;  // echoes corrupted on the line
    std::vector<std::vector<uint8_t>> line;   // what the handheld sends; {} is a silent second
    int announcements;
    std::size_t syn_at_write = 0;  // > 0: a SYN comes as this byte is written, the line cleared
};

// The command exchange on a line that is not clean: it ends with the answer after as few
// announcements as the answer allows, and a data frame written next finds its own echoes; the
// same whether the command goes out in one go or byte by byte (traced).
TEST_F(writer_test, wait_command_keeps_in_step_on_a_noisy_line) {
    const std::vector<uint8_t> noise = {0x41, 0x00, 0x96, 0x82, 0x05, 0x13, 0x00, 0x00, 0x7F, 0x96,
                                        0x82, 0x21, 0x05, 0x00, 0xEE, 0x10, 0x00, 0x96, 0x3C, 0x05};
    const std::vector<uint8_t> syn = command_frame(SYN);
    const std::vector<uint8_t> syn_cut(syn.begin(), syn.begin() + 7);
    const noisy_case cases[] = {
        {"noise_waiting_before_the_command", true, {}, {noise, {}, syn}, 1},
        {"answer_crossing_the_resend", true, {}, {{}, {}, {}, {}}, 2, 9},
        {"syn_cut_short_then_whole", false, {}, {syn_cut, syn}, 1},
        {"stray_data_frame_instead_of_syn", false, {}, {data_frame(1, {1, 2, 3}), syn}, 1},
        {"code_echo_corrupted", false, {{7, 0x55}}, {syn}, 1},
        {"preamble_echo_corrupted", false, {{2, 0x55}}, {{}, syn}, 1},
        {"kind_echo_corrupted_into_a_zero", false, {{6, 0x00}}, {{}, syn}, 1},
    };
    for (const noisy_case& c : cases) {
        for (int16_t level : {int16_t{0}, int16_t{1}}) {
            SCOPED_TRACE(testing::Message() << c.name << " level " << level);
            debug_level = level;
            fake.line.clear();
            fake.echoes.clear();
            clear_records();
            fake.line_ahead = c.line_ahead;
            fake.echo_replaced = c.replaced;
            fake.peer = [&](const fake_event& event) {
                if (event.kind == fake_event_kind::written && fake.wire.size() == c.syn_at_write) {
                    fake.line.clear();
                    fake_send(syn);
                }
            };
            for (const std::vector<uint8_t>& part : c.line) {
                if (part.empty()) {
                    fake_pause(1000);
                } else {
                    fake_send(part);
                }
            }
            int16_t result = -1;
            capture([&] { result = tty_wait_command(ENQ, SYN, -1); });
            EXPECT_EQ(result, 1);
            std::vector<uint8_t> announced;
            for (int i = 0; i < c.announcements; i++) {
                announced.insert(announced.end(), enq_frame.begin(), enq_frame.end());
            }
            EXPECT_EQ(fake.wire, announced);
            fake.peer = nullptr;
            fake.echo_replaced.clear();
            fake.wire.clear();
            capture([] { tty_write_data(1, std::vector<uint8_t>{0x1A}.data(), 1); });
            EXPECT_EQ(fake.wire, data_frame(1, {0x1A}));
            EXPECT_TRUE(fake.echoes.empty()) << fake.events;
            EXPECT_TRUE(fake_line_left().empty());
        }
    }
}

// A line that carries a frame's bytes one by one: the handheld's SYN crosses the second ENQ
// after any number of its echoes, or ahead of them all. The echoes of that ENQ and of the data
// frame after it are then read as echoes, and the handheld's next answers as its own: never
// the tool's own ENQ echo as the handheld's ENQ.
TEST_F(writer_test, an_answer_crossing_the_resend_anywhere_leaves_the_echoes_in_step) {
    const std::vector<uint8_t> block = {0x01, 0x02, 0x03};
    const std::size_t data_end = 2 * enq_frame.size() + data_frame(1, block).size();
    for (int16_t slow : {int16_t{0}, int16_t{1}}) {
        for (std::size_t echoes_first = 0; echoes_first <= enq_frame.size(); echoes_first++) {
            SCOPED_TRACE(testing::Message()
                         << "slow " << slow << ", " << echoes_first << " echoes before the SYN");
            slow_mode = slow;
            fake.line.clear();
            clear_records();
            tty_reset_line();
            fake.echo = false;  // the peer echoes, so that the SYN can come between the echoes
            fake.peer = [&](const fake_event& event) {
                if (event.kind != fake_event_kind::written) {
                    return;
                }
                std::size_t at = fake.wire.size();  // bytes written so far, this one included
                std::size_t crossing = enq_frame.size() + echoes_first;
                if (echoes_first == 0 && at == enq_frame.size() + 1) {
                    fake_send(command_frame(SYN));
                }
                fake_send({event.byte});
                if (echoes_first > 0 && at == crossing) {
                    fake_send(command_frame(SYN));
                }
                if (at == data_end) {
                    fake_send(joined({command_frame(ACK), command_frame(ENQ)}));
                }
            };
            int16_t announced = -1;
            int16_t answer = -1;
            int16_t verdict_asked = -1;
            captured run = capture([&] {
                announced = tty_wait_command(ENQ, SYN, -1);
                tty_write_data(1, block.data(), static_cast<uint16_t>(block.size()));
                answer = tty_wait_answer(ACK, NAK, ENQ);
                verdict_asked = tty_wait_command(-1, ENQ, -1);
            });
            fake.peer = nullptr;
            EXPECT_EQ(run.status, -1) << run.message;
            EXPECT_EQ(announced, 1);
            EXPECT_EQ(answer, 1);  // the ACK, not an ENQ made of the resend's own echo
            EXPECT_EQ(verdict_asked, 1);
            EXPECT_EQ(fake.wire, joined({enq_frame, enq_frame, data_frame(1, block)}));
            EXPECT_TRUE(fake_line_left().empty());
        }
    }
}

TEST_F(writer_test, a_silent_line_is_waited_on_for_an_echo) {
    // A forgotten -ne: no echo ever comes, and nothing else either.
    fake.echo = false;
    fake.silence_limit_ms = 600'000;
    captured run = capture([] { tty_write_char(0x00); });
    EXPECT_EQ(run.status, 98);  // the fake's end for a silence too long, not a return
    EXPECT_EQ(fake.wire, std::vector<uint8_t>{0x00});
}

struct answer_case {
    const char* name;
    int16_t yes;
    int16_t no;
    std::vector<uint8_t> codes;  // command frames that arrive, a 0 standing for a silent pause
    int16_t result;
    const char* end_line;
    int passes;
};

TEST_F(writer_test, wait_command_tests_yes_before_no_and_sends_nothing_for_minus_1) {
    const answer_case cases[] = {
        {"ack", ACK, NAK, {ACK}, 1, "end tty_wait_command 1\n", 1},
        {"nak", ACK, NAK, {NAK}, 0, "end tty_wait_command 2\n", 1},
        {"equal_codes", ACK, ACK, {ACK}, 1, "end tty_wait_command 1\n", 1},
        {"others_passed_over", ENQ, -1, {NAK, CAN, ENQ}, 1, "end tty_wait_command 1\n", 3},
        {"minus_1_never_matches_ff", SYN, -1, {0xFF, SYN}, 1, "end tty_wait_command 1\n", 2},
        {"after_a_silence", ACK, NAK, {0, NAK}, 0, "end tty_wait_command 2\n", 2},
    };
    debug_level = 2;
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_records();
        fake.line.clear();
        for (uint8_t code : c.codes) {
            if (code == 0) {
                fake_pause(4000);
            } else {
                fake_send(command_frame(code));
            }
        }
        int16_t result = -1;
        captured run = capture([&] { result = tty_wait_command(-1, c.yes, c.no); });
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(fake.wire.empty());
        EXPECT_TRUE(
            run.out.starts_with("start tty_wait_command\nloop tty_wait_command\nstart tty_sync\n"));
        EXPECT_TRUE(run.out.ends_with(c.end_line)) << run.out;
        int passes = 0;
        for (std::size_t at = run.out.find("loop tty_wait_command\n"); at != std::string::npos;
             at = run.out.find("loop tty_wait_command\n", at + 1)) {
            passes++;
        }
        EXPECT_EQ(passes, c.passes);
    }
}

TEST_F(writer_test, wait_answer_also_takes_the_announcement_that_follows_a_lost_answer) {
    struct also_case {
        uint8_t code;
        int16_t result;
        const char* end_line;
    };
    debug_level = 2;
    for (const also_case& c : {also_case{ACK, 1, "end tty_wait_command 1\n"},
                               also_case{NAK, 0, "end tty_wait_command 2\n"},
                               also_case{ENQ, 2, "end tty_wait_command 3\n"}}) {
        SCOPED_TRACE(static_cast<int>(c.code));
        clear_records();
        fake.line.clear();
        fake_send(command_frame(SYN));  // not awaited: passed over
        fake_send(command_frame(c.code));
        int16_t result = -1;
        captured run = capture([&] { result = tty_wait_answer(ACK, NAK, ENQ); });
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(run.out.ends_with(c.end_line)) << run.out;
        EXPECT_TRUE(fake.wire.empty());
    }
}

// In the command exchange too: an abort byte alone ends the run with its line; one followed at
// once by the rest of a frame is a damaged frame, and the command goes out again.
TEST_F(writer_test, an_abort_byte_ends_the_exchange_alone_and_is_a_bad_frame_inside_one) {
    for (uint8_t abort : {uint8_t{0xFA}, uint8_t{0xFE}}) {
        SCOPED_TRACE(static_cast<int>(abort));
        fake.line.clear();
        fake.wire.clear();
        fake_send(joined({preamble_bytes(), {abort}}));
        captured alone = capture([] { tty_wait_command(ENQ, SYN, -1); });
        EXPECT_EQ(alone.status, 1);
        EXPECT_EQ(alone.message, "the handheld stopped the transfer");
        EXPECT_EQ(alone.err, "");

        fake.line.clear();
        fake.wire.clear();
        std::vector<uint8_t> damaged = command_frame(SYN);
        damaged[6] = abort;
        fake_send(damaged);
        fake_pause(1000);  // then the answer to the ENQ sent again
        fake_send(command_frame(SYN));
        int16_t result = -1;
        captured run = capture([&] { result = tty_wait_command(ENQ, SYN, -1); });
        EXPECT_EQ(run.status, -1) << run.message;
        EXPECT_EQ(result, 1);
        EXPECT_EQ(fake.wire, joined({command_frame(ENQ), command_frame(ENQ)}));
    }
}

// The echo of our own kind byte, changed on the line into an abort byte, is no abort: the
// answer after it is taken, in every echo mode.
TEST_F(writer_test, our_kind_byte_echoed_as_an_abort_byte_is_no_abort) {
    // In one go, and byte by byte (a trace).
    for (int16_t level : {int16_t{0}, int16_t{1}}) {
        for (uint8_t abort : {uint8_t{0xFA}, uint8_t{0xFE}}) {
            SCOPED_TRACE(std::to_string(level) + " " + std::to_string(abort));
            fake_reset();
            open_driver();
            debug_level = level;
            fake.echo_replaced[6] = abort;  // the ENQ's kind byte
            // The handheld answers once the whole ENQ is on the line.
            fake.peer = [](const fake_event& event) {
                if (event.kind == fake_event_kind::written && fake.wire.size() == 8) {
                    fake_send(command_frame(SYN));
                }
            };
            int16_t result = -1;
            captured run = capture([&] { result = tty_wait_command(ENQ, SYN, -1); });
            EXPECT_EQ(run.status, -1) << run.message;
            EXPECT_EQ(result, 1);
            EXPECT_EQ(fake.wire, command_frame(ENQ)) << fake.events.substr(0, 600);
            fake.peer = nullptr;
        }
    }
    debug_level = 0;
}

// The ways a frame's echoes are read: in one go (the default), or byte by byte (a trace, -s).
struct echo_mode {
    const char* name;
    int16_t level;
    int16_t slow;
};

const echo_mode echo_modes[] = {{"whole_frame", 0, 0}, {"traced", 1, 0}, {"slow", 0, 1}};

void set_mode(const echo_mode& mode) {
    debug_level = mode.level;
    slow_mode = mode.slow;
}

// The number of times the event log turns from writing to reading: each is a wait for the line.
int turns(const std::string& events) {
    int count = 0;
    for (std::size_t at = events.find("W "); at != std::string::npos;) {
        std::size_t read = events.find("R ", at);
        if (read == std::string::npos) {
            break;
        }
        count++;
        at = events.find("W ", read);
    }
    return count;
}

int count_of(const std::string& text, const std::string& what) {
    int count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        count++;
    }
    return count;
}

const std::vector<uint8_t> block_data = [] {
    std::vector<uint8_t> data(512);
    for (std::size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return data;
}();

// How many times the writer waits for the line per frame: once in one go, once for each byte
// (a word, the batch of data bytes) otherwise. A restore block is four frames: its ENQ, its data
// frame, the SYN and the ACK to the verdict.
TEST_F(writer_test, a_frame_in_one_go_costs_one_turn) {
    struct turn_case {
        const char* mode;
        int command;
        int data;
    };
    const turn_case cases[] = {{"whole_frame", 1, 1}, {"traced", 8, 15}, {"slow", 8, 14 + 512}};
    for (const turn_case& c : cases) {
        SCOPED_TRACE(c.mode);
        for (const echo_mode& mode : echo_modes) {
            if (std::string(mode.name) == c.mode) {
                set_mode(mode);
            }
        }
        clear_records();
        capture([] { tty_write_command(ENQ); });
        EXPECT_EQ(turns(fake.events), c.command);
        clear_records();
        capture([] { tty_write_data(1, block_data.data(), 512); });
        EXPECT_EQ(turns(fake.events), c.data);
        clear_records();
        capture([] {
            tty_write_command(ENQ);
            tty_write_data(1, block_data.data(), 512);
            tty_write_command(SYN);
            tty_write_command(ACK);
        });
        EXPECT_EQ(turns(fake.events), 3 * c.command + c.data);
    }
}

struct loss_case {
    const char* name;
    std::size_t lost;  // the byte of the frame whose echo does not come
};

// On a line that has echoed, an echo that does not come is not waited for: the writer goes on
// once the line falls quiet, and the answer that follows the frame is read as it comes.
TEST_F(writer_test, an_echo_lost_on_a_line_that_has_echoed_is_not_waited_for) {
    const std::vector<uint8_t> data = {0x31, 0x32, 0x33};
    const std::vector<uint8_t> data_wire = data_frame(4, data);
    const loss_case command_cases[] = {{"first", 0}, {"zero", 3}, {"kind", 6}, {"code", 7}};
    const loss_case data_cases[] = {{"first", 0}, {"block", 8}, {"data", 16}, {"checksum", 19}};
    for (const echo_mode& mode : echo_modes) {
        for (const loss_case& c : command_cases) {
            SCOPED_TRACE(testing::Message() << mode.name << " command " << c.name);
            clear_records();
            fake.line.clear();
            set_mode(mode);
            tty_echo.heard = true;
            fake.echo_lost = {c.lost};
            fake.peer = [](const fake_event& event) {
                if (event.kind == fake_event_kind::written && fake.wire.size() == 8) {
                    fake_send(command_frame(SYN));
                }
            };
            int64_t start = fake.clock_ms;
            int16_t result = -1;
            captured run = capture([&] { result = tty_wait_command(ENQ, SYN, -1); });
            EXPECT_EQ(run.status, -1) << run.message;
            EXPECT_EQ(result, 1);
            EXPECT_EQ(fake.wire, enq_frame);  // answered without announcing again
            EXPECT_LT(fake.clock_ms - start, 2000);
            EXPECT_TRUE(fake_line_left().empty());
            EXPECT_EQ(run.err, "");
        }
        for (const loss_case& c : data_cases) {
            SCOPED_TRACE(testing::Message() << mode.name << " data " << c.name);
            clear_records();
            fake.line.clear();
            set_mode(mode);
            tty_echo.heard = true;
            fake.echo_lost = {c.lost};
            fake.peer = [&](const fake_event& event) {
                if (event.kind == fake_event_kind::written &&
                    fake.wire.size() == data_wire.size()) {
                    fake_send(command_frame(ACK));
                }
            };
            int16_t result = -1;
            captured run = capture([&] {
                tty_write_data(4, data.data(), 3);
                result = tty_wait_command(-1, ACK, NAK);
            });
            EXPECT_EQ(run.status, -1) << run.message;
            EXPECT_EQ(result, 1);
            EXPECT_EQ(fake.wire, data_wire);
            EXPECT_TRUE(fake_line_left().empty());
        }
    }
}

// A line that has never echoed is waited on, as for a cable without -ne that the user forgot;
// the user is told once, after the receive time-out, and not again while the wait goes on.
TEST_F(writer_test, a_line_that_never_echoed_is_waited_on_and_named_once) {
    for (const echo_mode& mode : echo_modes) {
        SCOPED_TRACE(mode.name);
        fake_reset();
        open_driver();
        set_mode(mode);
        fake.echo = false;
        fake.silence_limit_ms = 20'000;  // several receive time-outs, then the fake ends the run
        captured run = capture([] { tty_write_command(ENQ); });
        EXPECT_EQ(run.status, 98);  // the fake's end for a silence too long, not a return
        EXPECT_EQ(run.err, "tool: no echo from IR yet; a cable without echo needs -ne\n");
        // In one go the whole frame is out; byte by byte only the first byte waits.
        EXPECT_EQ(fake.wire.size(), mode.level == 0 && mode.slow == 0 ? 8u : 1u);
        captured again = capture([] { tty_write_char(0x00); });
        EXPECT_EQ(again.status, 98);
        EXPECT_EQ(again.err, "");
    }
}

// The handheld's bytes that come among the echoes are not echoes: they reach the frame reader,
// in their order, and each received byte has one "R" trace line, read by whichever routine.
TEST_F(writer_test, the_handhelds_bytes_among_the_echoes_reach_the_reader) {
    for (const echo_mode& mode : echo_modes) {
        SCOPED_TRACE(mode.name);
        // A byte already waiting ahead of the frame's echoes.
        clear_records();
        fake.line.clear();
        set_mode(mode);
        fake.line_ahead = true;
        fake_send({0x41});
        uint8_t byte = 0;
        captured ahead = capture([&] {
            tty_write_command(ACK);
            fake_send(command_frame(ENQ));
            tty_read_char(&byte);
        });
        EXPECT_EQ(ahead.status, -1) << ahead.message;
        EXPECT_EQ(byte, 0x41);
        EXPECT_TRUE(fake.echoes.empty()) << fake.events;
        int16_t result = -1;
        captured then = capture([&] { result = tty_wait_command(-1, ENQ, -1); });
        EXPECT_EQ(result, 1);
        EXPECT_TRUE(fake_line_left().empty());
        fake.line_ahead = false;
        if (mode.level > 0) {
            EXPECT_EQ(count_of(ahead.out + then.out, "R "), count_of(fake.events, "R "));
        }
    }
}

// A fatal end inside tty_wait_command leaves its answer watch behind; the reset before the next
// open forgets it. Left, it would take an echo changed into the awaited SYN for the answer and
// drop it, where the writer holds the byte for the reader.
TEST_F(writer_test, the_link_reset_forgets_an_exchange_cut_short) {
    fake.key_after_checks = fake.key_checks + 3;  // while the ENQ goes out
    EXPECT_EQ(exit_status_of([] { tty_wait_command(ENQ, SYN, -1); }), 1);
    fake_reset();
    tty_reset_link();
    open_driver();
    fake.echo_replaced[7] = SYN;  // the echo of ACK's code
    uint8_t byte = 0;
    captured run = capture([&] {
        tty_write_command(ACK);
        fake_send({0x41});
        tty_read_char(&byte);
    });
    EXPECT_EQ(run.status, -1) << run.message;
    EXPECT_EQ(byte, SYN);
}

struct corrupt_case {
    const char* name;
    std::size_t changed;  // the byte of the frame whose echo comes back as 0x55
};

// An echo changed on the line right before the handheld speaks: the handheld's frame that
// follows is read whole. Changed elsewhere in the frame, the echoes that follow keep their place.
TEST_F(writer_test, a_changed_echo_does_not_cost_the_frame_that_follows) {
    const std::vector<uint8_t> data = {0x00, 0x16, 0x55, 0xA0};
    const std::vector<uint8_t> answer = data_frame(2, data);
    const corrupt_case syn_cases[] = {{"code", 7}, {"kind", 6}, {"zero", 2}, {"first", 0}};
    for (const echo_mode& mode : echo_modes) {
        for (const corrupt_case& c : syn_cases) {
            SCOPED_TRACE(testing::Message() << mode.name << " SYN " << c.name);
            clear_records();
            fake.line.clear();
            set_mode(mode);
            tty_echo.heard = true;
            fake.echo_replaced = {{c.changed, 0x55}};
            fake.peer = [&](const fake_event& event) {
                if (event.kind == fake_event_kind::written && fake.wire.size() == 8) {
                    fake_send(answer);
                }
            };
            uint8_t buffer[512] = {};
            uint16_t length = 0;
            int16_t result = 1;
            captured run = capture([&] {
                tty_write_command(SYN);
                result = tty_wait_data(buffer, &length);
            });
            EXPECT_EQ(run.status, -1) << run.message;
            EXPECT_EQ(result, 0) << fake.events;
            EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), data);
            EXPECT_TRUE(fake_line_left().empty());
            if (mode.level > 0) {
                EXPECT_EQ(count_of(run.out, "R "), count_of(fake.events, "R "));
            }
        }
        // The checksum's last echo changed, then the handheld's ACK.
        SCOPED_TRACE(testing::Message() << mode.name << " checksum");
        clear_records();
        fake.line.clear();
        const std::vector<uint8_t> block = data_frame(3, data);
        fake.echo_replaced = {{block.size() - 1, 0x55}};
        fake.peer = [&](const fake_event& event) {
            if (event.kind == fake_event_kind::written && fake.wire.size() == block.size()) {
                fake_send(command_frame(ACK));
            }
        };
        int16_t result = -1;
        captured run = capture([&] {
            tty_write_data(3, data.data(), 4);
            result = tty_wait_command(-1, ACK, NAK);
        });
        EXPECT_EQ(run.status, -1) << run.message;
        EXPECT_EQ(result, 1);
        EXPECT_TRUE(fake_line_left().empty());
    }
}

// On the auxiliary device, whose input waits inside DOS, each byte that comes is taken as the
// echo due, with no look further ahead (no quiet line could end it): a byte ahead of the echoes
// shifts them by one, in every mode, and the last echo is left for the reader.
TEST_F(writer_test, on_the_auxiliary_device_each_byte_is_taken_as_its_echo) {
    for (const echo_mode& mode : echo_modes) {
        SCOPED_TRACE(mode.name);
        clear_records();
        fake.aux_out.clear();
        fake.aux_in = {0x55};
        set_mode(mode);
        tty_handle = -1;
        captured run = capture([] { tty_write_command(ENQ); });
        EXPECT_EQ(run.status, -1) << run.message;
        EXPECT_EQ(fake.aux_out, enq_frame);
        EXPECT_EQ(fake.aux_in, std::deque<uint8_t>{0x05});
        EXPECT_EQ(fake.entry8_calls, 0);
    }
}

}  // namespace
