// Fuzz target: Backup's receive_blocks, the header phase (check_header_block) and then the data
// phase (write_file_block) into a file in memory.
//
// Header: the settings byte and a phase byte, whose bit 0 skips the header phase; the line follows
// (fuzz_line.h).
//
// Invariants: the file holds exactly the data of the data phase's blocks that the tool answered
// with ACK, in order, a block with the number and the bytes of the one before it only once, and
// after a refused frame only a block two copies agree on, as the model finds them (the header phase
// writes nothing and checks such a block once); everything written (SYN, ACK, NAK, CAN and ENQ
// command frames, the verdict frames) is the model's, byte for byte; the run ends as the model's,
// having taken the model's line items.

#include "shared/header_blocks.h"
#include "tests/fakes/fake_dos.h"
#include "tests/fuzz/fuzz_line.h"
#include "tests/fuzz/fuzz_model.h"
#include "tools/backup/backup.h"

namespace {

struct backup_model {
    model_line& line;
    std::vector<uint8_t> wire;
    std::vector<uint8_t> file;
    int header_blocks = 0;
    model_copies copies;  // over both phases

    // The phase's consumer: the data phase appends the block to the file; the header phase wants
    // BFH, then BFE, and nothing after them.
    void take(bool header_phase, const std::vector<uint8_t>& data) {
        if (!header_phase) {
            file.insert(file.end(), data.begin(), data.end());
            return;
        }
        header_blocks++;
        bool good = (header_blocks == 1 && data == model_bfh()) ||
                    (header_blocks == 2 && data == model_bfe());
        if (!good) {
            throw model_end{1};
        }
    }

    void phase(bool header_phase) {
        uint16_t block = 0;
        bool announced = false;  // an ENQ in place of the verdict's ACK opened the next block
        bool taken_any = false;
        uint16_t taken_number = 0;
        std::vector<uint8_t> taken;
        int refusals = 0;
        uint16_t expected = 1;
        for (;;) {
            uint8_t kind = 0x82;
            uint8_t code = enq;
            if (!announced && !line.frame_start(&kind, &code)) {
                continue;  // cut short
            }
            announced = false;
            bool noise = kind == 0x82 ? code != enq && code != can : kind != 0x81;
            if (noise && code != enq) {
                continue;
            }
            if (code != enq) {
                model_write(wire, command_frame(can));
                return;
            }
            uint16_t n = 0;
            uint8_t body[512];
            if (!model_answer_and_await_data(line, wire, &kind, &code) ||
                !model_data_header(line, &block, &n) || model_data_body(line, body, n) != 0) {
                if (++refusals == 20) {
                    throw model_end{1};
                }
                copies.refused();
                model_write(wire, command_frame(nak));
                continue;
            }
            refusals = 0;
            std::vector<uint8_t> data(body, body + n);
            bool again = taken_any && block == taken_number && data == taken;
            if (!again && !copies.agrees(block, data)) {
                model_write(wire, command_frame(nak));
                continue;
            }
            if (!again) {
                copies.taken();
                take(header_phase, data);
                taken = data;
                taken_number = block;
                taken_any = true;
            }
            model_write(wire, command_frame(ack));
            // A number off the count: the verdict goes in turn with it, the counted one, the end's.
            std::vector<uint16_t> numbers = {block};
            if (block != expected && block != 0xFFFF) {
                numbers.push_back(expected);
                if (expected != 0xFFFF) {
                    numbers.push_back(0xFFFF);
                }
            }
            model_wait_command(line, wire, enq, syn, -1);
            int answer = 0;
            int silences = 0;  // the verdict goes again after each; three end the last block
            int refused = 0;   // NAKs; a silence is no refusal
            for (std::size_t verdicts = 0;; verdicts++) {
                block = numbers[verdicts % numbers.size()];
                uint16_t number = block == 0xFFFF ? 0xFFFF : static_cast<uint16_t>(block + 1);
                model_write(wire, data_frame(number, {ack}));
                answer = model_wait_command(line, wire, -1, ack, nak, enq, true);
                silences = answer < 0 ? silences + 1 : 0;
                if (answer > 0) {
                    break;
                }
                if (block == 0xFFFF && silences == 3) {
                    answer = 1;
                    break;
                }
                if (answer == 0 && ++refused == 20) {
                    throw model_end{1};
                }
            }
            announced = answer == 2;
            if (block == 0xFFFF) {
                return;
            }
            expected = static_cast<uint16_t>(block + 2);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz_input input = decode_input(data, size, 2);
    bool header_phase = (input.header[1] & 1) == 0;
    start_line(input.header[0], input.line);
    check_header_reset();
    backup_start();
    memory_file output;
    int real_end = tool_status([&] {
        if (header_phase) {
            receive_blocks(nullptr, check_header_block);
        }
        receive_blocks(output.file(), write_file_block);
    });
    model_line line(input.line);
    backup_model model{line, {}, {}, 0, {}};
    int model_end_status = model_status([&] {
        if (header_phase) {
            model.phase(true);
        }
        model.phase(false);
    });
    check(real_end == model_end_status, "the run ends as the model's");
    std::vector<uint8_t> written = output.bytes();
    show_run(real_end, written.size());
    check(written == model.file, "the file holds the data of the acknowledged blocks only");
    check(fake.wire == model.wire, "what the tool writes is the model's");
    check(line_items_taken() == line.taken(), "the tool takes the model's line items");
    return 0;
}
