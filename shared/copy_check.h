#pragma once
// The second copy that a receiving tool asks for on a line that has spoilt a frame (optionsave,
// backup). The 16-bit sum cannot see two changes that cancel, nor a changed block number, which
// it does not cover: once the line has shown that it spoils frames, a block that passes its
// checksum is taken only when a second copy agrees with it, number and bytes, for the next
// copy_check_blocks blocks (counted afresh from each frame refused). A clean line never gets
// here, so its exchange keeps its bytes.

#include <cstdint>

#include "toolkit/frames.h"

inline constexpr int copy_check_blocks = 64;
// Copies of one block that passed their checksums with no two in a row alike: the line (or the
// handheld) is past trusting.
inline constexpr int copy_check_limit = 20;

struct copy_check {
    int blocks_to_check = 0;     // 0: the line has been clean; blocks are taken at once
    bool block_checked = false;  // the block at hand is checked however clean the line has been
    bool held = false;           // a copy waits for its second
    int copies = 0;              // of the block at hand
    uint16_t number = 0;
    uint16_t length = 0;
    uint8_t data[block_size] = {};
};

// A frame was refused: the next blocks are checked.
void copy_check_spoilt(copy_check& check);

// The block at hand is taken only when a second copy agrees, however clean the line has been (a
// comparison's block that differs from the file's), until it is taken.
void copy_check_block(copy_check& check);

// A frame that passed its checksum: 1 it may be taken (the line has been clean, or it agrees with
// the copy before it); 0 it is held, and is to be refused so that the handheld sends it again.
// Ends the program when copy_check_limit copies never agree.
int16_t copy_check_agrees(copy_check& check, uint16_t number, const uint8_t* data, uint16_t length);

// The block at hand was taken: the held copy goes, and the line's clean count goes on.
void copy_check_taken(copy_check& check);
