#pragma once
// The models' shared parts: the exchange and frame routines of the link as a model sees them,
// over a model_line, and what the PC writes as the bytes of whole frames (built by the fakes'
// frame builder, not by the library's writer).
//
// A model appends each frame the tool would write to its wire before it reads the answer, so that
// at any end its wire equals what the fake driver took.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/fakes/fake_frames.h"
#include "tests/fuzz/fuzz_line.h"

inline void model_write(std::vector<uint8_t>& wire, const std::vector<uint8_t>& frame) {
    wire.insert(wire.end(), frame.begin(), frame.end());
}

// What tty_wait_command lets pass before it sends again after a frame it does not await: the
// frame's kind byte and code, then whatever comes until the line falls quiet, in which a command
// frame with an awaited code (other than the code sent) is the answer. -1: none came.
inline int model_settle(model_line& line, int send, int yes, int no, uint8_t kind, uint8_t code) {
    int zeros = 0;
    int next = 0;       // 0 a preamble byte, 1 the kind byte, 2 the code
    int abort_at = -1;  // an abort byte seen after a preamble: judged once the line is quiet
    auto look = [&](int byte) {
        if (next == 2) {
            next = 0;
            if (byte != send && byte == yes) {
                return 1;
            }
            if (byte != send && byte == no) {
                return 0;
            }
        } else if (next == 1) {
            next = 0;
            if (byte == 0x82) {
                next = 2;
                return -1;
            }
            if (byte == 0xFA || byte == 0xFE) {
                abort_at = byte;
            }
        }
        if (byte == 0x00) {
            zeros++;
        } else if (byte == 0x96 && zeros >= 3) {
            zeros = 0;
            next = 1;
        } else {
            zeros = 0;
        }
        return -1;
    };
    int answer = look(kind);
    if (answer < 0) {
        answer = look(code);
    }
    while (answer < 0) {
        int byte = line.read_unless_quiet();
        if (byte < 0) {
            if (abort_at >= 0) {
                line.abort_byte(abort_at);
            }
            return -1;
        }
        answer = look(byte);
    }
    return answer;
}

// tty_wait_command: sends (when send >= 0) and waits for a command frame with yes (1) or no (0),
// or also (2: tty_wait_answer); with silence_ends, a time-out with no frame begun is -1
// (tty_wait_answer_or_silence). The fake's echoes always match, so no answer is found among them.
inline int model_wait_command(model_line& line, std::vector<uint8_t>& wire, int send, int yes,
                              int no, int also = -1, bool silence_ends = false) {
    for (;;) {
        if (send >= 0) {
            model_write(wire, command_frame(static_cast<uint8_t>(send)));
        }
        if (!line.sync(true)) {
            if (silence_ends) {
                return -1;
            }
            continue;
        }
        int kind = line.read_frame_char();
        if (kind < 0 || line.abort_byte(kind)) {
            continue;
        }
        int code = line.read_frame_char();
        if (code < 0) {
            continue;
        }
        if (kind == 0x82 && code == yes) {
            return 1;
        }
        if (kind == 0x82 && code == no) {
            return 0;
        }
        if (kind == 0x82 && code == also) {
            return 2;
        }
        if (send >= 0) {
            int answer = model_settle(line, send, yes, no, static_cast<uint8_t>(kind),
                                      static_cast<uint8_t>(code));
            if (answer >= 0) {
                return answer;
            }
        }
    }
}

// The SYN to an announcement and the hunt for the data frame after it (answer_and_await_data):
// another ENQ gets another SYN only once the clock has moved since the last one, which on the
// fuzz line only a time-out does. False when the data frame was cut short.
inline bool model_answer_and_await_data(model_line& line, std::vector<uint8_t>& wire, uint8_t* kind,
                                        uint8_t* code) {
    model_write(wire, command_frame(syn));
    std::size_t syn_at = line.timeouts();
    for (;;) {
        if (!line.frame_start(kind, code)) {
            return false;
        }
        if (*kind == 0x81) {
            return true;
        }
        if (*kind == 0x82 && *code == enq && line.timeouts() > syn_at) {
            model_write(wire, command_frame(syn));
            syn_at = line.timeouts();
        }
    }
}

// A data frame's data bytes and checksum after its header, into a 512-byte buffer: 0 or -1. A
// length over 512 is read through until its bytes have passed or the line falls quiet.
inline int model_data_body(model_line& line, uint8_t* buffer, uint16_t length) {
    if (length > 512) {
        for (uint32_t i = 0; i < uint32_t{length} + 2; i++) {
            if (line.read_unless_quiet() < 0) {
                break;
            }
        }
        return -1;
    }
    uint16_t sum = 0;
    for (uint16_t i = 0; i < length; i++) {
        int byte = line.read_frame_char();
        if (byte < 0) {
            return -1;
        }
        buffer[i] = static_cast<uint8_t>(byte);
        sum = static_cast<uint16_t>(sum + buffer[i]);
    }
    uint16_t checksum = 0;
    if (!line.read_frame_word(&checksum)) {
        return -1;
    }
    return checksum == sum ? 0 : -1;
}

// The block number, the three fixed bytes and the length of a data frame: false if cut short.
inline bool model_data_header(model_line& line, uint16_t* block, uint16_t* length) {
    if (!line.read_frame_word(block)) {
        return false;
    }
    for (int i = 0; i < 3; i++) {
        if (line.read_frame_char() < 0) {
            return false;
        }
    }
    return line.read_frame_word(length);
}

// tty_wait_data into a 512-byte buffer: 0 or -1.
inline int model_wait_data(model_line& line, uint8_t* buffer, uint16_t* length) {
    line.sync(false);
    int kind = line.read_frame_char();
    if (kind < 0 || line.abort_byte(kind)) {
        return -1;
    }
    int fixed = line.read_frame_char();
    if (kind != 0x81 || fixed != 0x10) {
        return -1;
    }
    uint16_t block = 0;
    if (!model_data_header(line, &block, length)) {
        return -1;
    }
    return model_data_body(line, buffer, *length);
}

