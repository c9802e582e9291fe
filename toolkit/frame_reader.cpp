/*
 * Turns the port's bytes into frames: a hunt for the preamble, then the kind byte, the code, the
 * header fields and the body, in that fixed order. tty_read_char and the readers built on it wait
 * until a byte comes, while tty_read_frame_char gives up after a bounded gap and marks tty_timer
 * faulty, which can shorten the bound for later reads. A bad frame travels up as 0 or -1, and the
 * next hunt starts at whatever the line brings then. A lone abort byte leaves by a thrown
 * program_end instead.
 */
#include "toolkit/frame_reader.h"

#include <cstdio>

#include "platform/dos.h"
#include "toolkit/answer_timer.h"
#include "toolkit/port.h"
#include "toolkit/settings.h"
#include "toolkit/waits.h"

namespace {

void trace2(const char* line) {
    if (debug_level >= 2) {
        std::fputs(line, stdout);
    }
}

void trace_read(uint8_t byte) {
    if (debug_level >= 1) {
        std::printf("R %02X\n", byte);
    }
}

// The sum covers the data bytes and wraps at 16 bits: 512 bytes of 0xFF add up to 130560, kept as
// 65024 (0xFE00). On -1 the buffer may already hold bytes of the refused frame.
int16_t read_body(uint8_t* buffer, uint16_t length) {
    uint16_t sum = 0;
    for (uint16_t i = 0; i < length; i++) {
        if (tty_read_frame_char(&buffer[i]) == 0) {
            return -1;
        }
        sum = static_cast<uint16_t>(sum + buffer[i]);
    }
    uint16_t checksum = 0;
    if (tty_read_frame_word(&checksum) == 0) {
        return -1;
    }
    if (checksum != sum) {
        // A gap has marked its own fault in tty_read_frame_char; a frame that came whole but wrong
        // is marked here.
        answer_timer_fault(tty_timer);
        return -1;
    }
    return 0;
}

}  // namespace

void tty_read_char(uint8_t* byte) {
    trace2("start tty_read_char\n");
    while (tty_get_byte(byte) == 0) {
        wait_silence();
    }
    trace_read(*byte);
    trace2("end tty_read_char\n");
}

void tty_read_word(uint16_t* word) {
    uint8_t low = 0;
    uint8_t high = 0;
    tty_read_char(&low);
    tty_read_char(&high);
    *word = static_cast<uint16_t>(high * 256 + low);
}

uint16_t tty_read_block(uint8_t* buffer, uint16_t count) {
    uint16_t sum = 0;
    for (uint16_t i = 0; i < count; i++) {
        tty_read_char(&buffer[i]);
        sum = static_cast<uint16_t>(sum + buffer[i]);
    }
    return sum;
}

int16_t tty_read_frame_char(uint8_t* byte) {
    trace2("start tty_read_char\n");
    int16_t got = tty_get_byte_within(byte, answer_timer_gap_ms(tty_timer));
    if (got != 0) {
        trace_read(*byte);
    } else {
        answer_timer_fault(tty_timer);  // cut short
    }
    trace2("end tty_read_char\n");
    return got;
}

// The word is stored only when both bytes came: 0x34 and then 0x12 give 0x1234.
int16_t tty_read_frame_word(uint16_t* word) {
    uint8_t low = 0;
    uint8_t high = 0;
    if (tty_read_frame_char(&low) == 0 || tty_read_frame_char(&high) == 0) {
        return 0;
    }
    *word = static_cast<uint16_t>(high * 256 + low);
    return 1;
}

int16_t tty_read_char_unless_quiet(uint8_t* byte) {
    for (int empty = 0; empty < quiet_polls; empty++) {
        if (tty_poll_byte(byte) != 0) {
            trace_read(*byte);
            return 1;
        }
    }
    return 0;
}

// Each byte read starts the count of empty polls again, so a line that never falls quiet keeps the
// program here.
void tty_settle() {
    uint8_t byte = 0;
    while (tty_read_char_unless_quiet(&byte) != 0) {
    }
}

namespace {

// tty_sync; a silence of within_ms ends the hunt when give_up is set (0: the receive time-out).
int16_t sync(int16_t give_up, int32_t within_ms) {
    // Zeros in a row before a 0x96; another byte starts the count again, so a 0x96 within data
    // passes unless enough zeros precede it. A time-out without give_up keeps the count, and a
    // preamble broken by a pause is still found.
    int zeros = 0;
    trace2("start tty_sync\n");
    for (;;) {
        trace2("loop tty_sync\n");
        uint8_t byte = 0;
        if (tty_get_byte_within(&byte, give_up != 0 ? within_ms : 0) == 0) {
            wait_silence();
            if (give_up != 0) {
                return 0;
            }
            continue;
        }
        trace_read(byte);
        if (byte == 0x00) {
            zeros = count_zero(zeros);
        } else if (byte == 0x96 && zeros >= preamble_zeros) {
            wait_heard();
            trace2("end tty_sync\n");
            return 1;
        } else {
            zeros = 0;
        }
    }
}

}  // namespace

