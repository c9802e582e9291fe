#include "tools/optionsave/optionsave.h"

#include "toolkit/frame_reader.h"
#include "toolkit/frame_writer.h"

void receive_option_file(std::FILE* file) {
    uint8_t buffer[block_size];
    uint16_t expected = 1;
    for (;;) {
        uint8_t kind = 0;
        uint8_t code = 0;
        tty_read_frame_start(&kind, &code);
        if (code != ENQ) {
            continue;  // opens no block
        }
        tty_write_command(SYN);
        do {
            tty_read_frame_start(&kind, &code);
        } while (kind != kind_data);
        uint16_t block_number = 0;
        uint16_t length = 0;
        tty_read_data_header(&block_number, &length);
        if (block_number != last_block && block_number != expected) {
            tool_fail("%s: sequence error\n");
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
            tool_fail("%s: write failed\n");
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
