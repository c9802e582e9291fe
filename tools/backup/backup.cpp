#include "tools/backup/backup.h"

#include "platform/dos.h"
#include "shared/header_blocks.h"
#include "toolkit/frame_reader.h"
#include "toolkit/frame_writer.h"
#include "toolkit/progress.h"

namespace {

// What the data phase has put into the file, for the report of a short backup.
uint32_t area_blocks = 0;
int64_t area_bytes = 0;

}  // namespace

int16_t receive_blocks(std::FILE* file, block_consumer consumer) {
    uint8_t buffer[block_size];
    uint16_t block_number = 0;
    uint16_t length = 0;
    bool taken_any = false;
    uint16_t taken_number = 0;
    // The handheld announces its next block only once it has taken the verdict: an announcement
    // in place of its ACK opens the next block. After a phase's last block it is dropped, and
    // the handheld, getting no SYN, announces again.
    bool announced = false;
    for (;;) {
        uint8_t kind = 0;
        uint8_t code = ENQ;
        if (!announced && tty_read_frame_start(&kind, &code) == 0) {
            tool_fail("%s: check sum error\n");  // cut short
        }
        announced = false;
        if (code != ENQ) {
            tty_write_command(CAN);
            return 0;
        }
        tty_write_command(SYN);
        // Until the data frame comes; the handheld announcing again has missed the SYN.
        for (;;) {
            if (tty_read_frame_start(&kind, &code) == 0) {
                tool_fail("%s: check sum error\n");
            }
            if (kind == kind_data) {
                break;
            }
            if (kind == kind_command && code == ENQ) {
                tty_write_command(SYN);
            }
        }
        if (tty_read_data_header(&block_number, &length) == 0 ||
            tty_read_data_body(buffer, length) != 0) {
            tool_fail("%s: check sum error\n");
        }
        // The handheld sends a block again when it missed our verdict: answered, not kept twice.
        if (!taken_any || block_number != taken_number) {
            consumer(block_number, buffer, length, file);
        }
        taken_any = true;
        taken_number = block_number;
        tty_write_command(ACK);
        if (block_number != last_block) {
            block_number++;
        }
        tty_wait_command(ENQ, SYN, -1);
        const uint8_t verdict[1] = {ACK};
        int16_t answer = 0;
        do {
            tty_write_data(block_number, verdict, 1);
            answer = tty_wait_answer(ACK, NAK, ENQ);
        } while (answer == 0);
        announced = answer == 2;
        if (block_number == last_block) {
            return 1;
        }
    }
}

void write_file_block(uint16_t block_number, const uint8_t* data, uint16_t length,
                      std::FILE* file) {
    if (block_number != last_block) {
        progress_block_line(static_cast<uint16_t>(block_number - 1),
                            static_cast<int32_t>(area_blocks + 1));
    }
    if (file_put_block(file, data, length) == 0) {
        tool_fail("%s: write failed\n");
    }
    area_blocks++;
    area_bytes += length;
}

void receive_backup(std::FILE* file) {
    area_blocks = 0;
    area_bytes = 0;
    receive_blocks(nullptr, check_header_block);
    progress_status_start(data_phase_blocks);
    int16_t whole = receive_blocks(file, write_file_block);
    // A backup that Restore could not give back as the handheld's whole area is no success.
    if (whole == 0 || area_bytes < data_area_size) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "the handheld ended the backup after %lu blocks; the file holds %lld bytes",
                      static_cast<unsigned long>(area_blocks), static_cast<long long>(area_bytes));
        throw program_end{1, text};
    }
}

const tool_description backup_tool = {
    .banner_title = "Ombrix Backup Ver ",
    .slow_option_offered = 0,
    .file_mode = "wb",
    .open_failure = "%s: cannot create file %s\n",
    .usage_status = 1,
    .open_status = 255,
    .own_options = nullptr,
    .own_help = nullptr,
    .check_file = nullptr,
    .transfer = receive_backup,
    .trace_file_close = false,
};
