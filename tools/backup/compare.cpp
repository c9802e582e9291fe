/*
 * Compares the handheld's data area with an open file through a window of one block that slides
 * along the file. compare_area resets the shared state and runs the header phase, then the data
 * phase, in which receive_blocks puts a block to compare_judge and hands a taken one to
 * compare_file_block. The judge fills and reads the window; only the consumer moves it on. The
 * tallies the consumer leaves behind are turned into the verdict by difference().
 */
#include "tools/backup/compare.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "shared/header_blocks.h"
#include "toolkit/file.h"
#include "toolkit/frames.h"
#include "toolkit/progress.h"
#include "toolkit/tool_frame.h"
#include "toolkit/waits.h"
#include "tools/backup/backup.h"

namespace {

std::string file_name = "the file";
std::FILE* compared = nullptr;

// The file's bytes from where the area has come to: a block and its copies are judged against
// the same bytes until it is taken.
uint8_t ahead[block_size];
// Bytes at the start of ahead that still wait for a block; after a fill it is below block_size
// only when the file has ended.
uint16_t ahead_length = 0;
bool ahead_filled = false;
int64_t file_read = 0;  // bytes read from the file so far
bool file_ended = false;

uint32_t area_blocks = 0;
int64_t area_bytes = 0;
uint32_t differing = 0;
uint16_t first_differing = 0;  // its number

void fill_ahead() {
    if (ahead_filled) {
        return;
    }
    ahead_filled = true;
    if (file_ended) {
        return;
    }
    // A short block leaves a rest in the window: of 512 bytes held, a block of 100 leaves 412, and
    // 100 more are read in behind them.
    std::size_t want = block_size - ahead_length;
    // fread need not set errno, so it is cleared first, and a 0 found after a failure is reported
    // as EIO.
    errno = 0;
    std::size_t got = std::fread(ahead + ahead_length, 1, want, compared);
    ahead_length = static_cast<uint16_t>(ahead_length + got);
    file_read += static_cast<int64_t>(got);
    if (got < want) {
        if (std::ferror(compared)) {
            int error = errno;
            tool_end(1, "cannot read " + file_name + " (" +
                            std::strerror(error != 0 ? error : EIO) + ")");
        }
        file_ended = true;
    }
}

std::string count_text(uint32_t n, const char* one, const char* more) {
    return std::to_string(n) + " " + (n == 1 ? one : more);
}

// After the data phase: the line that tells how the handheld's area differs from the file, or
// "" when it holds exactly the file.
std::string difference() {
    // The last block's consumer left the window unfilled, so only this fill shows whether the file
    // goes on past the area.
    fill_ahead();
    bool longer = ahead_length > 0;
    if (differing == 0 && !longer) {
        return "";
    }
    std::string text = "the handheld does not hold exactly " + file_name + ": ";
    std::string area = std::to_string(area_bytes);
    // With nothing left over the file was read to its end, and file_read is its size; otherwise
    // file_read stops at the window, and the size has to be asked for.
    int64_t size = longer ? file_size(compared) : file_read;
    std::string holds = size >= 0 ? "holds " + std::to_string(size) + " bytes" : "goes on";
    if (differing == 0) {
        return text + "its " + area + " bytes are the start of " + file_name + ", which " + holds;
    }
    text += count_text(differing, "block differs", "blocks differ") + ", the first " +
            data_block_name(first_differing);
    if (longer || file_read != area_bytes) {
        text += "; " + file_name + " " + holds + ", the handheld's area " + area;
    }
    return text;
}

}  // namespace

void compare_file_named(const char* name) {
    file_name = name;
}

int16_t compare_judge(const uint8_t* data, uint16_t length) {
    fill_ahead();
    // The length is tested first because ahead holds stale bytes beyond ahead_length.
    return length <= ahead_length && std::memcmp(data, ahead, length) == 0 ? 1 : 0;
}

void compare_file_block(uint16_t block_number, const uint8_t* data, uint16_t length, std::FILE*) {
    show_data_block(block_number, area_blocks);
    // Each unequal block raises the count, but only the first finds it at 0 and leaves its number.
    if (compare_judge(data, length) == 0 && differing++ == 0) {
        first_differing = block_number;
    }
    // Near the file's end the window can be shorter than the block; passing only what is there
    // keeps ahead_length from wrapping below 0.
    uint16_t passed = length < ahead_length ? length : ahead_length;
    std::memmove(ahead, ahead + passed, ahead_length - passed);
    ahead_length = static_cast<uint16_t>(ahead_length - passed);
    ahead_filled = false;
    area_blocks++;
    area_bytes += length;
}

void compare_area(std::FILE* file, bool announced) {
    backup_start();
    compared = file;
    ahead_length = 0;
    ahead_filled = false;
    file_read = 0;
    file_ended = false;
    area_blocks = 0;
    area_bytes = 0;
    differing = 0;
    if (!announced) {
        wait_start("start the backup on it");
    }
    receive_blocks(nullptr, check_header_block, nullptr, announced);
    progress_status_start(data_phase_blocks);
    if (receive_blocks(file, compare_file_block, compare_judge) == 0) {
        tool_end(1, "the handheld ended the backup after " + std::to_string(area_blocks) +
                        " blocks, before its whole area had come");
    }
    std::string text = difference();
    if (!text.empty()) {
        tool_end(1, text);
    }
    progress_status_done(static_cast<int32_t>(area_blocks), area_bytes);
    std::fprintf(stderr, "%s: the handheld holds exactly %s\n", program_name, file_name.c_str());
}
