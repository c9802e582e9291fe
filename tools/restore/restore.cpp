#include "tools/restore/restore.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "shared/header_blocks.h"
#include "toolkit/file.h"
#include "toolkit/frame_reader.h"
#include "toolkit/frame_writer.h"
#include "toolkit/port.h"
#include "toolkit/progress.h"
#include "toolkit/waits.h"
#include "tools/backup/compare.h"

namespace {

constexpr uint16_t end_counter = 0x601;  // after 768 data frames numbered 1, 3, ..., 0x5FF

// Blocks and verdicts the line damaged, over both phases.
int32_t sent_again = 0;
// What the data phase has sent: for the closing line.
int32_t area_blocks = 0;
int64_t area_bytes = 0;

// The file's name, for the note after a restore and the comparison.
std::string restored_name;

// The handheld's verdict on the block just sent: a well-formed frame whose first byte is ACK.
// An empty verdict carries no ACK and counts as a refusal.
bool verdict_is_ack() {
    uint8_t verdict[block_size] = {};
    uint16_t verdict_length = 0;
    if (tty_wait_data(verdict, &verdict_length) != 0) {
        // The rest of a refused frame must not meet the announcement that follows.
        tty_settle();
        return false;
    }
    return verdict_length >= 1 && verdict[0] == ACK;
}

}  // namespace

void send_blocks(std::FILE* file, block_source source) {
    uint8_t block[block_size];
    uint16_t block_counter = 0;
    for (;;) {
        uint16_t length = source(block, block_size, file, &block_counter);
        for (;;) {
            tty_wait_command(ENQ, SYN, -1);
            tty_write_data(block_counter, block, length);
            // The handheld announces its verdict only once it has taken the block: an ENQ here
            // means its ACK was lost on the line.
            int16_t answer = tty_wait_answer(ACK, NAK, ENQ);
            if (answer == 0) {
                count_frame_sent_again(sent_again);
                continue;
            }
            if (answer == 1) {
                tty_wait_command(-1, ENQ, -1);
            }
            tty_write_command(SYN);
            if (verdict_is_ack()) {
                break;
            }
            count_frame_sent_again(sent_again);
        }
        tty_write_command(ACK);
        if (block_counter != last_block) {
            block_counter++;
        }
        if (block_counter == last_block) {
            return;
        }
    }
}

uint16_t next_header_block(uint8_t* buffer, uint16_t, std::FILE*, uint16_t* block_counter) {
    if (*block_counter == 0) {
        *block_counter = 1;
        std::memcpy(buffer, bfh_block, bfh_length);
        return bfh_length;
    }
    *block_counter = last_block;
    std::memcpy(buffer, bfe_block, bfe_length);
    return bfe_length;
}

uint16_t next_file_block(uint8_t* buffer, uint16_t size, std::FILE* file, uint16_t* block_counter) {
    progress_block_line(*block_counter, *block_counter / 2);
    char name[24];
    std::snprintf(name, sizeof name, "block no %04X", *block_counter);
    wait_block(name);
    area_blocks++;
    (*block_counter)++;
    if (*block_counter == end_counter) {
        *block_counter = last_block;
        return 0;
    }
    std::size_t got = std::fread(buffer, 1, size, file);
    if (std::ferror(file)) {
        // Sending empty blocks in place of unreadable data would restore a wrong data area.
        tool_fail_read(errno);
    }
    area_bytes += static_cast<int64_t>(got);
    return static_cast<uint16_t>(got);
}

int16_t short_restore_allowed = 0;

namespace {

// The warning on the area has been given already, with the question before the port.
bool area_told = false;

// What is said of a file that is not one whole data area; empty for one that is, or whose size
// cannot be known in advance.
std::string area_warning(int64_t size) {
    char line[240] = "";
    if (size >= 0 && size < data_area_size) {
        std::snprintf(line, sizeof line,
                      "%s: the file holds %lld bytes, not a whole data area of %lld; the "
                      "handheld's area will be filled with them and empty blocks after them\n",
                      program_name, static_cast<long long>(size),
                      static_cast<long long>(data_area_size));
    } else if (size > data_area_size) {
        std::snprintf(line, sizeof line,
                      "%s: the file holds %lld bytes, more than a data area; only its first %lld "
                      "will be sent\n",
                      program_name, static_cast<long long>(size),
                      static_cast<long long>(data_area_size));
    }
    return line;
}

bool is_part_name(const char* name) {
    std::size_t n = std::strlen(name);
    return n >= 5 && std::strcmp(name + n - 5, ".part") == 0;
}

// Less than a whole area leaves the handheld's area mostly blank: a person at the terminal is
// asked first; a script goes on as it always did, but not with what a failed run kept.
void ask_before_a_short_restore(std::FILE* file, const char* name) {
    area_told = false;
    int64_t size = file_size(file);
    if (size <= 0 || size >= data_area_size || short_restore_allowed != 0) {
        return;
    }
    std::string question = area_warning(size) + program_name + ": restore only these " +
                           std::to_string(size) + " bytes? [y/N] ";
    int16_t answer = tool_ask_yes(question.c_str());
    if (answer == 1) {
        area_told = true;
        return;
    }
    if (answer == 0) {
        tty_check_keyboard();  // Ctrl-C rather than an answer
        tool_end(1, "nothing was sent; the handheld's data area is as it was");
    }
    if (is_part_name(name)) {
        tool_end(1, std::string(name) + " is what a failed run kept (" + std::to_string(size) +
                        " bytes, not a whole data area); to restore it all the same, "
                        "give --allow-short");
    }
}

}  // namespace

