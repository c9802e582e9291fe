#pragma once
// The host's model of real-mode far addresses and far calls.
//
// A far address is a segment and an offset. Host memory blocks and host routines are registered
// with the model, each block or code table under a segment of its own; an address resolves to host
// memory only inside its block. Enough for the driver requests: the identification buffer, the
// table of entry offsets, line_parameters and the entry calls, byte for byte as laid out.

#include <cstddef>
#include <cstdint>

struct far_address {
    uint16_t offset;
    uint16_t segment;
};

// A far routine receives its argument words first to last and returns a 16-bit result (AX).
using far_routine = uint16_t (*)(const uint16_t* words, int count);

// The far address of a block of host memory, registered on first use (offset 0).
far_address far_pointer(void* memory, std::size_t size);
// Host memory for size bytes at address, or nullptr when they are not all inside one block.
uint8_t* far_memory(far_address address, std::size_t size);
// Registers a code segment whose routine i sits at offset i * far_code_step; returns the segment.
uint16_t far_code_segment(const far_routine* routines, int count);
constexpr uint16_t far_code_step = 0x10;
// Calls the routine at entry with the given words; 0 when nothing is registered there.
uint16_t far_call(far_address entry, const uint16_t* words, int count);

// Little-endian words and far addresses in byte buffers.
inline uint16_t get_word(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline void put_word(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value & 0xFF);
    p[1] = static_cast<uint8_t>(value >> 8);
}
inline far_address get_far(const uint8_t* p) {
    return {get_word(p), get_word(p + 2)};
}
inline void put_far(uint8_t* p, far_address a) {
    put_word(p, a.offset);
    put_word(p + 2, a.segment);
}
