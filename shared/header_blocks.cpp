/*
 * Checks the opening blocks of a backup by call order: a counter picks the fixed array that the
 * received bytes must equal, and a mismatch dumps them and ends the program.
 */
#include "shared/header_blocks.h"

#include <cstring>

#include "toolkit/settings.h"
#include "toolkit/tool_frame.h"

const uint8_t bfh_block[bfh_length] = {
    0x42, 0x46, 0x48, 0x61, 0x6C, 0x6C, 0x64, 0x61, 0x74, 0x61, 0x20, 0x20, 0x62, 0x69,
    0x6E, 0x20, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x20, 0x20, 0x20, 0x20, 0x20,
};

const uint8_t bfe_block[bfe_length] = {
    0x42, 0x46, 0x45, 0x61, 0x6C, 0x6C, 0x64, 0x61, 0x74, 0x61, 0x20, 0x20, 0x62, 0x69, 0x6E, 0x00,
};

namespace {

// Kept between calls, so a second header phase in one process needs check_header_reset first.
uint16_t header_calls = 0;

bool same_block(const uint8_t* data, uint16_t length, const uint8_t* block, uint16_t size) {
    // Length goes first, so memcmp never reads beyond a shorter received block.
    return length == size && std::memcmp(data, block, size) == 0;
}

}  // namespace

void check_header_block(uint16_t, const uint8_t* data, uint16_t length, std::FILE*) {
    header_calls++;
    // A third call matches neither case and fails whatever its bytes.
    bool good = (header_calls == 1 && same_block(data, length, bfh_block, bfh_length)) ||
                (header_calls == 2 && same_block(data, length, bfe_block, bfe_length));
    if (good) {
        return;
    }
    std::fprintf(stderr, "%s: illegal header\n", program_name);
    for (uint16_t i = 0; i < length; i++) {
        std::fprintf(stderr, " %02X", data[i]);
    }
    std::fprintf(stderr, "\n");
    tool_exit(1);
}

void check_header_reset() {
    header_calls = 0;
}
