/*
 * Sends an option file block by block: load_file_blocks cuts it up and calls send_option_block,
 * which holds the next block back until this one has its ACK. Refusals over the whole file add up
 * in sent_again for the closing note.
 */
#include "tools/optionload/optionload.h"

#include "shared/load_blocks.h"
#include "toolkit/frame_writer.h"
#include "toolkit/waits.h"

namespace {

int32_t sent_again = 0;  // blocks the handheld refused

}  // namespace

void send_option_block(uint16_t block_number, const uint8_t* buffer, uint16_t n) {
    char name[24];
    if (block_number == last_block) {
        std::snprintf(name, sizeof name, "the last block went");
    } else {
        std::snprintf(name, sizeof name, "block %u went", static_cast<unsigned>(block_number));
    }
    for (;;) {
        tty_wait_command(ENQ, SYN, -1);
        tty_write_data(block_number, buffer, n);
        // Once the last block has gone, only its ACK is missing: the handheld may have it all.
        wait_block(name, block_number == last_block);
        if (tty_wait_command(-1, ACK, NAK) != 0) {
            return;
        }
        // A refused block starts over from its announcement, not from its data: after a NAK comes
        // a new ENQ and a new wait for SYN.
        count_frame_sent_again(sent_again);
    }
}

void send_option_file(std::FILE* file) {
    sent_again = 0;
    wait_start("make it ready to receive option data");
    // The ACK already paces the blocks, so no after_block function is given.
    load_file_blocks(file, {'I', 'i', send_option_block, nullptr, false});
    note_frames_sent_again(sent_again, "to be sure, save it back with optionsave and compare");
}

const tool_description optionload_tool = {
    .banner_title = "Ombrix Option-Load Ver ",
    .slow_option_offered = 1,
    .file = sent_file,
    .usage_status = 1,
    .transfer = send_option_file,
};
