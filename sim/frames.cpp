/*
 * Encodes frames into byte vectors, decodes them from single bytes, and words them for the log.
 * The decoder is a state machine whose whole memory is a frame_decoder, so each line needs its
 * own. It collects fields in cur and moves the finished frame to the caller's out. Checksum and
 * fixed bytes are recorded, not enforced: the caller judges them with frame_sum_ok and
 * frame_fixed_ok.
 */
#include "frames.h"

#include <cstdio>

namespace {

// The values of frame_decoder::state, in the order of the bytes on the line. hunt must stay first,
// because a fresh decoder starts with state 0.
enum decoder_state {
    hunt,
    kind,
    command_code,
    fixed_7,
    block_word,
    fixed_10_12,
    length_word,
    data_bytes,
    checksum_word,
};

// Low byte first: 1234 hex goes out as 34 12.
void put_word(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// Collects a 16-bit value low byte first; true once both bytes are in.
bool take_word(frame_decoder& d, uint8_t byte) {
    // need must be 2 when the first byte comes, so each state that leads to a word sets it
    // beforehand.
    if (d.need == 2) {
        d.word = byte;
        d.need = 1;
        return false;
    }
    d.word = static_cast<uint16_t>(d.word | (byte << 8));
    d.need = 0;
    return true;
}

// Ends the current frame: hands it out and goes back to hunting.
bool finish(frame_decoder& d, frame_type type, frame& out) {
    // The type is set before the move. cur then gets a fresh frame, so no sum or data carries over
    // into the next one, and the hunt counters start again from zero.
    d.cur.type = type;
    out = std::move(d.cur);
    d.cur = frame{};
    d.state = hunt;
    d.zeros = 0;
    d.hunted = 0;
    return true;
}

}  // namespace

const char* command_name(uint8_t code) {
    switch (code) {
        case cmd_enq:
            return "ENQ";
        case cmd_ack:
            return "ACK";
        case cmd_nak:
            return "NAK";
        case cmd_syn:
            return "SYN";
        case cmd_can:
            return "CAN";
        default:
            return nullptr;
    }
}

uint16_t frame_sum(const uint8_t* data, size_t n) {
    uint16_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        // The cast keeps the low 16 bits: 512 bytes of FF add up to 130560, which leaves FE00 hex.
        sum = static_cast<uint16_t>(sum + data[i]);
    }
    return sum;
}

std::vector<uint8_t> encode_preamble() {
    return {0x00, 0x00, 0x00, 0x00, 0x00, 0x96};
}

std::vector<uint8_t> encode_command(uint8_t code) {
    std::vector<uint8_t> out = encode_preamble();
    out.push_back(kind_command);
    out.push_back(code);
    return out;
}

std::vector<uint8_t> encode_data_raw(uint16_t block, const uint8_t* data, size_t n,
                                     uint16_t length_field, uint16_t checksum) {
    std::vector<uint8_t> out = encode_preamble();
    // 17 is the six bytes of preamble, the kind, four fixed bytes, and two each for block, length
    // and checksum.
    out.reserve(17 + n);
    out.push_back(kind_data);
    out.push_back(data_fixed[0]);
    put_word(out, block);
    out.push_back(data_fixed[1]);
    out.push_back(data_fixed[2]);
    out.push_back(data_fixed[3]);
    put_word(out, length_field);
    out.insert(out.end(), data, data + n);
    put_word(out, checksum);
    return out;
}

std::vector<uint8_t> encode_data(uint16_t block, const uint8_t* data, size_t n) {
    return encode_data_raw(block, data, n, static_cast<uint16_t>(n), frame_sum(data, n));
}

bool frame_fixed_ok(const frame& f) {
    for (int i = 0; i < 4; ++i) {
        if (f.fixed[i] != data_fixed[i]) {
            return false;
        }
    }
    return true;
}

bool frame_sum_ok(const frame& f) {
    return f.checksum == f.sum;
}

