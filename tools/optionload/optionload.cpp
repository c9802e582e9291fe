#include "tools/optionload/optionload.h"

#include "shared/load_blocks.h"
#include "toolkit/frame_writer.h"

void send_option_block(uint16_t block_number, const uint8_t* buffer, uint16_t n) {
    do {
        tty_wait_command(ENQ, SYN, -1);
        tty_write_data(block_number, buffer, n);
    } while (tty_wait_command(-1, ACK, NAK) == 0);
}

void send_option_file(std::FILE* file) {
    load_file_blocks(file, {'I', 'i', send_option_block, nullptr, false});
}

const tool_description optionload_tool = {
    .banner_title = "Ombrix Option-Load Ver ",
    .slow_option_offered = 1,
    .file_mode = "rb",
    .open_failure = "%s: cannot read file %s\n",
    .usage_status = 1,
    .open_status = 1,
    .own_options = nullptr,
    .own_help = nullptr,
    .check_file = nullptr,
    .transfer = send_option_file,
    .trace_file_close = false,
};
