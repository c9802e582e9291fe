#include "tools/optionsave/optionsave.h"

#include "toolkit/frame_reader.h"
#include "toolkit/frame_writer.h"

void receive_option_file(std::FILE* file) {
    uint8_t buffer[block_size];
    uint16_t expected = 1;
    for (;;) {
        uint8_t kind = 0;
        uint8_t code = 0;
        if (tty_read_frame_start(&kind, &code) == 0 || code != ENQ) {
            continue;  // opens no block
        }
        tty_write_command(SYN);
        // Until the data frame comes. The handheld announcing again has missed the SYN: it gets
        // another. A frame cut short is refused like a bad one.
        int16_t whole = 0;
        for (;;) {
            whole = tty_read_frame_start(&kind, &code);
            if (whole == 0 || kind == kind_data) {
                break;
            }
            if (kind == kind_command && code == ENQ) {
                tty_write_command(SYN);
            }
        }
        uint16_t block_number = 0;
        uint16_t length = 0;
        if (whole == 0 || tty_read_data_header(&block_number, &length) == 0) {
            tty_write_command(NAK);
            continue;
        }
        if (block_number != last_block && block_number != expected) {
            tool_fail("%s: sequence error\n");
        }
        if (tty_read_data_body(buffer, length) != 0) {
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
    .check_file = nullptr,
    .transfer = receive_option_file,
    .trace_file_close = false,
};
