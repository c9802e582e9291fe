#include "toolkit/frame_reader.h"

#include <cstdio>

#include "platform/dos.h"
#include "toolkit/port.h"
#include "toolkit/settings.h"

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

}  // namespace

void tty_read_char(uint8_t* byte) {
    trace2("start tty_read_char\n");
    while (tty_get_byte(byte) == 0) {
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

int16_t tty_sync(int16_t give_up) {
    int zeros = 0;
    trace2("start tty_sync\n");
    for (;;) {
        trace2("loop tty_sync\n");
        uint8_t byte = 0;
        if (tty_get_byte(&byte) == 0) {
            if (give_up != 0) {
                return 0;
            }
            continue;
        }
        trace_read(byte);
        if (byte == 0x00) {
            zeros++;
        } else if (byte == 0x96 && zeros >= 3) {
            trace2("end tty_sync\n");
            return 1;
        } else {
            zeros = 0;
        }
    }
}

void tty_read_frame_start(uint8_t* kind, uint8_t* code) {
    tty_sync(0);
    tty_read_char(kind);
    if (is_abort_byte(*kind)) {
        dos_exit(1);
    }
    tty_read_char(code);
}

void tty_read_data_header(uint16_t* block_number, uint16_t* length) {
    uint8_t fixed = 0;
    tty_read_word(block_number);
    for (int i = 0; i < 3; i++) {
        tty_read_char(&fixed);
    }
    tty_read_word(length);
}

int16_t tty_wait_data(uint8_t* buffer, uint16_t* length) {
    trace2("start tty_wait_data\n");
    uint16_t sum = 0;
    tty_sync(0);
    uint8_t kind = 0;
    uint8_t fixed = 0;
    tty_read_char(&kind);
    if (is_abort_byte(kind)) {
        dos_exit(1);
    }
    tty_read_char(&fixed);
    if (kind != kind_data) {
        trace2("end tty_wait_data 1\n");
        return -1;
    }
    if (fixed != 0x10) {
        trace2("end tty_wait_data 2\n");
        return -1;
    }
    uint16_t block_number = 0;  // read and dropped
    tty_read_data_header(&block_number, length);
    if (*length > block_size) {
        // Too long for any sender: refused before a byte could pass the end of the buffer; the
        // rest of the frame is left for the next hunt to skip.
        trace2("end tty_wait_data 3\n");
        return -1;
    }
    for (uint16_t i = 0; i < *length; i++) {
        tty_read_char(&buffer[i]);
        sum = static_cast<uint16_t>(sum + buffer[i]);
    }
    uint16_t checksum = 0;
    tty_read_word(&checksum);
    if (checksum != sum) {
        trace2("end tty_wait_data 3\n");
        return -1;
    }
    trace2("end tty_wait_data 4\n");
    return 0;
}