int16_t tty_sync(int16_t give_up) {
    return sync(give_up, 0);
}

int16_t tty_sync_within(int32_t ms) {
    return sync(1, ms);
}

int16_t tty_abort_byte(uint8_t kind) {
    if (!is_abort_byte(kind)) {
        return 0;
    }
    // The rest of a frame follows its kind byte at once: within a few character times, and the
    // time the port holds a received byte.
    uint32_t window_ms = abort_window_ms + static_cast<uint32_t>(tty_hold_ms());
    // The unsigned difference stays right when the clock wraps: from 0xFFFFFFF0 to 0x00000010 is
    // 32 ms. With a hold time of 16 ms the window is 25 + 16 = 41 ms.
    uint32_t start = dos_milliseconds();
    uint8_t byte = 0;
    bool more = false;
    do {
        more = tty_poll_byte(&byte) != 0;
    } while (!more && static_cast<uint32_t>(dos_milliseconds() - start) < window_ms);
    if (!more) {
        throw program_end{1, "the handheld stopped the transfer"};
    }
    trace_read(byte);
    tty_settle();
    answer_timer_fault(tty_timer);  // a frame the line damaged
    return 1;
}

int16_t tty_read_frame_start(uint8_t* kind, uint8_t* code) {
    tty_sync(0);
    return tty_read_frame_kind(kind, code);
}

int16_t tty_read_frame_kind(uint8_t* kind, uint8_t* code) {
    // The kind is judged before the code is read: nothing follows a lone abort byte, and reading
    // on would make it look like a frame cut short.
    if (tty_read_frame_char(kind) == 0 || tty_abort_byte(*kind) != 0) {
        return 0;
    }
    return tty_read_frame_char(code);
}

int16_t tty_read_data_header(uint16_t* block_number, uint16_t* length) {
    uint8_t fixed = 0;
    if (tty_read_frame_word(block_number) == 0) {
        return 0;
    }
    // These bytes are taken to reach the length and not compared; the frame writer sends 0x01,
    // 0x40 and 0xFE here.
    for (int i = 0; i < 3; i++) {
        if (tty_read_frame_char(&fixed) == 0) {
            return 0;
        }
    }
    return tty_read_frame_word(length);
}

int16_t tty_read_data_body(uint8_t* buffer, uint16_t length) {
    if (length > block_size) {
        // No sender makes such a frame. Its bytes pass before the refusal, so that an answer does
        // not meet the rest of it on the line; a length that lies ends where the line falls quiet.
        answer_timer_fault(tty_timer);
        uint8_t byte = 0;
        // Counted in 32 bits: a length of 65535 gives 65537 bytes to pass, where 16 bits would
        // wrap to 1.
        for (uint32_t i = 0; i < uint32_t{length} + 2; i++) {
            if (tty_read_char_unless_quiet(&byte) == 0) {
                break;
            }
        }
        return -1;
    }
    tty_expect(static_cast<uint16_t>(length + 2));  // the data and the checksum
    int16_t result = read_body(buffer, length);
    // Reached after a failed read too, so the count announced to the port does not outlast this
    // body.
    tty_expect(0);
    return result;
}

int16_t tty_wait_data(uint8_t* buffer, uint16_t* length) {
    trace2("start tty_wait_data\n");
    tty_sync(0);
    uint8_t kind = 0;
    uint8_t fixed = 0;
    if (tty_read_frame_char(&kind) == 0 || tty_abort_byte(kind) != 0) {
        trace2("end tty_wait_data 1\n");
        return -1;
    }
    // Read before the kind is judged, so that a command frame is used up with its code before it
    // is refused.
    int16_t whole = tty_read_frame_char(&fixed);
    if (kind != kind_data || whole == 0) {
        trace2("end tty_wait_data 1\n");
        return -1;
    }
    if (fixed != 0x10) {
        trace2("end tty_wait_data 2\n");
        return -1;
    }
    uint16_t block_number = 0;  // read and dropped
    // The header must come first, as it fills the length that the body read uses. After -1, length
    // and buffer may hold values of the refused frame.
    if (tty_read_data_header(&block_number, length) == 0 ||
        tty_read_data_body(buffer, *length) != 0) {
        trace2("end tty_wait_data 3\n");
        return -1;
    }
    trace2("end tty_wait_data 4\n");
    return 0;
}
