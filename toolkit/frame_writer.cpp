#include "toolkit/frame_writer.h"

#include <cstdio>
#include <cstring>

#include "platform/dos.h"
#include "platform/far.h"
#include "toolkit/frame_reader.h"
#include "toolkit/port.h"
#include "toolkit/progress.h"
#include "toolkit/settings.h"
#include "toolkit/waits.h"

namespace {

void trace2(const char* line) {
    if (debug_level >= 2) {
        std::fputs(line, stdout);
    }
}

void put_until_taken(int16_t byte) {
    while (tty_put_byte(byte) == 0) {
    }
}

// While tty_wait_command sends its command or lets the line settle, every byte read is looked
// at for the answer it waits for: that answer may cross the command on the line, and the echo
// reads would otherwise drop it.
struct answer_watch {
    bool active = false;
    int16_t sent = -1;
    int16_t yes = -1;
    int16_t no = -1;
    int zeros = 0;
    int next = 0;         // 0 a preamble byte, 1 the kind byte, 2 the code
    int16_t result = -1;  // 1 the yes code seen, 0 the no code
    int16_t abort = -1;   // an abort byte seen after a preamble, judged once the watch is over
};

answer_watch watch;

bool is_kind_byte(uint8_t byte) {
    return byte == kind_command || byte == kind_data;
}

void watch_start(int16_t sent, int16_t yes, int16_t no) {
    watch = answer_watch{};
    watch.active = true;
    watch.sent = sent;
    watch.yes = yes;
    watch.no = no;
}

bool answer_seen() {
    return watch.active && watch.result >= 0;
}

// Ends the watch. An abort byte it saw after a preamble, with no answer after it, is judged as
// the frame reader judges one: alone, it ends the run. When the port holds bytes for the reader,
// the abort byte's frame is among them, and the reader judges it there.
int16_t watch_stop() {
    watch.active = false;
    if (watch.result < 0 && watch.abort >= 0 && tty_held_count() == 0) {
        tty_abort_byte(static_cast<uint8_t>(watch.abort));
    }
    return watch.result;
}

// own_kind: the byte comes where the echo of a kind byte we wrote is due. An abort byte there is
// that echo, changed on the line, not the handheld's.
void watch_byte(uint8_t byte, bool own_kind = false) {
    if (!watch.active || watch.result >= 0) {
        return;
    }
    if (watch.next == 2) {
        watch.next = 0;
        // The command's own echo carries the code sent: never taken for an answer.
        if (byte != watch.sent && byte == watch.yes) {
            watch.result = 1;
            wait_heard();
            return;
        }
        if (byte != watch.sent && byte == watch.no) {
            watch.result = 0;
            wait_heard();
            return;
        }
    } else if (watch.next == 1) {
        watch.next = 0;
        if (byte == kind_command) {
            watch.next = 2;
            return;
        }
        if (is_abort_byte(byte) && !own_kind) {
            watch.abort = byte;
        }
    }
    if (byte == 0x00) {
        watch.zeros = count_zero(watch.zeros);
    } else if (byte == 0x96 && watch.zeros >= preamble_zeros) {
        watch.zeros = 0;
        watch.next = 1;
    } else {
        watch.zeros = 0;
    }
}

// Echoes. The bytes read while echoes are due are taken in their order: each is the echo of a
// byte written (the same value, or a value changed on the line where the next echo confirms its
// place), noise that is passed over, or the handheld's and held in the port for the frame
// reader. A frame's last echo is looked for only right after it is due: the handheld may answer
// at once, and its frame must reach the reader whole.

// Bytes passed over in the hunt for one echo before that echo counts as lost; also the most
// bytes that one run of echoes holds for the reader.
constexpr int hunt_limit = 64;
// A byte where an echo is due may be a later one when up to this many echoes were lost.
constexpr int lost_limit = 2;
// Echoes in a row that show the link echoes: more than a preamble and a kind byte.
constexpr int echo_proof = 8;

void trace_echo(uint8_t byte) {
    trace2("start tty_read_char\n");
    if (debug_level >= 1) {
        std::printf("R %02X\n", byte);
    }
    trace2("end tty_read_char\n");
}

void trace_passed(uint8_t byte) {
    if (debug_level >= 1) {
        std::printf("R %02X\n", byte);
    }
}

// The handheld's bytes of one run of echoes, held for the reader once the run is over (the
// frame reader traces them when it takes them).
struct kept_bytes {
    uint8_t bytes[hunt_limit];
    int count = 0;
};

void keep(kept_bytes& kept, uint8_t byte) {
    if (kept.count < hunt_limit) {
        kept.bytes[kept.count++] = byte;
    } else {
        trace_passed(byte);
    }
}

void drop_kept(kept_bytes& kept) {
    for (int i = 0; i < kept.count; i++) {
        trace_passed(kept.bytes[i]);
    }
    kept.count = 0;
}

void hand_on(const kept_bytes& kept) {
    for (int i = 0; i < kept.count; i++) {
        if (tty_hold_byte(kept.bytes[i]) == 0) {
            trace_passed(kept.bytes[i]);
        }
    }
}

// The next byte while an echo is due: 1 read, 0 the line fell quiet and the echo counts as lost.
// The first byte of a run on a line that has never echoed is waited for as long as needed: the
// echo may only be slow, or the link has none (a forgotten -ne, which the user is told once).
int16_t next_echo_byte(uint8_t* byte, bool first) {
    wait_check_echo();
    if (first && !tty_echo.heard) {
        while (tty_get_line_byte(byte) == 0) {
            wait_silence();
        }
        return 1;
    }
    for (int empty = 0; empty < quiet_polls; empty++) {
        if (tty_poll_line_byte(byte) != 0) {
            return 1;
        }
    }
    return 0;
}

// Where the echo at is due, early came and then byte: the number of echoes that the two account
// for when some echoes before them were lost (early and byte the echoes of at + k and at + k +
// 1), else 0.
int echoes_after_loss(const uint8_t* written, int count, int at, uint8_t early, uint8_t byte) {
    for (int k = 1; k <= lost_limit; k++) {
        if (at + k + 1 < count && early == written[at + k] && byte == written[at + k + 1]) {
            return k + 2;
        }
    }
    return 0;
}

// Reads the echoes of the count bytes just written. frame_start: they open a frame, whose echo
// is then looked for as its first two bytes in a row (noise ahead of it is held, not taken for
// them). frame_end: they close one, so that whatever follows may be the handheld's frame.
void read_echoes(const uint8_t* written, int count, bool frame_start, bool frame_end) {
    if (!tty_echo.written) {
        tty_echo.written = true;
        tty_echo.first_written = dos_seconds();
    }
    if (tty_handle < 0) {
        // DOS's auxiliary input cannot be asked without waiting: each byte that comes is taken.
        for (int i = 0; i < count; i++) {
            uint8_t echo = 0;
            while (tty_get_line_byte(&echo) == 0) {
            }
            trace_echo(echo);
            watch_byte(echo, is_kind_byte(written[i]));
        }
        return;
    }
    kept_bytes kept;
    int at = 0;  // the next echo due
    bool started = !frame_start || count < 2;
    int hunted = 0;        // bytes passed over (or held, before the start) for echo at
    bool pending = false;  // early has come where echo at was due, and is not placed yet
    uint8_t early = 0;
    bool first = true;
    // The link echoes once a run comes back whole, or at least its first echo_proof bytes: on a
    // link without echo the handheld's answer may look much like the frame it answers (a SYN
    // after our ENQ: the preamble and the kind byte), but never the same.
    bool whole = true;
    int leading = 0;     // echoes that came back the same, in order, before any went wrong
    int marker_due = 0;  // the echo due when the watch last took a preamble's 0x96
    auto took = [&](uint8_t echo, bool same) {
        trace_echo(echo);
        if (!same) {
            whole = false;
            tty_echo.changed++;
        } else if (whole) {
            leading++;
        }
    };
    while (at < count) {
        uint8_t byte = 0;
        if (next_echo_byte(&byte, first) == 0) {
            break;  // the line fell quiet: the echoes still due were lost
        }
        first = false;
        bool seen_before = answer_seen();
        int due = at;
        watch_byte(byte, at < count && is_kind_byte(written[at]));
        if (watch.active && watch.next == 1) {
            marker_due = due;
        }
        if (!seen_before && answer_seen()) {
            // The awaited answer crossed the frame: it, and what came before it, is used up. Its
            // 0x96 and kind byte were no echoes, even where they matched the ones due: those
            // echoes are still to come.
            drop_kept(kept);
            if (pending) {
                trace_passed(early);
                pending = false;
            }
            trace_passed(byte);
            at = marker_due < at ? marker_due : at;
            leading = leading < at ? leading : at;
            hunted = 0;
            continue;
        }
        if (!started) {
            if (pending && byte == written[1]) {
                took(early, true);
                took(byte, true);
                at = 2;
                started = true;
                pending = false;
                continue;
            }
            if (pending) {
                keep(kept, early);
                pending = false;
            }
            if (byte == written[0]) {
                early = byte;
                pending = true;
            } else {
                keep(kept, byte);
            }
            if (++hunted >= hunt_limit) {
                started = true;  // no clean start: take the echoes as they come
                hunted = 0;
            }
            continue;
        }
        if (!pending) {
            if (byte == written[at]) {
                took(byte, true);
                at++;
                hunted = 0;
            } else {
                early = byte;
                pending = true;
            }
            continue;
        }
        int lost_run = echoes_after_loss(written, count, at, early, byte);
        if (byte == written[at]) {
            keep(kept, early);  // the handheld's, come ahead of the echo
            took(byte, true);
            at++;
        } else if (at + 1 < count && byte == written[at + 1]) {
            took(early, false);  // the echo, changed on the line
            took(byte, true);
            at += 2;
        } else if (lost_run > 0) {
            took(early, true);
            took(byte, true);
            tty_echo.missing += lost_run - 2;
            whole = false;
            at += lost_run;
        } else if (frame_end && at + lost_limit >= count - 1 && early == written[count - 1]) {
            took(early, true);  // the last echo, after one or two lost; then the handheld speaks
            keep(kept, byte);
            tty_echo.missing += count - 1 - at;
            whole = false;
            at = count;
        } else if (frame_end && at == count - 1) {
            keep(kept, early);  // the last echo lost or changed: the handheld speaks
            keep(kept, byte);
            tty_echo.missing++;
            whole = false;
            at = count;
        } else {
            trace_passed(early);  // noise: the hunt for echo at goes on
            early = byte;
            if (++hunted >= hunt_limit) {
                at++;  // lost; early is looked at again where the next echo is due
                tty_echo.missing++;
                whole = false;
                hunted = 0;
            }
            continue;
        }
        pending = false;
        hunted = 0;
    }
    if (at < count) {
        tty_echo.missing += count - at;
        whole = false;
    }
    if (pending) {
        keep(kept, early);
    }
    if (whole || leading >= echo_proof) {
        tty_echo.heard = true;
    }
    hand_on(kept);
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
    watch_byte(kind);
    watch_byte(code);
    uint8_t byte = 0;
    while (watch.result < 0 && tty_read_char_unless_quiet(&byte) != 0) {
        watch_byte(byte);
    }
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
        write_char(code, true);
    }
    trace2("end tty_write_command\n");
}

void tty_write_data(uint16_t block_number, const uint8_t* buffer, uint16_t count) {
    trace2("start tty_write_data\n");
    uint16_t sum = 0;
    for (uint16_t i = 0; i < count; i++) {
        sum = static_cast<uint16_t>(sum + buffer[i]);
    }
    if (whole_frames() && count <= block_size) {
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
    for (;;) {
        trace2("loop tty_wait_command\n");
        if (send >= 0) {
            watch_start(send, yes, no);
            tty_write_command(send);
            answer = watch_stop();
        }
        uint8_t kind = 0;
        uint8_t code = 0;
        if (answer < 0) {
            if (tty_sync(1) == 0) {
                if (silence_ends) {
                    trace2("end tty_wait_command -1\n");
                    return -1;
                }
                continue;
            }
            if (tty_read_frame_char(&kind) == 0 || tty_abort_byte(kind) != 0) {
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
                answer = settle_watching(send, yes, no, kind, code);
            }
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

void tty_reset_writer() {
    watch = answer_watch{};
}

int16_t tty_wait_answer_or_silence(int16_t yes, int16_t no, int16_t also) {
    return wait_command(-1, yes, no, also, true);
}
