// Test support: the frames that the sim's decoder finds in a run of bytes.
#pragma once

#include <vector>

#include "frames.h"

using bytes = std::vector<uint8_t>;

// Feeds every byte and collects the frames that come out.
inline std::vector<frame> decode_all(const bytes& input) {
    frame_decoder d;
    std::vector<frame> out;
    for (uint8_t b : input) {
        frame f;
        if (decoder_feed(d, b, f)) {
            out.push_back(f);
        }
    }
    return out;
}
