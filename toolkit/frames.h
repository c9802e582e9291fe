#pragma once
// The frames of the link, as the reader and the writer both lay them out:
//
//   preamble   00 00 00 00 00 96 (a reader takes a 96 after at least three zeros)
//   command    preamble 82 code
//   data       preamble 81 10 block(2) 01 40 FE length(2) data(length) checksum(2)
//
// Every 16-bit value travels low byte first; the checksum is the sum of the data bytes. An abort
// byte of the handheld may stand in place of a kind byte.

#include <cstdint>

inline constexpr uint16_t block_size = 512;
inline constexpr int preamble_zeros = 3;  // a reader takes a 96 after at least this many zeros
inline constexpr uint16_t last_block = 0xFFFF;

inline constexpr uint8_t kind_data = 0x81;
inline constexpr uint8_t kind_command = 0x82;
inline constexpr uint8_t abort_fa = 0xFA;
inline constexpr uint8_t abort_fe = 0xFE;

inline constexpr int16_t ENQ = 5;
inline constexpr int16_t ACK = 6;
inline constexpr int16_t NAK = 21;
inline constexpr int16_t SYN = 22;
inline constexpr int16_t CAN = 24;

inline bool is_abort_byte(uint8_t kind) {
    return kind == abort_fa || kind == abort_fe;
}

// A run of zeros counted only as far as a preamble needs: an endless run never overflows.
inline int count_zero(int zeros) {
    return zeros < preamble_zeros ? zeros + 1 : zeros;
}
