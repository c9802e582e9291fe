#include "tools/optionload/optionload.h"

#include "platform/dos.h"
#include "toolkit/link.h"
#include "toolkit/progress.h"

namespace {

constexpr uint8_t end_mark = 0x1A;

}  // namespace

void send_option_block(uint16_t block_number, const uint8_t* buffer, uint16_t n) {
    do {
        tty_wait_command(ENQ, SYN, -1);
        tty_write_data(block_number, buffer, n);
    } while (tty_wait_command(-1, ACK, NAK) == 0);
}

void send_option_file(std::FILE* file) {
    uint8_t buffer[block_size];
    uint16_t block_number = 1;
    bool end_mark_sent = false;
    progress_start(file);
    for (;;) {
        std::size_t got = std::fread(buffer, 1, block_size, file);
        if (std::ferror(file)) {
            progress_break();
            std::fprintf(stderr, "%s: read failed\n", program_name);
            dos_exit(1);
        }
        uint16_t n = static_cast<uint16_t>(got);
        if (block_number == 1 && n >= 2 && buffer[1] == 'I') {
            buffer[1] = 'i';
        }
        if (n >= 1 && buffer[n - 1] == end_mark) {
            end_mark_sent = true;
            block_number = last_block;
        }
        send_option_block(block_number, buffer, n);
        progress_advance(n);
        block_number++;
        if (n < block_size) {
            break;  // the read met the end of the file
        }
    }
    if (!end_mark_sent) {
        buffer[0] = end_mark;
        send_option_block(last_block, buffer, 1);
        progress_advance(1);
    }
    progress_finish();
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
    .transfer = send_option_file,
    .trace_file_close = false,
};
