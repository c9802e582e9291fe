#include "tools/lightload/lightload.h"

#include <cstdio>
#include <cstring>

#include "shared/load_blocks.h"
#include "toolkit/frame_writer.h"
#include "toolkit/port.h"

int16_t block_wait_seconds = 5;

namespace {

// The handheld gives no answer: it is given time instead.
void pause_after_block() {
    tty_delay(block_wait_seconds);
}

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
    // Unsigned 16-bit arithmetic makes overflow wrap: "65541" ends as 5. Text without digits gives
    // 0.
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
    const char* took = nullptr;  // the last -w that took the next argument as its value
    const char* value_taken = nullptr;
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
                std::fprintf(stderr, "%s: %s needs a value: -w=N, or -w N before the file name\n",
                             program_name, arg);
                return -1;
            }
            value = argv[i + 1];
            used = 2;
            took = arg;
            value_taken = value;
        }
        block_wait_seconds = decimal_value(value);
        for (int16_t j = i; j + used <= count; j++) {
            argv[j] = argv[j + used];
        }
        count = static_cast<int16_t>(count - used);
    }
    if (count == 1 && took != nullptr) {
        // A file name became the value, so none is left ("-w5 file").
        std::fprintf(stderr, "%s: %s took %s as its value, and no file name is left; write -w=%s\n",
                     program_name, took, value_taken, took[2] != '\0' ? took + 2 : "N");
        return -1;
    }
    return count;
}

void send_light_file(std::FILE* file) {
    load_file_blocks(file, {'i', 'I', tty_write_data, pause_after_block, true});
    // The handheld answers nothing: echoes that came back changed or not at all are the only
    // sign that the line may have damaged what it received.
    int64_t bad = int64_t{tty_echo.changed} + tty_echo.missing;
    if (bad > 0) {
        std::fprintf(stderr,
                     "%s: %lld %s came back changed or not at all: the line may have damaged "
                     "frames, and the handheld may not have the whole file; send it again to be "
                     "sure\n",
                     program_name, static_cast<long long>(bad), bad == 1 ? "echo" : "echoes");
    }
}

const tool_description lightload_tool = {
    .banner_title = "Ombrix Light-Load Ver ",
    .slow_option_offered = 1,
    .file = sent_file,
    .usage_status = 1,
    .own_options = parse_wait_option,
    .own_help = "  -w=N ....... set N sec. to block waiting time (default N=5)\n",
    .transfer = send_light_file,
};
