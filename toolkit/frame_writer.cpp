/*
 * Builds command and data frames and runs the exchange that repeats a command until its answer
 * comes. A frame goes out either as one array whose echoes are read together, or in pieces whose
 * echoes are read between them; the bytes on the line are the same. During an exchange the answer
 * watch covers the time in which echoes are read, and the frame reader hunts for the answer after
 * that. tty_timer sets how long a hunt may stay silent before the command goes again.
 */
#include "toolkit/frame_writer.h"

#include <cstdio>
#include <cstring>

#include "platform/far.h"
#include "toolkit/answer_timer.h"
#include "toolkit/answer_watch.h"
#include "toolkit/echoes.h"
#include "toolkit/frame_reader.h"
#include "toolkit/port.h"
#include "toolkit/settings.h"

namespace {

void trace2(const char* line) {
    if (debug_level >= 2) {
        std::fputs(line, stdout);
    }
}

// Sets no limit of its own: the same byte is offered until the port takes it, so none is skipped
// and the order holds.
void put_until_taken(int16_t byte) {
    while (tty_put_byte(byte) == 0) {
    }
}

void put_byte_traced(int16_t byte, const char* format) {
    put_until_taken(byte);
    if (debug_level >= 1) {
        std::printf(format, byte & 0xFF);
    }
}

// With the echo on, a frame normally goes out in one go and its echoes are read together; -s,
// and a trace, keep the turn of each byte.
bool whole_frames() {
    return echo_enabled != 0 && slow_mode == 0 && debug_level == 0;
}

void write_whole_frame(const uint8_t* bytes, int count) {
    for (int i = 0; i < count; i++) {
        put_until_taken(bytes[i]);
    }
    // The first echo is looked at when the last byte is out: for a full data block, 529 bytes
    // later.
    read_echoes(bytes, count, true, true);
}

// tty_write_char, for a frame's last byte when last is set.
void write_char(int16_t byte, bool last) {
    trace2("start tty_write_char\n");
    put_byte_traced(byte, "W %02X ");
    if (echo_enabled != 0) {
        uint8_t written = static_cast<uint8_t>(byte & 0xFF);
        read_echoes(&written, 1, false, last);
    }
    trace2("end tty_write_char\n");
}

// 0x1234 goes out as 34 12. Reading the echoes as a pair lets the second confirm the place of a
// first one changed on the line, which a single byte cannot offer.
void write_word(uint16_t value, bool last) {
    tty_write_char_without_echo(value & 0xFF);
    tty_write_char_without_echo(value >> 8);
    if (echo_enabled != 0) {
        const uint8_t written[2] = {static_cast<uint8_t>(value & 0xFF),
                                    static_cast<uint8_t>(value >> 8)};
        read_echoes(written, 2, false, last);
    }
}

void write_preamble(uint8_t kind) {
    for (int i = 0; i < 5; i++) {
        tty_write_char(0x00);
    }
    tty_write_char(0x96);
    tty_write_char(kind);
}

// Before a command goes out again after a frame that was not awaited: the rest of that frame, or
// an answer that follows it, is read here rather than as the echoes of the command.
int16_t settle_watching(int16_t sent, int16_t yes, int16_t no, uint8_t kind, uint8_t code) {
    watch_start(sent, yes, no);
    // The two bytes already taken may be zeros that open the answer's preamble, so the watch
    // counts them before it sees the rest.
    watch_byte(kind);
    watch_byte(code);
    uint8_t byte = 0;
    while (!answer_seen() && tty_read_char_unless_quiet(&byte) != 0) {
        watch_byte(byte);
    }
    // An abort byte met on the way is judged in this call, which may therefore end the run instead
    // of returning.
    return watch_stop();
}

}  // namespace

void tty_write_char(int16_t byte) {
    write_char(byte, false);
}

void tty_write_char_without_echo(int16_t byte) {
    trace2("start tty_write_char_without_echo\n");
    put_byte_traced(byte, "W %02X\n");
    trace2("end tty_write_char_without_echo\n");
}

void tty_write_word(uint16_t value) {
    write_word(value, false);
}

void tty_write_block(const uint8_t* buffer, uint16_t count) {
    for (uint16_t i = 0; i < count; i++) {
        tty_write_char(buffer[i]);
    }
}

void tty_write_command(int16_t code) {
    trace2("start tty_write_command\n");
    if (whole_frames()) {
        const uint8_t frame[8] = {0x00, 0x00, 0x00,         0x00,
                                  0x00, 0x96, kind_command, static_cast<uint8_t>(code & 0xFF)};
        write_whole_frame(frame, 8);
    } else {
        write_preamble(kind_command);
        // The code closes the frame, so bytes after its echo may already be the answer and are
        // kept for the reader.
        write_char(code, true);
    }
    trace2("end tty_write_command\n");
}

