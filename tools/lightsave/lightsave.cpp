/*
 * Takes a one-way stream of numbered frames and appends the data of each to the file until the one
 * numbered last_block. Nothing is answered, so a damaged frame cannot be asked for again, and a
 * failure ends the program through tool_fail. Each turn reads in the order of the wire: two lead
 * bytes, the header, then the body with its checksum, and data is written only once that sum has
 * passed.
 */
#include "tools/lightsave/lightsave.h"

#include "toolkit/file.h"
#include "toolkit/frame_reader.h"
#include "toolkit/waits.h"

namespace {

void trace2(const char* line) {
    if (debug_level >= 2) {
        std::fputs(line, stdout);
    }
}

}  // namespace

void receive(std::FILE* file) {
    uint8_t buffer[block_size];
    uint16_t expected = 0;
    trace2("start receive\n");
    wait_start("start sending the light data on it");
    for (;;) {
        trace2("loop receive\n");
        expected++;
        tty_sync(0);
        uint8_t kind = 0;
        uint8_t fixed = 0;
        uint16_t block_number = 0;
        uint16_t length = 0;
        // Neither kind nor abort byte is tested; a frame cut short is a bad one.
        if (tty_read_frame_char(&kind) == 0 || tty_read_frame_char(&fixed) == 0 ||
            tty_read_data_header(&block_number, &length) == 0) {
            tool_fail("%s: check sum error\n");
        }
        trace2("check receive block No\n");
        // The last frame is let through whatever the count: after blocks 1 and 2, either 3 or
        // last_block is accepted.
        if (block_number != last_block && block_number != expected) {
            tool_fail("%s: sequence error\n");
        }
        int16_t good = tty_read_data_body(buffer, length);
        trace2("do receive checksum\n");
        if (good != 0) {
            tool_fail("%s: check sum error\n");
        }
        if (file_put_block(file, buffer, length) == 0) {
            tool_fail("%s: write failed\n");
        }
        if (block_number == last_block) {
            trace2("end receive\n");
            return;
        }
        // The longest name, "block 65534", needs 12 bytes with its terminator.
        char name[24];
        std::snprintf(name, sizeof name, "block %u", static_cast<unsigned>(block_number));
        wait_block(name);
    }
}

const tool_description lightsave_tool = {
    .banner_title = "Ombrix Light-Save Ver ",
    .slow_option_offered = 0,
    .file = received_file,
    .usage_status = 255,
    .transfer = receive,
    .trace_file_close = true,
};
