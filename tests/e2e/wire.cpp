/*
 * Builds the byte streams that tests expect on the line, and takes captured streams apart again.
 * command_frame and data_frame make single frames, planned_wire strings them together from a plan
 * of letters, and area_wire repeats such a plan for each block that area_blocks lists, so that a
 * whole backup or restore becomes one vector. In the other direction split_frames checks and
 * decodes a stream, and wire_text shows its result for failure messages. Nothing is kept between
 * calls.
 */
#include "wire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace e2e {

// The bytes depend on size and seed alone, so a test can build the same data twice instead of
// storing it. With the same seed, a shorter result is the beginning of a longer one.
bytes plain_data(size_t size, unsigned seed) {
    bytes out(size);
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        // The higher bits are taken because the low bits of such a generator repeat after short
        // periods. The remainder runs from 0 to 254, and adding 1 keeps zero out.
        uint8_t b = static_cast<uint8_t>((x >> 16) % 255 + 1);  // 1 to 255
        if (b == 0x1A || b == 0x96) {
            b = 0x41;
        }
        out[i] = b;
    }
    if (size >= 2 && (out[1] == 'i' || out[1] == 'I')) {
        out[1] = 'x';
    }
    return out;
}

bytes head(const bytes& data, size_t n) {
    return bytes(data.begin(), data.begin() + static_cast<long>(std::min(n, data.size())));
}

bytes tail_from(const bytes& data, size_t from) {
    return bytes(data.begin() + static_cast<long>(std::min(from, data.size())), data.end());
}

// Unlike head and tail_from this does not clamp: from + n must not exceed data.size().
bytes slice(const bytes& data, size_t from, size_t n) {
    return bytes(data.begin() + static_cast<long>(from),
                 data.begin() + static_cast<long>(from + n));
}

bytes command_frame(uint8_t code) {
    return {0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0x82, code};
}

bytes data_frame(uint16_t block, const bytes& data) {
    bytes out = {0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0x81, 0x10};
    out.push_back(static_cast<uint8_t>(block & 0xFF));
    out.push_back(static_cast<uint8_t>(block >> 8));
    out.insert(out.end(), {0x01, 0x40, 0xFE});
    out.push_back(static_cast<uint8_t>(data.size() & 0xFF));
    out.push_back(static_cast<uint8_t>(data.size() >> 8));
    // The sum wraps at 16 bits. Data FF 03 adds up to 0x0102 and goes out as 02 01.
    uint16_t sum = 0;
    for (uint8_t b : data) {
        sum = static_cast<uint16_t>(sum + b);
    }
    out.insert(out.end(), data.begin(), data.end());
    out.push_back(static_cast<uint8_t>(sum & 0xFF));
    out.push_back(static_cast<uint8_t>(sum >> 8));
    return out;
}

bytes abort_frame(uint8_t abort_byte) {
    return {0x00, 0x00, 0x00, 0x00, 0x00, 0x96, abort_byte};
}

bytes dropped_frame(uint16_t block, const bytes& data) {
    bytes frame = data_frame(block, data);
    // 15 bytes stand before the data, so with 512 data bytes the one at index 271 goes. The
    // checksum still covers the full data, and a receiver that counts 512 bytes takes the first
    // checksum byte for data. With empty data it is a checksum byte that is removed.
    frame.erase(frame.begin() + static_cast<long>(15 + data.size() / 2));
    return frame;
}

bytes planned_wire(const std::string& plan, const std::function<bytes(char)>& data_for) {
    bytes wire;
    for (char step : plan) {
        switch (step) {
            case 'E':
                append(wire, command_frame(ENQ));
                break;
            case 'S':
                append(wire, command_frame(SYN));
                break;
            case 'A':
                append(wire, command_frame(ACK));
                break;
            case 'N':
                append(wire, command_frame(NAK));
                break;
            case 'C':
                append(wire, command_frame(CAN));
                break;
            case ' ':
                break;
            // Any letter not listed above lands here, a mistyped one too, so data_for must have an
            // answer for each letter used in the plan.
            default:
                append(wire, data_for(step));
        }
    }
    return wire;
}

void append(bytes& to, const bytes& more) {
    to.insert(to.end(), more.begin(), more.end());
}

