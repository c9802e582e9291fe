// Fuzz target: Restore's send_blocks, the header phase (next_header_block) and then the data phase
// (next_file_block) from a file in memory; the handheld's answers come from the line.
//
// Header: the settings byte, a phase byte whose bit 0 skips the header phase, and three bytes that
// make the file: its size (low, high; modulo 2049) and a seed for its bytes; the line follows
// (fuzz_line.h).
//
// Invariants: everything written (ENQ, SYN and ACK command frames, the data frames with their block
// numbers and data, a block sent again unchanged after a NAK or a refused verdict) is the model's,
// byte for byte; the run ends as the model's, having taken the model's line items.

#include <cstdio>

#include "tests/fakes/fake_dos.h"
#include "tests/fuzz/fuzz_line.h"
#include "tests/fuzz/fuzz_model.h"
#include "tools/restore/restore.h"

namespace {

struct restore_model {
    model_line& line;
    const std::vector<uint8_t>& content;
    std::vector<uint8_t> wire;
    std::size_t file_at = 0;

    std::vector<uint8_t> next_block(bool header_phase, uint16_t& counter) {
        if (header_phase) {
            bool first = counter == 0;
            counter = first ? 1 : 0xFFFF;
            return first ? model_bfh() : model_bfe();
        }
        counter++;
        if (counter == 0x601) {  // after 768 data frames, the empty end block
            counter = 0xFFFF;
            return {};
        }
        std::size_t n = std::min<std::size_t>(512, content.size() - file_at);
        std::vector<uint8_t> block(content.begin() + static_cast<std::ptrdiff_t>(file_at),
                                   content.begin() + static_cast<std::ptrdiff_t>(file_at + n));
        file_at += n;
        return block;
    }

    // The handheld's verdict: a frame that tty_wait_data accepts, whose first byte is ACK.
    bool verdict_is_ack() {
        uint8_t verdict[512] = {};
        uint16_t length = 0;
        if (model_wait_data(line, verdict, &length) != 0) {
            line.settle();
            return false;
        }
        return length >= 1 && verdict[0] == ack;
    }

    void phase(bool header_phase) {
        uint16_t counter = 0;
        for (;;) {
            std::vector<uint8_t> block = next_block(header_phase, counter);
            for (;;) {
                model_wait_command(line, wire, enq, syn, -1);
                model_write(wire, data_frame(counter, block));
                int answer = model_wait_command(line, wire, -1, ack, nak, enq);
                if (answer == 0) {
                    continue;
                }
                if (answer == 1) {
                    model_wait_command(line, wire, -1, enq, -1);  // else its ACK was lost
                }
                model_write(wire, command_frame(syn));
                if (verdict_is_ack()) {
                    break;
                }
            }
            model_write(wire, command_frame(ack));
            if (counter != 0xFFFF) {
                counter++;
            }
            if (counter == 0xFFFF) {
                return;
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz_input input = decode_input(data, size, 5);
    bool header_phase = (input.header[1] & 1) == 0;
    // Up to four full blocks and a short one; the blocks after the file's end are empty.
    std::vector<uint8_t> content((input.header[2] | input.header[3] << 8) % 2049);
    for (std::size_t i = 0; i < content.size(); i++) {
        content[i] = static_cast<uint8_t>(input.header[4] + i * 37 + i / 512);
    }
    start_line(input.header[0], input.line);
    memory_input file(content);
    int real_end = tool_status([&] {
        if (header_phase) {
            send_blocks(nullptr, next_header_block);
        }
        send_blocks(file.file(), next_file_block);
    });
    model_line line(input.line);
    restore_model model{line, content, {}, 0};
    int model_end_status = model_status([&] {
        if (header_phase) {
            model.phase(true);
        }
        model.phase(false);
    });
    show_run(real_end, content.size());
    check(real_end == model_end_status, "the run ends as the model's");
    check(fake.wire == model.wire, "what the tool writes is the model's");
    check(line_items_taken() == line.taken(), "the tool takes the model's line items");
    return 0;
}
