// The bytes that some faults put on the line in place of the handheld's own answers: a data
// frame where a SYN belongs, a SYN cut short, a burst of noise between frames, an oversized
// verdict. Built here, apart from the roles, so that their bytes can be checked on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frames.h"

constexpr uint8_t wrong_kind = 0x80;   // fault verdict-kind: no kind byte of a frame
constexpr uint8_t wrong_fixed = 0x11;  // fault verdict-fixed: offset 7 of a data frame

// n bytes of capital letters: no 00 and no 96 among them, so no preamble hides in a frame's
// data.
std::vector<uint8_t> filler_bytes(size_t n);

// A well-formed data frame numbered block with n filler bytes (n up to 600: the length field
// says n, the checksum is right).
std::vector<uint8_t> stray_data_frame(uint16_t block, size_t n);

// A command frame cut short after its kind byte: the preamble and 82.
std::vector<uint8_t> short_command();

// n noise bytes, the same for the same k; no 96 among them, so they never form a preamble
// and cannot end one that follows.
std::vector<uint8_t> burst_bytes(long k, size_t n);

// The data of a verdict frame with length n (1 and more): ACK, then filler.
std::vector<uint8_t> long_verdict_data(size_t n);

// Fault swap: the first byte of data swapped with the first later one unlike it, so that the
// block changes and its 16-bit sum does not. False (data unchanged) when all its bytes are alike.
bool swap_unlike_bytes(std::vector<uint8_t>& data);