void warn_if_not_an_area(std::FILE* file) {
    if (!area_told) {
        std::fputs(area_warning(file_size(file)).c_str(), stderr);
    }
}

int16_t parse_restore_options(int16_t count, char** argv) {
    int16_t i = 1;
    while (i < count && argv[i] != nullptr) {
        if (std::strcmp(argv[i], "--allow-short") != 0) {
            i++;
            continue;
        }
        short_restore_allowed = 1;
        for (int16_t j = i; j < count; j++) {
            argv[j] = argv[j + 1];
        }
        count--;
    }
    return count;
}

void refuse_an_empty_file(std::FILE* file, const char* name) {
    int64_t size = file_size(file);
    if (size < 0) {
        // A pipe: wait for its first byte, which stays to be read.
        int first = std::getc(file);
        if (first != EOF) {
            std::ungetc(first, file);
            return;
        }
        if (std::ferror(file)) {
            int error = errno;
            tty_check_keyboard();  // a signal while it waited
            tool_fail_read(error);
        }
        size = 0;
    }
    if (size == 0) {
        // 768 empty blocks would only blank the handheld's data area.
        tool_end(1, std::string("nothing to restore in ") + name + ": the file is empty");
    }
}

void await_the_backup() {
    for (;;) {
        uint8_t kind = 0;
        uint8_t code = 0;
        if (tty_read_frame_start(&kind, &code) == 0) {
            continue;
        }
        if (kind == kind_command && code == ENQ) {
            return;
        }
        uint16_t number = 0;
        uint16_t length = 0;
        uint8_t verdict[block_size];
        if (kind == kind_data && tty_read_data_header(&number, &length) == 1 &&
            tty_read_data_body(verdict, length) == 0 && length >= 1 && verdict[0] == ACK) {
            tty_write_command(ACK);
        }
    }
}

void check_restore_file(std::FILE* file, const char* name) {
    if (compare_mode != 0 && file_size(file) < 0) {
        tool_end(1, std::string("--verify reads ") + name +
                        " twice, after the restore too: it cannot be a pipe");
    }
    refuse_an_empty_file(file, name);
    ask_before_a_short_restore(file, name);
    restored_name = name;
    compare_file_named(name);
}

void send_restore(std::FILE* file) {
    sent_again = 0;
    area_blocks = 0;
    area_bytes = 0;
    wait_start("start the restore on it");
    warn_if_not_an_area(file);
    send_blocks(nullptr, next_header_block);
    progress_status_start(data_phase_blocks);
    send_blocks(file, next_file_block);
    if (compare_mode == 0) {
        note_frames_sent_again(sent_again, "to be sure, run backup --compare " + restored_name +
                                               " and start a backup on the handheld, or restore "
                                               "with --verify");
        progress_status_done(area_blocks, area_bytes);
        return;
    }
    note_frames_sent_again(sent_again, "the comparison that follows tells");
    progress_status_done(area_blocks, area_bytes);
    std::fprintf(stderr, "%s: now start a backup on the handheld: its area is compared with %s\n",
                 program_name, restored_name.c_str());
    std::rewind(file);
    wait_start("start the backup on it");
    await_the_backup();
    compare_area(file, true);
}

const tool_description restore_tool = {
    .banner_title = "Ombrix Restore Ver ",
    .slow_option_offered = 1,
    .file = sent_file,
    .usage_status = 1,
    .own_options = parse_restore_options,
    .own_help =
        "  --allow-short  restore a file of less than a data area (a NAME.part too)\n"
        "               without asking\n"
        "  --verify ... then back the handheld up and compare its area with the file\n",
    .check_file = check_restore_file,
    .transfer = send_restore,
    .compare_option = "--verify",
};