bool split_frames(const bytes& s, std::vector<wire_frame>& frames, size_t& bad_at) {
    static const uint8_t preamble[6] = {0, 0, 0, 0, 0, 0x96};
    static const uint8_t fixed[4] = {0x10, 0x01, 0x40, 0xFE};
    size_t i = 0;
    auto word = [&](size_t at) { return static_cast<uint16_t>(s[at] | (s[at + 1] << 8)); };
    while (i < s.size()) {
        // bad_at marks the start of the frame being read, so a wrong checksum is reported at that
        // frame's first byte. Frames accepted before it stay in the caller's vector, which is
        // appended to and not cleared.
        bad_at = i;
        // 8 bytes is the length of a command frame, the shortest accepted. Testing the size first
        // keeps the reads up to s[i + 7] inside the stream. An abort_frame at the end of a stream
        // has 7 bytes and fails here.
        if (s.size() - i < 8 || std::memcmp(&s[i], preamble, 6) != 0) {
            return false;
        }
        wire_frame f;
        if (s[i + 6] == 0x82) {
            f.code = s[i + 7];
            frames.push_back(f);
            i += 8;
            continue;
        }
        // 17 is the length of a data frame without data: 15 bytes before the data and 2 of
        // checksum. The block number at offset 8 is skipped in the comparison because any value is
        // allowed.
        if (s[i + 6] != 0x81 || s.size() - i < 17 || s[i + 7] != fixed[0] ||
            std::memcmp(&s[i + 10], fixed + 1, 3) != 0) {
            return false;
        }
        f.data = true;
        f.block = word(i + 8);
        size_t n = word(i + 13);
        // The length comes from the stream itself, so it must be checked before the payload and
        // checksum are read with it.
        if (n > 512 || s.size() - i < 17 + n) {
            return false;
        }
        f.payload.assign(s.begin() + static_cast<long>(i + 15),
                         s.begin() + static_cast<long>(i + 15 + n));
        uint16_t sum = 0;
        for (uint8_t b : f.payload) {
            sum = static_cast<uint16_t>(sum + b);
        }
        if (word(i + 15 + n) != sum) {
            return false;
        }
        frames.push_back(f);
        i += 17 + n;
    }
    bad_at = s.size();
    return true;
}

std::string frames_text(const std::vector<wire_frame>& frames) {
    std::string out;
    char piece[32];
    for (const wire_frame& f : frames) {
        if (f.data) {
            // A data frame for block 0x5FF with 512 bytes reads "D5FF:512 ". Each piece ends in a
            // blank, so the whole text does too.
            std::snprintf(piece, sizeof piece, "D%X:%zu ", f.block, f.payload.size());
        } else if (f.code == ENQ) {
            std::snprintf(piece, sizeof piece, "ENQ ");
        } else if (f.code == ACK) {
            std::snprintf(piece, sizeof piece, "ACK ");
        } else if (f.code == NAK) {
            std::snprintf(piece, sizeof piece, "NAK ");
        } else if (f.code == SYN) {
            std::snprintf(piece, sizeof piece, "SYN ");
        } else if (f.code == CAN) {
            std::snprintf(piece, sizeof piece, "CAN ");
        } else {
            std::snprintf(piece, sizeof piece, "C%02X ", f.code);
        }
        out += piece;
    }
    return out;
}

std::string wire_text(const bytes& stream) {
    std::vector<wire_frame> frames;
    size_t bad_at = 0;
    bool whole = split_frames(stream, frames, bad_at);
    std::string text = frames_text(frames);
    if (!whole) {
        text += "<broken at byte " + std::to_string(bad_at) + ">";
    }
    return text;
}

std::vector<area_block> area_blocks(const bytes& source) {
    // The list has 771 entries: these two, 768 data blocks and the end block. Data block i
    // therefore stands at k = i + 3 when counted from 1.
    std::vector<area_block> blocks = {{1, bfh}, {0xFFFF, bfe}};
    for (size_t i = 0; i < 768; i++) {
        // Both ends are clamped to the source. With 700 bytes, block 0 takes 0 to 512, block 1
        // takes 512 to 700, and the others are empty. Bytes beyond 393216 are left out.
        size_t from = std::min(source.size(), i * 512);
        size_t to = std::min(source.size(), from + 512);
        blocks.push_back(
            {static_cast<uint16_t>(1 + 2 * i), bytes(source.begin() + static_cast<long>(from),
                                                     source.begin() + static_cast<long>(to))});
    }
    blocks.push_back({0xFFFF, {}});
    return blocks;
}

bytes area_wire(const std::vector<area_block>& blocks, const std::string& plan, size_t special,
                const std::string& special_plan, size_t first, size_t last) {
    bytes wire;
    if (last == 0) {
        last = blocks.size();
    }
    // k counts from 1, so first must be at least 1 and last at most blocks.size(). That also lets
    // special = 0 mean that no block is special.
    for (size_t k = first; k <= last; k++) {
        const area_block& b = blocks[k - 1];
        append(wire, planned_wire(k == special ? special_plan : plan, [&](char step) {
                   if (step == 'D') {
                       return data_frame(b.number, b.data);
                   }
                   // Block 1 is answered with 2 and 0x5FF with 0x600. Adding one to 0xFFFF would
                   // give 0 in 16 bits, so it is kept. Every letter that planned_wire passes on,
                   // other than D, gets this frame.
                   uint16_t verdict = b.number == 0xFFFF ? 0xFFFF : b.number + 1;
                   return data_frame(verdict, {ACK});
               }));
    }
    return wire;
}

bytes area_wire_checked(const std::vector<area_block>& blocks, const std::string& plan,
                        size_t special, const std::string& special_plan) {
    constexpr size_t checked = 63;
    // With special = 10, blocks 11 to 73 carry the extra "SN" and the plain plan resumes at 74.
    // Near the end of the list the run is cut short.
    size_t last = std::min(blocks.size(), special + checked);
    // special must be at least 1 here: a 0 passed as the last block would make area_wire run to
    // the end of the list.
    bytes wire = area_wire(blocks, plan, special, special_plan, 1, special);
    append(wire, area_wire(blocks, "SN" + plan, 0, "", special + 1, last));
    if (last < blocks.size()) {
        append(wire, area_wire(blocks, plan, 0, "", last + 1));
    }
    return wire;
}

}  // namespace e2e
