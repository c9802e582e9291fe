#pragma once
// The two fixed blocks that open every backup and restore: BFH (28 bytes) and BFE (16 bytes).
// They are byte arrays, never texts: BFH holds zero bytes and has no terminating zero, and the
// final zero of BFE travels on the link.

#include <cstdint>
#include <cstdio>

inline constexpr uint16_t bfh_length = 28;
inline constexpr uint16_t bfe_length = 16;
// The handheld's data area that a backup holds and a restore sends back: 768 blocks of 512.
inline constexpr int64_t data_area_size = 393216;
// The blocks of a data phase: the area's 768 and the end block.
inline constexpr int32_t data_phase_blocks = 769;

extern const uint8_t bfh_block[bfh_length];
extern const uint8_t bfe_block[bfe_length];

// Backup's consumer of the header phase: the first block must equal BFH, the second BFE, and
// there is no third. On a mismatch writes "illegal header" with a dump of the received bytes and
// ends the program with status 1. The block number and the file are not used.
void check_header_block(uint16_t block_number, const uint8_t* data, uint16_t length,
                        std::FILE* file);
// Sets the check's count of calls back to zero, as at program start (for tests).
void check_header_reset();
