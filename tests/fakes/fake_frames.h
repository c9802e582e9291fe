#pragma once
// Frames as the handheld sends them, built byte by byte here rather than with the library's own
// writer, so that a fault in the writer cannot hide in the tests of the reader.

#include <cstdint>
#include <initializer_list>
#include <vector>

inline std::vector<uint8_t> preamble_bytes() {
    return {0x00, 0x00, 0x00, 0x00, 0x00, 0x96};
}

inline std::vector<uint8_t> command_frame(uint8_t code) {
    std::vector<uint8_t> frame = preamble_bytes();
    frame.push_back(0x82);
    frame.push_back(code);
    return frame;
}

inline uint16_t sum_of(const std::vector<uint8_t>& data) {
    uint16_t sum = 0;
    for (uint8_t byte : data) {
        sum = static_cast<uint16_t>(sum + byte);
    }
    return sum;
}

// A data frame whose length and checksum fields say what the caller gives.
inline std::vector<uint8_t> data_frame_with(uint16_t block, const std::vector<uint8_t>& data,
                                            uint16_t length, uint16_t checksum) {
    std::vector<uint8_t> frame = preamble_bytes();
    frame.push_back(0x81);
    frame.push_back(0x10);
    frame.push_back(static_cast<uint8_t>(block & 0xFF));
    frame.push_back(static_cast<uint8_t>(block >> 8));
    frame.push_back(0x01);
    frame.push_back(0x40);
    frame.push_back(0xFE);
    frame.push_back(static_cast<uint8_t>(length & 0xFF));
    frame.push_back(static_cast<uint8_t>(length >> 8));
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(static_cast<uint8_t>(checksum & 0xFF));
    frame.push_back(static_cast<uint8_t>(checksum >> 8));
    return frame;
}

// A well-formed data frame: 17 + n bytes.
inline std::vector<uint8_t> data_frame(uint16_t block, const std::vector<uint8_t>& data) {
    return data_frame_with(block, data, static_cast<uint16_t>(data.size()), sum_of(data));
}

inline std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const std::vector<uint8_t>& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}
