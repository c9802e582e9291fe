#include "toolkit/frame_writer.h"

#include <cstdio>

#include "platform/dos.h"
#include "toolkit/frame_reader.h"
#include "toolkit/port.h"
#include "toolkit/settings.h"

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

void write_preamble(uint8_t kind) {
    for (int i = 0; i < 5; i++) {
        tty_write_char(0x00);
    }
    tty_write_char(0x96);
    tty_write_char(kind);
}

}  // namespace

void tty_write_char(int16_t byte) {
    trace2("start tty_write_char\n");
    put_until_taken(byte);
    if (debug_level >= 1) {
        std::printf("W %02X ", byte & 0xFF);
    }
    if (echo_enabled != 0) {
        uint8_t echo = 0;
        tty_read_char(&echo);
    }
    trace2("end tty_write_char\n");
}

void tty_write_char_without_echo(int16_t byte) {
    trace2("start tty_write_char_without_echo\n");
    put_until_taken(byte);
    if (debug_level >= 1) {
        std::printf("W %02X\n", byte & 0xFF);
    }
    trace2("end tty_write_char_without_echo\n");
}

void tty_write_word(uint16_t value) {
    tty_write_char_without_echo(value & 0xFF);
    tty_write_char_without_echo(value >> 8);
    if (echo_enabled != 0) {
        uint16_t echo = 0;
        tty_read_word(&echo);
    }
}

void tty_write_block(const uint8_t* buffer, uint16_t count) {
    for (uint16_t i = 0; i < count; i++) {
        tty_write_char(buffer[i]);
    }
}

void tty_write_command(int16_t code) {
    trace2("start tty_write_command\n");
    write_preamble(kind_command);
    tty_write_char(code);
    trace2("end tty_write_command\n");
}

void tty_write_data(uint16_t block_number, const uint8_t* buffer, uint16_t count) {
    trace2("start tty_write_data\n");
    uint16_t sum = 0;
    write_preamble(kind_data);
    tty_write_char(0x10);
    tty_write_word(block_number);
    tty_write_char(0x01);
    tty_write_char(0x40);
    tty_write_char(0xFE);
    tty_write_word(count);
    for (uint16_t i = 0; i < count; i++) {
        sum = static_cast<uint16_t>(sum + buffer[i]);
        if (slow_mode != 0) {
            tty_write_char(buffer[i]);
        } else {
            tty_write_char_without_echo(buffer[i]);
        }
    }
    if (echo_enabled != 0 && slow_mode == 0) {
        for (uint16_t i = 0; i < count; i++) {
            uint8_t echo = 0;
            tty_read_char(&echo);
        }
    }
    tty_write_word(sum);
    trace2("end tty_write_data\n");
}

int16_t tty_wait_command(int16_t send, int16_t yes, int16_t no) {
    trace2("start tty_wait_command\n");
    for (;;) {
        trace2("loop tty_wait_command\n");
        if (send >= 0) {
            tty_write_command(send);
        }
        if (tty_sync(1) == 0) {
            continue;
        }
        uint8_t kind = 0;
        uint8_t code = 0;
        tty_read_char(&kind);
        if (is_abort_byte(kind)) {
            dos_exit(1);
        }
        tty_read_char(&code);
        if (kind != kind_command) {
            continue;
        }
        if (code == yes) {
            trace2("end tty_wait_command 1\n");
            return 1;
        }
        if (code == no) {
            trace2("end tty_wait_command 2\n");
            return 0;
        }
    }
}