// received matters only for data frames. The verdict on the checksum compares with sum, which
// decoder_feed gathers.
std::string frame_text(const frame& f, bool received) {
    char text[96];
    switch (f.type) {
        case frame_type::command:
            if (command_name(f.code) != nullptr) {
                std::snprintf(text, sizeof text, "CMD %s", command_name(f.code));
            } else {
                std::snprintf(text, sizeof text, "CMD code=%02X", f.code);
            }
            return text;
        case frame_type::abort:
            std::snprintf(text, sizeof text, "ABORT %02X", f.code);
            return text;
        case frame_type::unknown_kind:
            std::snprintf(text, sizeof text, "KIND %02X", f.code);
            return text;
        case frame_type::bad_length:
            std::snprintf(text, sizeof text, "DATA blk=%04X len=%u TOOLONG", f.block, f.length);
            return text;
        case frame_type::data:
            break;
    }
    std::snprintf(text, sizeof text, "DATA blk=%04X len=%u sum=%04X", f.block, f.length,
                  f.checksum);
    // Copied out first, because the buffer is used again for the fixed bytes.
    std::string out = text;
    if (received) {
        out += frame_sum_ok(f) ? " ok" : " BADSUM";
        if (!frame_fixed_ok(f)) {
            std::snprintf(text, sizeof text, " BADFIXED=%02X.%02X.%02X.%02X", f.fixed[0],
                          f.fixed[1], f.fixed[2], f.fixed[3]);
            out += text;
        }
    }
    return out;
}

void decoder_reset(frame_decoder& d) {
    d = frame_decoder{};
}

// Once a kind byte has opened a frame, a preamble inside it is not looked for. After a lost byte
// the decoder therefore fills the frame from whatever comes next, until its count is met or
// decoder_reset is called.
bool decoder_feed(frame_decoder& d, uint8_t byte, frame& out) {
    switch (d.state) {
        case hunt:
            ++d.hunted;
            if (byte == 0x00) {
                ++d.zeros;
            } else if (byte == 0x96 && d.zeros >= 3) {
                d.cur = frame{};
                // The preamble's own bytes are taken off: after 41, five zeros and 96, hunted is 7
                // and zeros is 5, so 1 byte was skipped.
                d.cur.skipped = d.hunted - static_cast<size_t>(d.zeros) - 1;
                d.state = kind;
            } else {
                // A 96 after fewer than three zeros lands here too and breaks the run.
                d.zeros = 0;
            }
            return false;
        case kind:
            if (byte == kind_command) {
                d.state = command_code;
                return false;
            }
            if (byte == kind_data) {
                d.state = fixed_7;
                return false;
            }
            // The frame ends at this byte, which is not looked at again: a 00 here does not count
            // towards the next preamble.
            d.cur.code = byte;
            return finish(
                d,
                byte == abort_fa || byte == abort_fe ? frame_type::abort : frame_type::unknown_kind,
                out);
        case command_code:
            d.cur.code = byte;
            return finish(d, frame_type::command, out);
        case fixed_7:
            d.cur.fixed[0] = byte;
            d.state = block_word;
            d.need = 2;
            return false;
        case block_word:
            if (take_word(d, byte)) {
                d.cur.block = d.word;
                d.state = fixed_10_12;
                d.need = 3;
            }
            return false;
        case fixed_10_12:
            // need runs 3, 2, 1, which fills fixed[1], fixed[2] and fixed[3]; fixed[0] came before
            // the block number.
            d.cur.fixed[4 - d.need] = byte;
            if (--d.need == 0) {
                d.state = length_word;
                d.need = 2;
            }
            return false;
        case length_word:
            if (!take_word(d, byte)) {
                return false;
            }
            d.cur.length = d.word;
            // Refused before room is reserved or data stored. The bytes that follow are then
            // searched for a preamble like any others.
            if (d.cur.length > max_data) {
                return finish(d, frame_type::bad_length, out);
            }
            d.cur.data.reserve(d.cur.length);
            d.need = d.cur.length;
            // A frame of length 0 goes straight to its checksum; in data_bytes, need would drop
            // below zero and wrap.
            d.state = d.need > 0 ? data_bytes : checksum_word;
            if (d.state == checksum_word) {
                d.need = 2;
            }
            return false;
        case data_bytes:
            d.cur.data.push_back(byte);
            d.cur.sum = static_cast<uint16_t>(d.cur.sum + byte);
            if (--d.need == 0) {
                d.state = checksum_word;
                d.need = 2;
            }
            return false;
        case checksum_word:
            if (!take_word(d, byte)) {
                return false;
            }
            d.cur.checksum = d.word;
            // Handed out even when the checksum is wrong, so that the caller can log and refuse
            // it.
            return finish(d, frame_type::data, out);
    }
    return false;
}
