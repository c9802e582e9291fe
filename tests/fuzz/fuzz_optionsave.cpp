// Fuzz target: Option-Save's receive loop, into a file in memory.
//
// Header: the settings byte; the line follows (fuzz_line.h).
//
// Invariants: the file holds exactly the data of the frames that the tool answered with ACK, in
// order, the last one sent again after its ACK only once, and after a refused frame only a
// block two copies agree on, as the model finds them; the answers
// written (SYN, ACK and NAK command frames) are the model's, byte for byte; the run ends as the
// model's, having taken the model's line items.

#include "tests/fakes/fake_dos.h"
#include "tests/fuzz/fuzz_line.h"
#include "tests/fuzz/fuzz_model.h"
#include "tools/optionsave/optionsave.h"

namespace {

void model_receive(model_line& line, std::vector<uint8_t>& wire, std::vector<uint8_t>& file) {
    uint16_t expected = 1;
    std::vector<uint8_t> acked;
    bool acked_any = false;
    model_copies copies;
    for (;;) {
        uint8_t kind = 0;
        uint8_t code = 0;
        if (!line.frame_start(&kind, &code) || code != enq) {
            continue;
        }
        uint16_t block = 0;
        uint16_t n = 0;
        if (!model_answer_and_await_data(line, wire, &kind, &code) ||
            !model_data_header(line, &block, &n)) {
            copies.refused();
            model_write(wire, command_frame(nak));  // cut short, like a bad checksum
            continue;
        }
        uint8_t data[512];
        if (model_data_body(line, data, n) != 0) {
            copies.refused();
            model_write(wire, command_frame(nak));  // whatever its number says
            continue;
        }
        std::vector<uint8_t> copy(data, data + n);
        bool again = acked_any && block == static_cast<uint16_t>(expected - 1);
        bool repeat = again && copy == acked;
        if (!repeat) {
            if (!copies.agrees(block, copy)) {
                model_write(wire, command_frame(nak));  // judged once a second copy agrees
                continue;
            }
            copies.taken();
        }
        if (block != 0xFFFF && block != expected && !again) {
            throw model_end{1};
        }
        if (again) {
            if (!repeat) {
                throw model_end{1};
            }
            model_write(wire, command_frame(ack));  // our ACK was lost: again, not written
            continue;
        }
        file.insert(file.end(), data, data + n);
        model_write(wire, command_frame(ack));
        if (block == 0xFFFF) {
            return;
        }
        acked.assign(data, data + n);
        acked_any = true;
        expected++;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz_input input = decode_input(data, size, 1);
    start_line(input.header[0], input.line);
    memory_file output;
    int real_end = tool_status([&] { receive_option_file(output.file()); });
    model_line model(input.line);
    std::vector<uint8_t> wire;
    std::vector<uint8_t> expected;
    int model_end_status = model_status([&] { model_receive(model, wire, expected); });
    check(real_end == model_end_status, "the run ends as the model's");
    std::vector<uint8_t> written = output.bytes();
    show_run(real_end, written.size());
    check(written == expected, "the file holds the data of the acknowledged frames only");
    check(fake.wire == wire, "the answers are the model's");
    check(line_items_taken() == model.taken(), "the tool takes the model's line items");
    return 0;
}