void tty_write_data(uint16_t block_number, const uint8_t* buffer, uint16_t count) {
    trace2("start tty_write_data\n");
    uint16_t sum = 0;
    // The sum covers the data alone, not the header: 0x01, 0x02 and 0xFF give 0x0102, sent as 02
    // 01.
    for (uint16_t i = 0; i < count; i++) {
        sum = static_cast<uint16_t>(sum + buffer[i]);
    }
    // The size test also guards the array: a larger count would run past its end, and takes the
    // path below instead.
    if (whole_frames() && count <= block_size) {
        // Besides the data there are 17 bytes: preamble and kind 7, the 0x10, block number 2,
        // fixed bytes 3, count 2, sum 2. Three data bytes thus put the sum at offset 18 of a
        // 20-byte frame.
        uint8_t frame[17 + block_size] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x96, kind_data, 0x10};
        put_word(frame + 8, block_number);
        frame[10] = 0x01;
        frame[11] = 0x40;
        frame[12] = 0xFE;
        put_word(frame + 13, count);
        if (count > 0) {
            std::memcpy(frame + 15, buffer, count);  // an empty block may come without a buffer
        }
        put_word(frame + 15 + count, sum);
        write_whole_frame(frame, 17 + count);
        trace2("end tty_write_data\n");
        return;
    }
    write_preamble(kind_data);
    tty_write_char(0x10);
    tty_write_word(block_number);
    tty_write_char(0x01);
    tty_write_char(0x40);
    tty_write_char(0xFE);
    tty_write_word(count);
    for (uint16_t i = 0; i < count; i++) {
        if (slow_mode != 0) {
            tty_write_char(buffer[i]);
        } else {
            tty_write_char_without_echo(buffer[i]);
        }
    }
    // Read before the sum goes out; otherwise write_word would meet the data's echoes where its
    // own two are due.
    if (echo_enabled != 0 && slow_mode == 0) {
        read_echoes(buffer, count, false, false);
    }
    write_word(sum, true);
    trace2("end tty_write_data\n");
}

namespace {

// silence_ends: a receive time-out with no frame begun returns -1 (only when nothing is sent).
int16_t wait_command(int16_t send, int16_t yes, int16_t no, int16_t also, bool silence_ends) {
    trace2("start tty_wait_command\n");
    int16_t answer = -1;
    // A silence asks again (sends again, or ends the wait) after the answer timer's wait.
    bool asks_again = send >= 0 || silence_ends;
    // One clock for the whole wait, so that repeated sendings add up; started inside the loop,
    // each would look like the first.
    answer_clock clock = answer_clock_start();
    for (;;) {
        trace2("loop tty_wait_command\n");
        if (send >= 0) {
            // The watch must be on before the first byte goes out, as the answer may come among
            // the echoes. Its result decides whether a hunt is needed at all.
            watch_start(send, yes, no);
            tty_write_command(send);
            answer = watch_stop();
            answer_clock_sent(clock);
        }
        uint8_t kind = 0;
        uint8_t code = 0;
        if (answer < 0) {
            // A wait that cannot ask again passes 0: an earlier end would gain nothing, as the
            // loop would only hunt again.
            if (tty_sync_within(asks_again ? answer_timer_wait_ms(tty_timer) : 0) == 0) {
                answer_timer_silence(tty_timer);
                if (silence_ends) {
                    trace2("end tty_wait_command -1\n");
                    return -1;
                }
                continue;
            }
            if (tty_read_frame_char(&kind) == 0 || tty_abort_byte(kind) != 0) {
                // The line has paused or been settled by now, so a command sent again at the top
                // does not run into the rest of this frame.
                continue;  // cut short, or damaged
            }
            if (tty_read_frame_char(&code) == 0) {
                continue;
            }
            if (kind == kind_command && code == yes) {
                answer = 1;
            } else if (kind == kind_command && code == no) {
                answer = 0;
            } else if (kind == kind_command && code == also) {
                answer = 2;
            } else if (send >= 0) {
                // Done only when a command will go again. A wait that sends nothing leaves the
                // following bytes to the next hunt, as they may open the frame it wants.
                answer = settle_watching(send, yes, no, kind, code);
            }
        }
        if (answer >= 0) {
            answer_clock_answered(clock);
        }
        if (answer == 1) {
            trace2("end tty_wait_command 1\n");
            return 1;
        }
        if (answer == 0) {
            trace2("end tty_wait_command 2\n");
            return 0;
        }
        if (answer == 2) {
            trace2("end tty_wait_command 3\n");
            return 2;
        }
    }
}

}  // namespace

int16_t tty_wait_command(int16_t send, int16_t yes, int16_t no) {
    return wait_command(send, yes, no, -1, false);
}

int16_t tty_wait_answer(int16_t yes, int16_t no, int16_t also) {
    return wait_command(-1, yes, no, also, false);
}

// A damaged or unexpected frame does not end this wait: the hunt begins again with a full wait,
// and -1 comes from a silence.
int16_t tty_wait_answer_or_silence(int16_t yes, int16_t no, int16_t also) {
    return wait_command(-1, yes, no, also, true);
}
