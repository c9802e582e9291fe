#include "tools/backup/backup.h"

#include "platform/dos.h"
#include "shared/header_blocks.h"
#include "toolkit/frame_reader.h"
#include "toolkit/frame_writer.h"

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
    for (;;) {
        uint8_t kind = 0;
        uint8_t code = 0;
        tty_read_frame_start(&kind, &code);
        if (code != ENQ) {
            tty_write_command(CAN);
            return 0;
        }
        tty_write_command(SYN);
        do {
            tty_read_frame_start(&kind, &code);
        } while (kind != kind_data);
        tty_read_data_header(&block_number, &length);
        if (length > block_size) {
            tool_fail("%s: check sum error\n");  // no sender makes such a frame: it is corrupt
        }
        uint16_t sum = tty_read_block(buffer, length);
        uint16_t checksum = 0;
        tty_read_word(&checksum);
        if (checksum != sum) {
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
        do {
            tty_write_data(block_number, verdict, 1);
        } while (tty_wait_command(-1, ACK, NAK) == 0);
        if (block_number == last_block) {
            return 1;
        }
    }
}

void write_file_block(uint16_t block_number, const uint8_t* data, uint16_t length,
                      std::FILE* file) {
    if (block_number != last_block) {
        std::fprintf(stderr, "block no %04X\n", static_cast<uint16_t>(block_number - 1));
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
    int16_t whole = receive_blocks(file, write_file_block);
    // A backup that Restore could not give back as the handheld's whole area is no success.
    if (whole == 0 || area_bytes < data_area_size) {
        std::fprintf(stderr,
                     "%s: the handheld ended the backup after %lu blocks; the file holds "
                     "%lld bytes\n",
                     program_name, static_cast<unsigned long>(area_blocks),
                     static_cast<long long>(area_bytes));
        dos_exit(1);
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
    .transfer = receive_backup,
    .trace_file_close = false,
};
