#include "toolkit/answer_watch.h"

#include "toolkit/frame_reader.h"
#include "toolkit/frames.h"
#include "toolkit/port.h"
#include "toolkit/waits.h"

namespace {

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

}  // namespace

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

bool watch_expects_kind() {
    return watch.active && watch.next == 1;
}

// An abort byte seen after a preamble, with no answer after it, is judged as the frame reader
// judges one: alone, it ends the run. When the port holds bytes for the reader, the abort byte's
// frame is among them, and the reader judges it there.
int16_t watch_stop() {
    watch.active = false;
    if (watch.result < 0 && watch.abort >= 0 && tty_held_count() == 0) {
        tty_abort_byte(static_cast<uint8_t>(watch.abort));
    }
    return watch.result;
}

// An abort byte where the echo of our own kind byte is due is that echo, changed on the line, not
// the handheld's.
void watch_byte(uint8_t byte, bool own_kind) {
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

void watch_reset() {
    watch = answer_watch{};
}
