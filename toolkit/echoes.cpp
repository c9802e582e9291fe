#include "toolkit/echoes.h"

#include <cstdio>

#include "platform/dos.h"
#include "toolkit/answer_watch.h"
#include "toolkit/frame_reader.h"
#include "toolkit/frames.h"
#include "toolkit/port.h"
#include "toolkit/settings.h"
#include "toolkit/waits.h"

namespace {

void trace2(const char* line) {
    if (debug_level >= 2) {
        std::fputs(line, stdout);
    }
}

bool is_kind_byte(uint8_t byte) {
    return byte == kind_command || byte == kind_data;
}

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

}  // namespace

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
        if (watch_expects_kind()) {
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
