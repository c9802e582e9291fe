// Fuzz target: the frame reader's routines, each run in lockstep with its model.
//
// Header: the settings byte, then eight program bytes; the line follows (fuzz_line.h). Program
// byte p runs, by p % 8: tty_sync(0), tty_sync(1), tty_read_char, tty_read_word, tty_read_block
// (count 0, 1, 2, 3, 16, 255, 511 or 512 by p / 8 % 8), tty_wait_data, or nothing (6, 7). The
// program runs over and over until a whole pass takes nothing from the line, or the run ends.
//
// Invariants, after every routine: its results (value, sum, buffer, length) and the number of line
// items taken equal the model's, and so does the way the run ends; the 64-byte guard after the
// 512-byte buffer never changes.

#include <cstring>

#include "tests/fuzz/fuzz_line.h"
#include "tests/fuzz/fuzz_model.h"
#include "toolkit/link.h"

namespace {

constexpr std::size_t program_size = 8;
constexpr uint16_t block_counts[8] = {0, 1, 2, 3, 16, 255, 511, 512};
constexpr uint8_t guard_byte = 0x5A;

struct guarded_buffer {
    uint8_t data[512];
    uint8_t guard[64];
};

struct reader_state {
    guarded_buffer real;
    uint8_t model[512];
    uint16_t real_length = 0xBEEF;
    uint16_t model_length = 0xBEEF;
};

// Runs one program step on the library and on the model; false once the run has ended.
bool step(uint8_t p, reader_state& s, model_line& model) {
    int op = p % 8;
    int real_result = 0;
    int model_result = 0;
    int real_end = tool_status([&] {
        switch (op) {
            case 0:
            case 1:
                real_result = tty_sync(static_cast<int16_t>(op));
                break;
            case 2: {
                uint8_t byte = 0;
                tty_read_char(&byte);
                real_result = byte;
                break;
            }
            case 3: {
                uint16_t word = 0;
                tty_read_word(&word);
                real_result = word;
                break;
            }
            case 4:
                real_result = tty_read_block(s.real.data, block_counts[p / 8 % 8]);
                break;
            case 5:
                real_result = tty_wait_data(s.real.data, &s.real_length);
                break;
            default:
                break;
        }
    });
    int model_end_status = model_status([&] {
        switch (op) {
            case 0:
            case 1:
                model_result = model.sync(op == 1) ? 1 : 0;
                break;
            case 2:
                model_result = model.read_char();
                break;
            case 3:
                model_result = model.read_word();
                break;
            case 4: {
                uint16_t sum = 0;
                for (uint16_t i = 0; i < block_counts[p / 8 % 8]; i++) {
                    s.model[i] = model.read_char();
                    sum = static_cast<uint16_t>(sum + s.model[i]);
                }
                model_result = sum;
                break;
            }
            case 5:
                model_result = model_wait_data(model, s.model, &s.model_length);
                break;
            default:
                break;
        }
    });
    end_left_silence();  // the next routine's waits start afresh
    check(real_end == model_end_status, "the run ends as the model's");
    check(line_items_taken() == model.taken(), "the routine takes the model's line items");
    for (uint8_t byte : s.real.guard) {
        check(byte == guard_byte, "the guard after the buffer is untouched");
    }
    check(std::memcmp(s.real.data, s.model, sizeof s.model) == 0, "the buffer is the model's");
    check(s.real_length == s.model_length, "the length is the model's");
    if (real_end != 0) {
        show_run(real_end, 0);
        return false;
    }
    check(real_result == model_result, "the routine's result is the model's");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz_input input = decode_input(data, size, 1 + program_size);
    start_line(input.header[0], input.line);
    reader_state s;
    std::memset(s.real.data, 0xC3, sizeof s.real.data);
    std::memset(s.real.guard, guard_byte, sizeof s.real.guard);
    std::memset(s.model, 0xC3, sizeof s.model);
    model_line model(input.line);
    for (;;) {
        std::size_t before = model.taken();
        for (std::size_t i = 1; i <= program_size; i++) {
            if (!step(input.header[i], s, model)) {
                return 0;
            }
        }
        if (model.taken() == before) {
            show_run(0, 0);
            return 0;
        }
    }
}
