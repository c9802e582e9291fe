/*
 * Holds a block back on a suspect line until two copies in a row match: a refusal starts the
 * countdown, the comparison stores each unmatched copy, and taking the block clears it and counts
 * down.
 */
#include "shared/copy_check.h"

#include <cstring>

#include "toolkit/tool_frame.h"

void copy_check_spoilt(copy_check& check) {
    check.blocks_to_check = copy_check_blocks;
}

void copy_check_block(copy_check& check) {
    check.block_checked = true;
}

int16_t copy_check_agrees(copy_check& check, uint16_t number, const uint8_t* data,
                          uint16_t length) {
    if (check.blocks_to_check == 0 && !check.block_checked) {
        return 1;
    }
    if (check.held && number == check.number && length == check.length &&
        std::memcmp(data, check.data, length) == 0) {
        return 1;
    }
    if (++check.copies == copy_check_limit) {
        tool_fail("%s: no two copies of a block agree: the line is too noisy\n");
    }
    // The newest copy replaces the older one, so A, B, A never agrees. length must fit block_size.
    check.held = true;
    check.number = number;
    check.length = length;
    std::memcpy(check.data, data, length);
    return 0;
}

void copy_check_taken(copy_check& check) {
    check.held = false;
    check.block_checked = false;
    check.copies = 0;
    if (check.blocks_to_check > 0) {
        check.blocks_to_check--;
    }
}
