#pragma once
// Wire frames, built and split by the tests themselves, independently of the tools and the sim,
// for exact comparisons of what crossed the line:
//
//   preamble   00 00 00 00 00 96
//   command    preamble 82 code
//   data       preamble 81 10 block(2) 01 40 FE length(2) data(length) checksum(2)
//
// Every 16-bit value low byte first; the checksum is the sum of the data bytes. Also the data
// area of backup and restore as the sim moves it, and plain data to send.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace e2e {

using bytes = std::vector<uint8_t>;

// size bytes with no 0x00 and no 0x96 (so no preamble can hide in them), no 0x1A, and the
// second byte not "i" or "I": plain data that no tool rewrites or ends early.
bytes plain_data(size_t size, unsigned seed = 1);

// The first n bytes of data (all of it when shorter); from byte from on; n bytes from byte from.
bytes head(const bytes& data, size_t n);
bytes tail_from(const bytes& data, size_t from);
bytes slice(const bytes& data, size_t from, size_t n);
void append(bytes& to, const bytes& more);

inline constexpr uint8_t ENQ = 5, ACK = 6, NAK = 21, SYN = 22, CAN = 24;
bytes command_frame(uint8_t code);
bytes data_frame(uint16_t block, const bytes& data);
// A preamble and an abort byte in place of the kind byte.
bytes abort_frame(uint8_t abort_byte);
// A data frame with the data byte in the middle left out, its length field unchanged.
bytes dropped_frame(uint16_t block, const bytes& data);

// The bytes of a plan of frames: "E" ENQ, "S" SYN, "A" ACK, "N" NAK and "C" CAN command frames,
// blanks for reading only, and every other step the data frame that data_for gives for it.
bytes planned_wire(const std::string& plan, const std::function<bytes(char)>& data_for);

struct wire_frame {
    bool data = false;
    uint8_t code = 0;  // command frames
    uint16_t block = 0;
    bytes payload;  // data frames
    bool operator==(const wire_frame&) const = default;
};
// Splits a stream into whole, well-formed frames (five zeros, 0x96, a known kind, a matching
// checksum). False with the offset of the first byte that breaks the layout in bad_at.
bool split_frames(const bytes& stream, std::vector<wire_frame>& frames, size_t& bad_at);
// A short text of a frame sequence for failure messages: "ENQ D1:512 ACK ...".
std::string frames_text(const std::vector<wire_frame>& frames);
// The frames of a stream as text, and where it breaks the layout if it does.
std::string wire_text(const bytes& stream);

// ---- the data area of backup and restore: BFH 1, BFE FFFF, 768 frames 1, 3, ..., 5FF, end FFFF

inline const bytes bfh = {0x42, 0x46, 0x48, 0x61, 0x6C, 0x6C, 0x64, 0x61, 0x74, 0x61,
                          0x20, 0x20, 0x62, 0x69, 0x6E, 0x20, 0x20, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x08, 0x20, 0x20, 0x20, 0x20, 0x20};
inline const bytes bfe = {0x42, 0x46, 0x45, 0x61, 0x6C, 0x6C, 0x64, 0x61,
                          0x74, 0x61, 0x20, 0x20, 0x62, 0x69, 0x6E, 0x00};

struct area_block {
    uint16_t number;
    bytes data;
};

// The blocks of both phases in the sim's order, k = 1, 2, ...: BFH, BFE, then the data area
// (empty frames after the end of a shorter file), then the end block.
std::vector<area_block> area_blocks(const bytes& source);
// The tool's bytes for the blocks from k = first to last: each follows plan, block k = special
// follows special_plan. "D" is the block's data frame, "V" the verdict frame that Backup
// sends for it (ACK, numbered one on; 0xFFFF stays).
bytes area_wire(const std::vector<area_block>& blocks, const std::string& plan, size_t special = 0,
                const std::string& special_plan = "", size_t first = 1, size_t last = 0);

// The same after a frame of block special was refused: the 63 blocks after it are each taken on
// a second copy that agrees with the first ("SN" before plan).
bytes area_wire_checked(const std::vector<area_block>& blocks, const std::string& plan,
                        size_t special, const std::string& special_plan);

}  // namespace e2e
