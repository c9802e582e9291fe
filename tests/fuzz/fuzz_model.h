#pragma once
// The models' shared parts: the exchange and frame routines of the link as a model sees them,
// over a model_line, and what the PC writes as the bytes of whole frames (built by the fakes'
// frame builder, not by the library's writer).
//
// A model appends each frame the tool would write to its wire before it reads the answer, so that
// at any end its wire equals what the fake driver took.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/fakes/fake_frames.h"
#include "tests/fuzz/fuzz_line.h"

inline void model_write(std::vector<uint8_t>& wire, const std::vector<uint8_t>& frame) {
    wire.insert(wire.end(), frame.begin(), frame.end());
}

// tty_wait_command: sends (when send >= 0) and waits for a command frame with yes (1) or no (0).
inline int model_wait_command(model_line& line, std::vector<uint8_t>& wire, int send, int yes,
                              int no) {
    for (;;) {
        if (send >= 0) {
            model_write(wire, command_frame(static_cast<uint8_t>(send)));
        }
        if (!line.sync(true)) {
            continue;
        }
        uint8_t kind = line.read_char();
        if (kind == 0xFA || kind == 0xFE) {
            throw model_end{1};
        }
        uint8_t code = line.read_char();
        if (kind != 0x82) {
            continue;
        }
        if (code == yes) {
            return 1;
        }
        if (code == no) {
            return 0;
        }
    }
}

// n data bytes and the checksum after them, as the receiving tools read them field by field:
// true when the checksum is the sum of the bytes.
inline bool model_read_data(model_line& line, uint16_t n, std::vector<uint8_t>& data) {
    uint16_t sum = 0;
    for (uint16_t i = 0; i < n; i++) {
        data.push_back(line.read_char());
        sum = static_cast<uint16_t>(sum + data.back());
    }
    return line.read_word() == sum;
}

// tty_wait_data into a 512-byte buffer: 0 or -1. A length over 512 is refused before any data
// byte is read; the length variable then holds it, and the buffer is untouched.
inline int model_wait_data(model_line& line, uint8_t* buffer, uint16_t* length) {
    line.sync(false);
    uint8_t kind = line.read_char();
    if (kind == 0xFA || kind == 0xFE) {
        throw model_end{1};
    }
    uint8_t fixed = line.read_char();
    if (kind != 0x81 || fixed != 0x10) {
        return -1;
    }
    line.read_word();  // the block number
    for (int i = 0; i < 3; i++) {
        line.read_char();
    }
    *length = line.read_word();
    if (*length > 512) {
        return -1;
    }
    uint16_t sum = 0;
    for (uint16_t i = 0; i < *length; i++) {
        buffer[i] = line.read_char();
        sum = static_cast<uint16_t>(sum + buffer[i]);
    }
    return line.read_word() == sum ? 0 : -1;
}

// The two header blocks of backup and restore, as their bytes are listed.
inline std::vector<uint8_t> model_bfh() {
    return {0x42, 0x46, 0x48, 0x61, 0x6C, 0x6C, 0x64, 0x61, 0x74, 0x61, 0x20, 0x20, 0x62, 0x69,
            0x6E, 0x20, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x20, 0x20, 0x20, 0x20, 0x20};
}

inline std::vector<uint8_t> model_bfe() {
    return {0x42, 0x46, 0x45, 0x61, 0x6C, 0x6C, 0x64, 0x61,
            0x74, 0x61, 0x20, 0x20, 0x62, 0x69, 0x6E, 0x00};
}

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
