/*
 * Builds the byte sequences and block changes for injected faults, each a pure function of its
 * arguments, so a run can be repeated exactly.
 */
#include "fault_frames.h"

#include <utility>

std::vector<uint8_t> filler_bytes(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>('A' + i % 26);
    }
    return out;
}

std::vector<uint8_t> stray_data_frame(uint16_t block, size_t n) {
    std::vector<uint8_t> data = filler_bytes(n);
    // The raw encoder takes length and sum separately; both are true here, so only the frame's
    // place is wrong.
    return encode_data_raw(block, data.data(), n, static_cast<uint16_t>(n),
                           frame_sum(data.data(), n));
}

std::vector<uint8_t> short_command() {
    std::vector<uint8_t> out = encode_preamble();
    out.push_back(kind_command);
    return out;
}

std::vector<uint8_t> burst_bytes(long k, size_t n) {
    uint32_t seed = static_cast<uint32_t>(k) * 2246822519u + 374761393u;
    std::vector<uint8_t> out(n);
    for (uint8_t& b : out) {
        seed = seed * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat quickly.
        b = static_cast<uint8_t>(seed >> 24);
        if (b == 0x96) {
            b = 0x69;
        }
    }
    return out;
}

std::vector<uint8_t> long_verdict_data(size_t n) {
    std::vector<uint8_t> out = filler_bytes(n);
    if (n > 0) {
        out[0] = cmd_ack;
    }
    return out;
}

bool swap_unlike_bytes(std::vector<uint8_t>& data) {
    for (size_t i = 1; i < data.size(); ++i) {
        // 41 41 42 becomes 42 41 41: same sum, different block.
        if (data[i] != data[0]) {
            std::swap(data[0], data[i]);
            return true;
        }
    }
    return false;
}
