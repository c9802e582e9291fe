#include "tools/backup/backup.h"

#include <cstring>
#include <string>

#include "shared/announce.h"
#include "shared/copy_check.h"
#include "shared/header_blocks.h"
#include "toolkit/file.h"
#include "toolkit/frame_reader.h"
#include "toolkit/frame_writer.h"
#include "toolkit/progress.h"
#include "toolkit/waits.h"
#include "tools/backup/compare.h"

namespace {

// What the data phase has put into the file, for the report of a short backup.
uint32_t area_blocks = 0;
int64_t area_bytes = 0;

// Bad frames in a row, or refusals of one verdict, before the line counts as hopeless.
constexpr int max_refusals = 20;
// Receive time-outs in a row after the last block's verdict, sent again after each, before the
// handheld counts as done: its ACK was lost, and it has nothing more to say.
constexpr int max_end_silences = 3;

// Kept over both phases: a line that spoilt a header frame spoils data frames too.
copy_check copies;

}  // namespace

int16_t receive_blocks(std::FILE* file, block_consumer consumer, block_judge judge,
                       bool announced) {
    uint8_t buffer[block_size];
    uint16_t block_number = 0;
    uint16_t length = 0;
    // The block taken last, to know it when the handheld sends it again.
    uint8_t taken[block_size];
    uint16_t taken_length = 0;
    uint16_t taken_number = 0;
    bool taken_any = false;
    int refusals = 0;
    uint16_t expected = 1;  // the handheld's count: 1, 3, 5, ...
    // The handheld announces its next block only once it has taken the verdict: an announcement
    // in place of its ACK opens the next block. After a phase's last block it is dropped, and
    // the handheld, getting no SYN, announces again.
    for (;;) {
        uint8_t kind = kind_command;
        uint8_t code = ENQ;
        if (!announced && tty_read_frame_start(&kind, &code) == 0) {
            continue;  // cut short: the handheld announces again
        }
        announced = false;
        // Only ENQ opens a block, and CAN or a data frame ends the phase: a command frame with
        // another code, or a frame of no kind, is what the line garbled or left over, and the
        // handheld announces again.
        bool noise = kind == kind_command ? code != ENQ && code != CAN : kind != kind_data;
        if (noise && code != ENQ) {
            continue;
        }
        if (code != ENQ) {
            tty_write_command(CAN);
            return 0;
        }
        // A bad frame is refused, and the handheld announces the same block again.
        if (answer_and_await_data() == 0 || tty_read_data_header(&block_number, &length) == 0 ||
            tty_read_data_body(buffer, length) != 0) {
            if (++refusals == max_refusals) {
                tool_fail("%s: check sum error\n");
            }
            copy_check_spoilt(copies);
            tty_write_command(NAK);
            continue;
        }
        refusals = 0;
        // The same block again, its verdict lost: answered in full, kept once.
        bool again = taken_any && block_number == taken_number && length == taken_length &&
                     std::memcmp(buffer, taken, length) == 0;
        if (!again) {
            // A copy equal to the file's is the handheld's: damage on the line that left it so
            // is past belief. One that differs may be the line's work: a second copy decides.
            int16_t equal = judge != nullptr ? judge(buffer, length) : 0;
            if (judge != nullptr && equal == 0) {
                copy_check_block(copies);
            }
            if (equal == 0 && copy_check_agrees(copies, block_number, buffer, length) == 0) {
                tty_write_command(NAK);
                continue;
            }
            copy_check_taken(copies);
            consumer(block_number, buffer, length, file);
            std::memcpy(taken, buffer, length);
            taken_length = length;
            taken_number = block_number;
            taken_any = true;
        }
        tty_write_command(ACK);
        // No checksum covers the block number. One other than the handheld's count would have
        // it (the last one's plus 2), and not the end's, may have changed on the line: if the
        // handheld refuses the verdict it numbers, the count's number and the end's are offered
        // in turn.
        uint16_t numbers[3] = {block_number, expected, last_block};
        int offered = 1;
        if (block_number != expected && block_number != last_block) {
            offered = expected == last_block ? 2 : 3;
        }
        tty_wait_command(ENQ, SYN, -1);
        const uint8_t verdict[1] = {ACK};
        int16_t answer = 0;
        int silences = 0;
        int refused = 0;
        for (int verdicts = 0;; verdicts++) {
            block_number = numbers[verdicts % offered];
            uint16_t verdict_number =
                block_number == last_block ? last_block : static_cast<uint16_t>(block_number + 1);
            tty_write_data(verdict_number, verdict, 1);
            // A silence: the verdict or the handheld's answer was lost, and the verdict goes
            // again. After the last block a silence that lasts is a lost ACK: the phase is done.
            answer = tty_wait_answer_or_silence(ACK, NAK, ENQ);
            silences = answer < 0 ? silences + 1 : 0;
            if (answer > 0) {
                break;
            }
            if (block_number == last_block && silences == max_end_silences) {
                answer = 1;
                break;
            }
            // A silence is no refusal: a handheld that has stopped ends the run by the silence
            // bound (toolkit/waits.h), with a message that says so.
            if (answer == 0 && ++refused == max_refusals) {
                tool_fail("%s: the handheld refused the verdict 20 times\n");
            }
        }
        announced = answer == 2;
        if (block_number == last_block) {
            return 1;
        }
        expected = static_cast<uint16_t>(block_number + 2);
    }
}

std::string data_block_name(uint16_t block_number) {
    if (block_number == last_block) {
        return "the end block";
    }
    char name[24];
    std::snprintf(name, sizeof name, "block no %04X", static_cast<uint16_t>(block_number - 1));
    return name;
}

void show_data_block(uint16_t block_number, uint32_t blocks_before) {
    if (block_number != last_block) {
        progress_block_line(static_cast<uint16_t>(block_number - 1),
                            static_cast<int32_t>(blocks_before + 1));
    }
    wait_block(data_block_name(block_number).c_str());
}

void write_file_block(uint16_t block_number, const uint8_t* data, uint16_t length,
                      std::FILE* file) {
    show_data_block(block_number, area_blocks);
    if (file_put_block(file, data, length) == 0) {
        tool_fail("%s: write failed\n");
    }
    area_blocks++;
    area_bytes += length;
}

void backup_start() {
    area_blocks = 0;
    area_bytes = 0;
    copies = copy_check{};
}

void receive_backup(std::FILE* file) {
    if (compare_mode != 0) {
        compare_area(file);
        return;
    }
    backup_start();
    wait_start("start the backup on it");
    receive_blocks(nullptr, check_header_block);
    progress_status_start(data_phase_blocks);
    int16_t whole = receive_blocks(file, write_file_block);
    // A backup that Restore could not give back as the handheld's whole area is no success.
    if (whole == 0 || area_bytes != data_area_size) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "the handheld ended the backup after %lu blocks; the file holds %lld bytes",
                      static_cast<unsigned long>(area_blocks), static_cast<long long>(area_bytes));
        tool_end(1, text);
    }
    progress_status_done(static_cast<int32_t>(area_blocks), area_bytes);
}

void name_compared_file(std::FILE*, const char* name) {
    compare_file_named(name);
}

const tool_description backup_tool = {
    .banner_title = "Ombrix Backup Ver ",
    .slow_option_offered = 0,
    .file = received_file,
    .usage_status = 1,
    .own_help = "  --compare .. compare the handheld's area with the file; nothing is written\n",
    .check_file = name_compared_file,
    .transfer = receive_backup,
    .compare_option = "--compare",
};
