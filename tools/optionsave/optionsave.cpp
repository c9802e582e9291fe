#include "tools/optionsave/optionsave.h"

#include "platform/dos.h"
#include "toolkit/link.h"

namespace {

[[noreturn]] void fail(const char* format) {
    std::fprintf(stderr, format, program_name);
    dos_exit(1);
}

// Finds the next frame and reads its kind byte and the byte at offset 7; an abort byte ends.
void read_frame_start(uint8_t* kind, uint8_t* code) {
    tty_sync(0);
    tty_read_char(kind);
    if (is_abort_byte(*kind)) {
        dos_exit(1);
    }
    tty_read_char(code);
}

}  // namespace

void receive_option_file(std::FILE* file) {
    uint8_t buffer[block_size];
    uint16_t expected = 1;
    for (;;) {
        uint8_t kind = 0;
        uint8_t code = 0;
        read_frame_start(&kind, &code);
        if (code != ENQ) {
            continue;  // opens no block
        }
        tty_write_command(SYN);
        do {
            read_frame_start(&kind, &code);
        } while (kind != kind_data);
        uint16_t block_number = 0;
        uint16_t length = 0;
        uint8_t fixed = 0;
        tty_read_word(&block_number);
        for (int i = 0; i < 3; i++) {
            tty_read_char(&fixed);
        }
        tty_read_word(&length);
        if (block_number != last_block && block_number != expected) {
            fail("%s: sequence error\n");
        }
        if (length > block_size) {
            // No sender makes such a frame: refused as a corrupt one, to be sent again.
            tty_write_command(NAK);
            continue;
        }
        uint16_t sum = tty_read_block(buffer, length);
        uint16_t checksum = 0;
        tty_read_word(&checksum);
        if (checksum != sum) {
            tty_write_command(NAK);
            continue;
        }
        if (file_put_block(file, buffer, length) == 0) {
            fail("%s: write failed\n");
        }
        tty_write_command(ACK);
        if (block_number == last_block) {
            return;
        }
        expected++;
    }
}

const tool_description optionsave_tool = {
    .banner_title = "Ombrix Option-Save Ver ",
    .slow_option_offered = 0,
    .file_mode = "wb",
    .open_failure = "%s: cannot create file %s\n",
    .usage_status = 255,
    .open_status = 255,
    .own_options = nullptr,
    .own_help = nullptr,
    .transfer = receive_option_file,
    .trace_file_close = false,
};
