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
};

answer_watch watch;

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

void watch_byte(uint8_t byte) {
    if (!watch.active || watch.result >= 0) {
        return;
    }
    if (watch.next == 2) {
        watch.next = 0;
        // The command's own echo carries the code sent: never taken for an answer.
        if (byte != watch.sent && byte == watch.yes) {
            watch.result = 1;
            return;
        }
        if (byte != watch.sent && byte == watch.no) {
            watch.result = 0;
            return;
        }
    } else if (watch.next == 1) {
        watch.next = 0;
        if (byte == kind_command) {
            watch.next = 2;
            return;
        }
        if (is_abort_byte(byte)) {
            dos_exit(1);
        }
    }
    if (byte == 0x00) {
        watch.zeros++;
    } else if (byte == 0x96 && watch.zeros >= 3) {
        watch.zeros = 0;
        watch.next = 1;
    } else {
        watch.zeros = 0;
    }
}

// The echo of a byte written on its own. A differing byte is the handheld's, come ahead of the
// echo; once one has come, a quiet line means the echo itself was lost or corrupted. A line
// silent from the start is waited on: the echo may only be slow.
void read_echo(uint8_t written) {
    uint8_t echo = 0;
    tty_read_char(&echo);
    watch_byte(echo);
    while (echo != written && !answer_seen()) {
        if (tty_read_char_unless_quiet(&echo) == 0) {
            return;
        }
        watch_byte(echo);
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
    watch.active = false;
    return watch.result;
}

}  // namespace

void tty_write_char(int16_t byte) {
    trace2("start tty_write_char\n");
    put_until_taken(byte);
    if (debug_level >= 1) {
        std::printf("W %02X ", byte & 0xFF);
    }
    if (echo_enabled != 0) {
        read_echo(static_cast<uint8_t>(byte & 0xFF));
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
        read_echo(static_cast<uint8_t>(value & 0xFF));
        read_echo(static_cast<uint8_t>(value >> 8));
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

namespace {

int16_t wait_command(int16_t send, int16_t yes, int16_t no, int16_t also) {
    trace2("start tty_wait_command\n");
    int16_t answer = -1;
    for (;;) {
        trace2("loop tty_wait_command\n");
        if (send >= 0) {
            watch_start(send, yes, no);
            tty_write_command(send);
            watch.active = false;
            answer = watch.result;
        }
        uint8_t kind = 0;
        uint8_t code = 0;
        if (answer < 0) {
            if (tty_sync(1) == 0) {
                continue;
            }
            if (tty_read_frame_char(&kind) == 0) {
                continue;  // cut short
            }
            if (is_abort_byte(kind)) {
                dos_exit(1);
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
    return wait_command(send, yes, no, -1);
}

int16_t tty_wait_answer(int16_t yes, int16_t no, int16_t also) {
    return wait_command(-1, yes, no, also);
}
