// Fuzz target: Light-Save's receive loop, into a file in memory.
//
// Header: the settings byte; the line follows (fuzz_line.h).
//
// Invariants: the file holds exactly the data of the frames that passed both checks (block number
// 1, 2, 3, ... or 0xFFFF, and the checksum), in order, as the model finds them; the run ends as
// the model's (returned after 0xFFFF, status 1 on a failed check, a length over 512 or a key,
// 99 when the input is used up), having taken the model's line items; nothing is ever written
// to the port.

#include "tests/fakes/fake_dos.h"
#include "tests/fuzz/fuzz_line.h"
#include "tests/fuzz/fuzz_model.h"
#include "tools/lightsave/lightsave.h"

namespace {

void model_receive(model_line& line, std::vector<uint8_t>& file) {
    for (uint16_t expected = 1;; expected++) {
        line.sync(false);
        uint16_t block = 0;
        uint16_t n = 0;
        // Kind byte and offset 7 are not tested; a frame cut short ends the run.
        if (line.read_frame_char() < 0 || line.read_frame_char() < 0 ||
            !model_data_header(line, &block, &n)) {
            throw model_end{1};
        }
        uint8_t body[512];
        if ((block != 0xFFFF && block != expected) || model_data_body(line, body, n) != 0) {
            throw model_end{1};
        }
        std::vector<uint8_t> data(body, body + n);
        file.insert(file.end(), data.begin(), data.end());
        if (block == 0xFFFF) {
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz_input input = decode_input(data, size, 1);
    start_line(input.header[0], input.line);
    memory_file output;
    int real_end = tool_status([&] { receive(output.file()); });
    model_line model(input.line);
    std::vector<uint8_t> expected;
    int model_end_status = model_status([&] { model_receive(model, expected); });
    check(real_end == model_end_status, "the run ends as the model's");
    std::vector<uint8_t> written = output.bytes();
    show_run(real_end, written.size());
    check(written == expected, "the file holds the data of the accepted frames only");
    check(line_items_taken() == model.taken(), "the tool takes the model's line items");
    check(fake.wire.empty(), "Light-Save writes nothing to the port");
    return 0;
}
