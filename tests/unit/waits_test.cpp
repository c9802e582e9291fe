// What the tools say while they wait for the handheld, and how a wait ends: the silence bound
// after the handheld's first frame, the line before it, the status line's wait, the no-echo line
// in every echo mode, lightload's note on echoes gone wrong, backup's and restore's closing line.

#include "toolkit/waits.h"
#include "shared/header_blocks.h"
#include "tests/fakes/fake_frames.h"
#include "tests/unit/unit_support.h"
#include "toolkit/progress.h"
#include "tools/backup/backup.h"
#include "tools/lightload/lightload.h"
#include "tools/lightsave/lightsave.h"
#include "tools/optionload/optionload.h"
#include "tools/optionsave/optionsave.h"

namespace {

using bytes = std::vector<uint8_t>;

const bytes E = command_frame(ENQ), S = command_frame(SYN);
const bytes bfh(bfh_block, bfh_block + bfh_length);

class waits_test : public link_test {
  protected:
    void SetUp() override {
        link_test::SetUp();
        restart();
    }
    void TearDown() override {
        if (file != nullptr) {
            std::fclose(file);
        }
        link_test::TearDown();
    }
    void restart() {
        capture([] { progress_break(); });  // a meter a case before left unfinished
        fake_reset();
        open_driver();
        wait_start(nullptr);
        check_header_reset();
        backup_start();
        if (file != nullptr) {
            std::fclose(file);
        }
        file = std::tmpfile();
        ASSERT_NE(file, nullptr);
    }
    // A sending tool's file.
    void give(const bytes& data) {
        std::fwrite(data.data(), 1, data.size(), file);
        std::rewind(file);
    }
    std::FILE* file = nullptr;
};

struct silence_case {
    const char* name;
    bytes handheld;  // all it says, then silence
    bool sending;    // the tool reads the file given
    void (*transfer)(std::FILE*);
    std::string message;
};

// After the handheld's first frame, silence ends the run at 60 s (not before, and not an hour
// later, the fake's own bound), with a message naming the block the transfer was at. Backup's
// verdict met by silence is no refusal: the silence, not "refused 20 times", ends it.
TEST_F(waits_test, a_silence_after_the_first_frame_ends_the_run_naming_the_last_block) {
    const std::string stopped = "; it has stopped, or is out of reach";
    const silence_case cases[] = {
        {"lightsave", data_frame(1, {1, 2}), false, receive,
         "the handheld has said nothing for 60 s since block 1" + stopped},
        {"optionsave", joined({E, data_frame(1, {1, 2})}), false, receive_option_file,
         "the handheld has said nothing for 60 s since block 1" + stopped},
        {"backup_awaiting_the_data_frame", E, false, receive_backup,
         "the handheld has said nothing for 60 s since its first frame" + stopped},
        {"backup_awaiting_the_answer_to_its_verdict", joined({E, data_frame(1, bfh), S}), false,
         receive_backup, "the handheld has said nothing for 60 s since its first frame" + stopped},
        {"optionload_awaiting_the_last_ack", S, true, send_option_file,
         "the handheld has said nothing for 60 s since the last block went; it may have the "
         "whole file"},
    };
    for (const silence_case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        if (c.sending) {
            give({'a', 'b', 0x1A});
        }
        fake_send(c.handheld);
        int64_t start = fake.clock_ms;
        captured r = capture([&] { c.transfer(file); });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.message, c.message);
        EXPECT_GE(fake.clock_ms - start, 59'000);
        EXPECT_LE(fake.clock_ms - start, 64'000);
    }
}

// Before the handheld's first frame the user may take as long as needed to start it: no bound.
// On a terminal, once the receive time-out has passed, one line says what to do on the
// handheld; a file or a pipe gets nothing.
TEST_F(waits_test, before_the_first_frame_a_terminal_is_told_once_what_to_do) {
    for (bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        restart();
        fake.error_terminal = terminal;
        fake.silence_limit_ms = 600'000;  // ten minutes, then the fake ends the run (98)
        captured r = capture([&] { receive_backup(file); });
        EXPECT_EQ(r.status, 98) << r.message;
        EXPECT_EQ(r.err, terminal ? "tool: waiting for the handheld: start the backup on it; a key "
                                    "or Ctrl-C ends the wait\n"
                                  : "");
    }
}

// On a terminal the status line shows how long the tool has waited, and the next block line
// brings back the share and the time left.
TEST_F(waits_test, the_status_line_shows_the_wait) {
    fake.error_terminal = true;
    progress_status_start(769);
    captured r = capture([] {
        progress_block_line(0, 1);
        wait_heard();
        fake.clock_ms += 12'000;
        wait_silence();
        progress_block_line(2, 2);
        progress_status_end();
    });
    EXPECT_EQ(r.status, -1) << r.message;
    std::size_t wait_at = r.err.find("waiting for the handheld  12 s");
    ASSERT_NE(wait_at, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("block no 0002\n", wait_at), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("of 769 blocks", wait_at), std::string::npos) << r.err;

    fake.error_terminal = false;  // a pipe: nothing of it
    progress_status_start(769);
    captured piped = capture([] {
        wait_heard();
        fake.clock_ms += 12'000;
        wait_silence();
    });
    EXPECT_EQ(piped.err, "");
}

struct echo_mode_case {
    const char* name;
    int16_t slow;
    int16_t trace;
};

// A link without echo whose handheld answers (a forgotten -ne): in every mode the tool says so
// once, the receive time-out after its first byte, however the answer mixes with what it waits
// for; a key ends it with its line. A link that echoes says nothing.
TEST_F(waits_test, a_link_without_echo_is_named_once_in_every_mode) {
    const echo_mode_case modes[] = {{"frames_in_one_go", 0, 0}, {"slow", 1, 0}, {"trace", 0, 1}};
    for (const echo_mode_case& m : modes) {
        for (bool echo : {false, true}) {
            SCOPED_TRACE(std::string(m.name) + (echo ? " echo" : " no echo"));
            restart();
            slow_mode = m.slow;
            debug_level = m.trace;
            fake.echo = echo;
            // The handheld answers each whole ENQ with SYN, but not in a way the tool awaits
            // when it echoes (a code it does not wait for), so that the wait goes on.
            fake.peer = [echo](const fake_event& event) {
                if (event.kind == fake_event_kind::written && fake.wire.size() % 8 == 0) {
                    fake_send(command_frame(echo ? CAN : SYN));
                }
            };
            fake.key_at_ms = fake.clock_ms + 10'000;
            captured r = capture([] { tty_wait_command(ENQ, ACK, -1); });
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.message, "a key press ended the transfer");
            EXPECT_EQ(r.err,
                      echo ? "" : "tool: no echo from IR yet; a cable without echo needs -ne\n");
        }
    }
    debug_level = 0;
    slow_mode = 0;
}

struct note_case {
    const char* name;
    std::size_t changed_at;  // the written byte whose echo comes back changed; or
    std::size_t lost_at;     // the one whose echo never comes (SIZE_MAX: none)
    int count;
};

// lightload hears no answers: echoes that came back changed or not at all are its only sign that
// the handheld may lack some of the file, and it says so at the end; status 0 either way.
TEST_F(waits_test, lightload_says_when_echoes_came_back_changed_or_not_at_all) {
    const note_case cases[] = {
        {"clean", SIZE_MAX, SIZE_MAX, 0},
        {"changed", 20, SIZE_MAX, 1},
        {"lost", SIZE_MAX, 20, 1},
    };
    int16_t wait = block_wait_seconds;
    block_wait_seconds = 0;
    for (const note_case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        give(bytes(100, 'x'));
        if (c.changed_at != SIZE_MAX) {
            fake.echo_replaced[c.changed_at] = 0x55;
        }
        if (c.lost_at != SIZE_MAX) {
            fake.echo_lost.insert(c.lost_at);
        }
        captured r = capture([&] { send_light_file(file); });
        EXPECT_EQ(r.status, -1) << r.message;
        std::string note = c.count == 0 ? ""
                                        : "tool: 1 echo came back changed or not at all: the line "
                                          "may have damaged frames, and the handheld may not have "
                                          "the whole file; send it again to be sure\n";
        EXPECT_TRUE(r.err.ends_with("\n" + note)) << r.err;
    }
    block_wait_seconds = wait;
}

// A good backup or restore on a terminal closes with one line; a pipe keeps its lines as they
// were.
TEST_F(waits_test, a_good_run_on_a_terminal_closes_with_blocks_bytes_and_time) {
    for (bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        fake.error_terminal = terminal;
        progress_status_start(769);
        captured r = capture([] {
            fake.clock_ms += 65'000;
            progress_status_done(769, 393216);
        });
        EXPECT_EQ(r.err, terminal ? "tool: 769 blocks, 393216 bytes in 1:05\n" : "");
    }
}

}  // namespace
