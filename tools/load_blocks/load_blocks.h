#pragma once
// The loading tools' way of cutting a file into numbered blocks, shared by Light-Load and
// Option-Load: blocks of 512 numbered from 1; a block whose last byte is the end mark 0x1A is
// numbered 0xFFFF and is the last one sent (the handheld takes nothing after it); a read of fewer
// than 512 bytes meets the end of the file; without an end mark a one-byte block 0x1A numbered
// 0xFFFF is added.

#include <cstdint>
#include <cstdio>

struct file_loader {
    uint8_t rewrite_from;  // the second byte of block 1 reading this ...
    uint8_t rewrite_to;    // ... is sent as this
    // Sends one block; returns once the handheld may have the next.
    void (*send)(uint16_t block_number, const uint8_t* buffer, uint16_t n);
    // Called after each block taken from the file (not after the added end-mark block); or null.
    void (*after_block)();
    // A file ending in a full block closed by the end mark is followed by an empty frame
    // numbered 0 (Light-Load, whose handheld passes over it; Option-Load's would never answer).
    bool empty_frame_after_end_mark;
};

// Sends the file with the progress meter, up to the block numbered 0xFFFF; bytes of the file
// after that block are not sent, and a warning says how many. A read error ends the program
// with status 1.
void load_file_blocks(std::FILE* file, const file_loader& loader);
