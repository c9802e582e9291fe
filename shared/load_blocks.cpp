#include "shared/load_blocks.h"

#include <cerrno>

#include "toolkit/frames.h"
#include "toolkit/progress.h"
#include "toolkit/tool_frame.h"

namespace {

constexpr uint8_t end_mark = 0x1A;

uint16_t read_file_block(std::FILE* file, uint8_t* buffer) {
    std::size_t got = std::fread(buffer, 1, block_size, file);
    if (std::ferror(file)) {
        tool_fail_read(errno);
    }
    return static_cast<uint16_t>(got);
}

// The bytes left in the file after a block of n bytes just read into buffer, those n included.
int64_t bytes_left(std::FILE* file, uint8_t* buffer, uint16_t n) {
    int64_t left = n;
    while (n == block_size) {
        n = read_file_block(file, buffer);
        left += n;
    }
    return left;
}

}  // namespace

void load_file_blocks(std::FILE* file, const file_loader& loader) {
    uint8_t buffer[block_size];
    uint16_t block_number = 1;
    bool end_mark_sent = false;
    int64_t offset = 0;   // of the block in the file
    int64_t mark_at = 0;  // of the end mark that closed a full block
    int64_t unsent = 0;   // bytes after that end mark, which the handheld no longer takes
    progress_start(file);
    for (;;) {
        uint16_t n = read_file_block(file, buffer);
        if (end_mark_sent) {
            // The handheld has ended the transfer at block 0xFFFF: nothing more is sent but the
            // empty frame that a loader has always sent after a file's last full block.
            if (n > 0) {
                unsent = bytes_left(file, buffer, n);
                break;
            }
            if (!loader.empty_frame_after_end_mark) {
                break;
            }
        }
        if (block_number == 1 && n >= 2 && buffer[1] == loader.rewrite_from) {
            buffer[1] = loader.rewrite_to;
        }
        if (n >= 1 && buffer[n - 1] == end_mark) {
            end_mark_sent = true;
            block_number = last_block;
            mark_at = offset + n - 1;
        }
        loader.send(block_number, buffer, n);
        progress_advance(n);
        block_number++;
        offset += n;
        if (loader.after_block != nullptr) {
            loader.after_block();
        }
        if (n < block_size) {
            break;  // the read met the end of the file
        }
    }
    if (!end_mark_sent) {
        buffer[0] = end_mark;
        loader.send(last_block, buffer, 1);
        progress_advance(1);
    }
    progress_finish();
    if (unsent > 0) {
        std::fprintf(stderr,
                     "%s: the file has %lld bytes after its end mark at byte %lld; they were "
                     "not sent\n",
                     program_name, static_cast<long long>(unsent), static_cast<long long>(mark_at));
    }
}
