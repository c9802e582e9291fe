#include "tools/lightload/lightload.h"

#include <cstring>

#include "platform/dos.h"
#include "toolkit/link.h"
#include "toolkit/progress.h"

int16_t block_wait_seconds = 5;

namespace {

constexpr uint8_t end_mark = 0x1A;

}  // namespace

int16_t decimal_value(const char* text) {
    while (*text == ' ' || *text == '\t') {
        text++;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        text++;
    }
    uint16_t value = 0;
    while (*text >= '0' && *text <= '9') {
        value = static_cast<uint16_t>(value * 10 + (*text - '0'));
        text++;
    }
    if (negative) {
        value = static_cast<uint16_t>(0 - value);
    }
    return static_cast<int16_t>(value);
}

int16_t parse_wait_option(int16_t count, char** argv) {
    int16_t i = 1;
    while (i < count && argv[i] != nullptr) {
        const char* arg = argv[i];
        if (std::strncmp(arg, "-w", 2) != 0) {
            i++;
            continue;
        }
        int16_t used = 1;
        const char* value = arg + 3;
        if (arg[2] != '=') {
            if (i + 1 >= count || argv[i + 1] == nullptr) {
                return -1;  // nothing left to take the value from
            }
            value = argv[i + 1];
            used = 2;
        }
        block_wait_seconds = decimal_value(value);
        for (int16_t j = i; j + used <= count; j++) {
            argv[j] = argv[j + used];
        }
        count = static_cast<int16_t>(count - used);
    }
    return count;
}

void send_light_file(std::FILE* file) {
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
        if (block_number == 1 && n >= 2 && buffer[1] == 'i') {
            buffer[1] = 'I';
        }
        if (n >= 1 && buffer[n - 1] == end_mark) {
            end_mark_sent = true;
            block_number = last_block;
        }
        tty_write_data(block_number, buffer, n);
        progress_advance(n);
        block_number++;
        tty_delay(block_wait_seconds);
        if (n < block_size) {
            break;  // the read met the end of the file
        }
    }
    if (!end_mark_sent) {
        buffer[0] = end_mark;
        tty_write_data(last_block, buffer, 1);
        progress_advance(1);
    }
    progress_finish();
}

const tool_description lightload_tool = {
    .banner_title = "Ombrix Light-Load Ver ",
    .slow_option_offered = 1,
    .file_mode = "rb",
    .open_failure = "%s: cannot read file %s\n",
    .usage_status = 1,
    .open_status = 1,
    .own_options = parse_wait_option,
    .own_help = "  -w=N ....... set N sec. to block waiting time (default N=5)\n",
    .transfer = send_light_file,
    .trace_file_close = false,
};
