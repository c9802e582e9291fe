#pragma once
// The files that the two loading tools send and the frames they make of each: blocks of 512
// numbered from 1, the one ending in 0x1A numbered 0xFFFF, else an added end-mark block 0xFFFF
// holding just 0x1A.

#include <algorithm>
#include <cctype>
#include <ostream>
#include <vector>

#include "wire.h"

namespace e2e {

struct load_case {
    const char* name;
    size_t size;
    bool ends_in_mark;              // the file's last byte is 0x1A
    std::vector<uint16_t> numbers;  // block numbers of the frames, in order
    std::vector<size_t> lengths;    // their data lengths
    bool mark_added;                // the last frame is the added end-mark block
    int marks;                      // on the progress line, the first one included
};

inline const load_case load_cases[] = {
    {"empty", 0, false, {1, 0xFFFF}, {0, 1}, true, 51},
    {"size100_mark", 100, true, {0xFFFF}, {100}, false, 51},
    {"size100", 100, false, {1, 0xFFFF}, {100, 1}, true, 51},
    {"size512", 512, false, {1, 2, 0xFFFF}, {512, 0, 1}, true, 51},
    {"size1024", 1024, false, {1, 2, 3, 0xFFFF}, {512, 512, 0, 1}, true, 51},
    {"size1000", 1000, false, {1, 2, 0xFFFF}, {512, 488, 1}, true, 51},
    // The added end-mark byte of a tiny file fills no more than the ruler.
    {"size1", 1, false, {1, 0xFFFF}, {1, 1}, true, 51},
    {"size12", 12, false, {1, 0xFFFF}, {12, 1}, true, 51},
};

inline void PrintTo(const load_case& c, std::ostream* os) {
    *os << c.name;
}

inline bytes load_source(const load_case& c) {
    bytes data = plain_data(c.size, 7);
    if (c.ends_in_mark) {
        data.back() = 0x1A;
    }
    return data;
}

// The data of each frame, in order.
inline std::vector<bytes> load_payloads(const load_case& c, const bytes& source) {
    std::vector<bytes> out;
    size_t at = 0;
    for (size_t i = 0; i < c.numbers.size(); i++) {
        if (c.mark_added && i + 1 == c.numbers.size()) {
            out.push_back({0x1A});
            break;
        }
        out.emplace_back(source.begin() + static_cast<long>(at),
                         source.begin() + static_cast<long>(at + c.lengths[i]));
        at += c.lengths[i];
    }
    return out;
}

inline bytes joined(const std::vector<bytes>& parts) {
    bytes out;
    for (const bytes& p : parts) {
        append(out, p);
    }
    return out;
}

// A file whose end mark closes a full block long before its end, as the byte at 3,071 of a
// random 20,000-byte file can: the handheld ends the transfer at that block, numbered 0xFFFF,
// so the loading tools send blocks 1 to 5 and that one, and say what they did not send.
struct mid_mark_file {
    bytes source = plain_data(20000, 9);
    std::vector<uint16_t> numbers = {1, 2, 3, 4, 5, 0xFFFF};
    std::vector<bytes> payloads;
    int marks = 9;  // 3,072 of 20,000 bytes
    mid_mark_file() {
        source[3071] = 0x1A;
        for (size_t i = 0; i < numbers.size(); i++) {
            payloads.emplace_back(source.begin() + static_cast<long>(i * 512),
                                  source.begin() + static_cast<long>(i * 512 + 512));
        }
    }
    std::string warning(const std::string& tool) const {
        return tool +
               ": the file has 16928 bytes after its end mark at byte 3071; they were not "
               "sent\n";
    }
};

inline std::string param_name(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return !std::isalnum(c); }, '_');
    return text;
}

}  // namespace e2e
