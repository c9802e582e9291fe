#include "tools/optionsave/optionsave.h"

#include <cstring>

#include "shared/announce.h"
#include "shared/copy_check.h"
#include "toolkit/file.h"
#include "toolkit/frame_reader.h"
#include "toolkit/frame_writer.h"
#include "toolkit/waits.h"

void receive_option_file(std::FILE* file) {
    uint8_t buffer[block_size];
    // The block acknowledged last: the handheld sends it again when our ACK was lost.
    uint8_t acked[block_size];
    uint16_t acked_length = 0;
    bool acked_any = false;
    uint16_t expected = 1;
    copy_check copies;
    wait_start("start sending the option data on it");
    for (;;) {
        uint8_t kind = 0;
        uint8_t code = 0;
        if (tty_read_frame_start(&kind, &code) == 0 || code != ENQ) {
            continue;  // opens no block
        }
        // A frame cut short is refused like a bad one.
        uint16_t block_number = 0;
        uint16_t length = 0;
        if (answer_and_await_data() == 0 || tty_read_data_header(&block_number, &length) == 0) {
            copy_check_spoilt(copies);
            tty_write_command(NAK);
            continue;
        }
        // The checksum is looked at first: the block number is not covered by it, so a frame
        // that fails it may carry a number the line changed, and is refused like any bad frame.
        if (tty_read_data_body(buffer, length) != 0) {
            copy_check_spoilt(copies);
            tty_write_command(NAK);
            continue;
        }
        bool again = acked_any && block_number == static_cast<uint16_t>(expected - 1);
        bool repeat = again && length == acked_length && std::memcmp(buffer, acked, length) == 0;
        // On a line that spoils frames, the number is judged on a block that two copies agree on.
        if (!repeat) {
            if (copy_check_agrees(copies, block_number, buffer, length) == 0) {
                tty_write_command(NAK);
                continue;
            }
            copy_check_taken(copies);
        }
        if (block_number != last_block && block_number != expected && !again) {
            tool_fail("%s: sequence error\n");
        }
        if (again) {
            if (!repeat) {
                tool_fail("%s: sequence error\n");
            }
            tty_write_command(ACK);
            continue;
        }
        if (file_put_block(file, buffer, length) == 0) {
            tool_fail("%s: write failed\n");
        }
        tty_write_command(ACK);
        if (block_number == last_block) {
            return;
        }
        char name[24];
        std::snprintf(name, sizeof name, "block %u", static_cast<unsigned>(block_number));
        wait_block(name);
        std::memcpy(acked, buffer, length);
        acked_length = length;
        acked_any = true;
        expected++;
    }
}

const tool_description optionsave_tool = {
    .banner_title = "Ombrix Option-Save Ver ",
    .slow_option_offered = 0,
    .file = received_file,
    .usage_status = 255,
    .transfer = receive_option_file,
};