// A receiver's wish for a second copy, after it refused a frame: for the next 64 blocks taken,
// one is taken only when it agrees (number and bytes) with the copy before it; the 20th copy
// that agrees with none before it ends the run.
struct model_copies {
    int blocks_left = 0;
    bool held = false;
    int count = 0;
    uint16_t number = 0;
    std::vector<uint8_t> data;

    void refused() { blocks_left = 64; }
    bool agrees(uint16_t block, const std::vector<uint8_t>& copy) {
        if (blocks_left == 0 || (held && block == number && copy == data)) {
            return true;
        }
        if (++count == 20) {
            throw model_end{1};
        }
        held = true;
        number = block;
        data = copy;
        return false;
    }
    void taken() {
        held = false;
        count = 0;
        blocks_left = blocks_left > 0 ? blocks_left - 1 : 0;
    }
};

// The two header blocks of backup and restore, as their bytes are listed.
inline std::vector<uint8_t> model_bfh() {
    return {0x42, 0x46, 0x48, 0x61, 0x6C, 0x6C, 0x64, 0x61, 0x74, 0x61, 0x20, 0x20, 0x62, 0x69,
            0x6E, 0x20, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x20, 0x20, 0x20, 0x20, 0x20};
}

inline std::vector<uint8_t> model_bfe() {
    return {0x42, 0x46, 0x45, 0x61, 0x6C, 0x6C, 0x64, 0x61,
            0x74, 0x61, 0x20, 0x20, 0x62, 0x69, 0x6E, 0x00};
}

// The file a loading tool sends, from four input bytes: its size (low, high; modulo 1537: up to
// three blocks), a seed for its bytes, and a shape byte: bit 0 the last byte is the end mark, bit
// 1 the second byte reads second, bit 2 byte 511 is the end mark. No end mark elsewhere.
inline std::vector<uint8_t> model_load_file(const uint8_t* bytes, uint8_t second) {
    std::vector<uint8_t> content((bytes[0] | bytes[1] << 8) % 1537);
    for (std::size_t i = 0; i < content.size(); i++) {
        content[i] = static_cast<uint8_t>(bytes[2] + i * 37 + i / 512);
        if (content[i] == 0x1A) {
            content[i] = 0x1B;
        }
    }
    uint8_t shape = bytes[3];
    if ((shape & 1) != 0 && !content.empty()) {
        content.back() = 0x1A;
    }
    if ((shape & 2) != 0 && content.size() >= 2) {
        content[1] = second;
    }
    if ((shape & 4) != 0 && content.size() >= 512) {
        content[511] = 0x1A;
    }
    return content;
}

struct model_block {
    uint16_t number;
    std::vector<uint8_t> data;
};

// The blocks a loading tool cuts its file into: 512 bytes each, numbered from 1, with from in
// the second byte of block 1 sent as to; the block whose last byte is the end mark is numbered
// 0xFFFF and ends the file (followed, with empty_after_end_mark, by an empty block where it is
// a full one and the file ends there); without an end mark, a one-byte block 0x1A numbered 0xFFFF
// is added. A file that ends on a full block has an empty block after it.
inline std::vector<model_block> model_load_blocks(const std::vector<uint8_t>& content, uint8_t from,
                                                  uint8_t to, bool empty_after_end_mark) {
    std::vector<model_block> blocks;
    bool end_sent = false;
    uint16_t number = 1;
    for (std::size_t offset = 0;; offset += 512) {
        std::size_t n = std::min<std::size_t>(512, content.size() - offset);
        std::vector<uint8_t> data(content.begin() + static_cast<std::ptrdiff_t>(offset),
                                  content.begin() + static_cast<std::ptrdiff_t>(offset + n));
        if (end_sent && (n > 0 || !empty_after_end_mark)) {
            return blocks;
        }
        if (number == 1 && n >= 2 && data[1] == from) {
            data[1] = to;
        }
        if (n >= 1 && data[n - 1] == 0x1A) {
            end_sent = true;
            number = 0xFFFF;
        }
        blocks.push_back({number, data});
        number++;
        if (n < 512) {
            break;
        }
    }
    if (!end_sent) {
        blocks.push_back({0xFFFF, {0x1A}});
    }
    return blocks;
}

// A sending tool's file, in memory: a copy of content to read.
class memory_input {
  public:
    explicit memory_input(const std::vector<uint8_t>& content)
        : backing_(content.begin(), content.end()) {
        backing_.push_back(0);  // so that an empty file is a valid memory stream too
        file_ = fmemopen(backing_.data(), content.size(), "rb");
        check(file_ != nullptr, "the file opens in memory");
    }
    ~memory_input() { std::fclose(file_); }
    memory_input(const memory_input&) = delete;
    memory_input& operator=(const memory_input&) = delete;
    std::FILE* file() { return file_; }

  private:
    std::vector<uint8_t> backing_;
    std::FILE* file_;
};

// A receiving tool's output file, in memory.
class memory_file {
  public:
    memory_file() : file_(open_memstream(&data_, &size_)) {
        check(file_ != nullptr, "a memory stream opens");
    }
    ~memory_file() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        std::free(data_);
    }
    memory_file(const memory_file&) = delete;
    memory_file& operator=(const memory_file&) = delete;
    std::FILE* file() { return file_; }
    // Closes the stream and returns what was written to it.
    std::vector<uint8_t> bytes() {
        std::fclose(file_);
        file_ = nullptr;
        return std::vector<uint8_t>(data_, data_ + size_);
    }

  private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};
