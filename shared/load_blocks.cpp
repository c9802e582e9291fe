/*
 * Reads a file in pieces of block_size, hands each to loader.send under a rising number, and stops
 * after the first short read. The optional after_block hook runs after each piece.
 */
#include "shared/load_blocks.h"

#include "toolkit/frames.h"
#include "toolkit/progress.h"
#include "toolkit/tool_frame.h"

namespace {

constexpr uint8_t end_mark = 0x1A;

}  // namespace

void load_file_blocks(std::FILE* file, const file_loader& loader) {
    uint8_t buffer[block_size];
    uint16_t block_number = 1;
    bool end_mark_sent = false;
    progress_start(file);
    for (;;) {
        std::size_t got = std::fread(buffer, 1, block_size, file);
        // Tested before the count is used, since a failed read also comes back short and would
        // pass for the end of the file.
        if (std::ferror(file)) {
            progress_break();
            tool_fail("%s: read failed\n");
        }
        uint16_t n = static_cast<uint16_t>(got);
        if (block_number == 1 && n >= 2 && buffer[1] == loader.rewrite_from) {
            buffer[1] = loader.rewrite_to;
        }
        if (n >= 1 && buffer[n - 1] == end_mark) {
            end_mark_sent = true;
            block_number = last_block;
        }
        loader.send(block_number, buffer, n);
        progress_advance(n);
        block_number++;
        if (loader.after_block != nullptr) {
            loader.after_block();
        }
        if (n < block_size) {
            break;  // the read met the end of the file
        }
    }
    // A 5-byte file without the mark goes out as block 1, then as last_block with the single byte
    // 1A.
    if (!end_mark_sent) {
        buffer[0] = end_mark;
        loader.send(last_block, buffer, 1);
        progress_advance(1);
    }
    progress_finish();
}
