// Fuzz target: tty_wait_command, called again and again with the codes of the header.
//
// Header: the settings byte, a mode byte, then the codes to send, for yes and for no; the line
// follows (fuzz_line.h). Mode bit 0 makes the code to send -1 (send nothing), bit 1 the yes code
// -1, bit 2 the no code -1.
//
// Invariants: each call's result, the number of line items it takes, the way the run ends and the
// bytes written (one whole command frame per pass, when there is a code to send) equal the model's.
// Since every pass after a time-out needs a time-out item, the resending ends with the input.

#include "tests/fakes/fake_dos.h"
#include "tests/fuzz/fuzz_line.h"
#include "tests/fuzz/fuzz_model.h"
#include "toolkit/link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz_input input = decode_input(data, size, 5);
    uint8_t mode = input.header[1];
    int16_t send = (mode & 1) != 0 ? int16_t{-1} : input.header[2];
    int16_t yes = (mode & 2) != 0 ? int16_t{-1} : input.header[3];
    int16_t no = (mode & 4) != 0 ? int16_t{-1} : input.header[4];
    start_line(input.header[0], input.line);
    model_line model(input.line);
    std::vector<uint8_t> wire;
    for (std::size_t calls = 0;; calls++) {
        int real_result = 0;
        int model_result = 0;
        int real_end = tool_status([&] { real_result = tty_wait_command(send, yes, no); });
        int model_end_status =
            model_status([&] { model_result = model_wait_command(model, wire, send, yes, no); });
        check(real_end == model_end_status, "the run ends as the model's");
        check(line_items_taken() == model.taken(), "the exchange takes the model's line items");
        check(fake.wire == wire, "the bytes written are the model's");
        if (real_end != 0) {
            show_run(real_end, calls);
            return 0;
        }
        check(real_result == model_result, "the result is the model's");
    }
}
