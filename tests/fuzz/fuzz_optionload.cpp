// Fuzz target: Option-Load's send_option_file from a file in memory; the handheld's answers (SYN
// to each ENQ, ACK or NAK to each block) come from the line, and its echoes from an echo script.
//
// Header: the settings byte, three bytes that make the file (its size, low and high, modulo
// 1537; a seed for its bytes), a file byte (bit 0 the last byte is the end mark, bit 1 the second
// byte reads "I", bit 2 byte 511 is the end mark) and the echo script's length e; then e bytes
// of echo script and the line (fuzz_line.h).
//
// Invariants. With exact echoes (e = 0): everything written (the ENQ command frames and the data
// frames) is the model's, byte for byte, the run ends as the model's, having taken the model's
// line items. Whatever the echoes do: the bytes written are ENQ command frames and data frames
// only, each data frame after an ENQ, the blocks of the file in order (numbered as Light-Load
// numbers them, but no empty frame after the end mark, "I" in the second byte sent as "i"), each
// one the block sent last again or the next; cut short only where the run ends early;
// the run returns, or ends as a key or an abort byte (1) or the input's end (99) would; a run
// that returns has sent every block.

#include <algorithm>
#include <cstdio>
#include <string>

#include "tests/fakes/fake_dos.h"
#include "tests/fuzz/fuzz_line.h"
#include "tests/fuzz/fuzz_model.h"
#include "tools/optionload/optionload.h"

namespace {

void model_send(model_line& line, std::vector<uint8_t>& wire,
                const std::vector<model_block>& blocks) {
    for (const model_block& b : blocks) {
        for (;;) {
            model_wait_command(line, wire, enq, syn, -1);
            model_write(wire, data_frame(b.number, b.data));
            if (model_wait_command(line, wire, -1, ack, nak) != 0) {
                break;
            }
        }
    }
}

bool starts_with(const std::vector<uint8_t>& wire, std::size_t at, const std::vector<uint8_t>& part,
                 bool* cut) {
    std::size_t n = std::min(part.size(), wire.size() - at);
    *cut = n < part.size();
    return std::equal(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(n),
                      wire.begin() + static_cast<std::ptrdiff_t>(at));
}

// Whatever the echoes do: the wire read as ENQ frames and the blocks' data frames in order.
void check_wire(const std::vector<uint8_t>& wire, const std::vector<model_block>& blocks, int end) {
    const std::vector<uint8_t> announce = command_frame(enq);
    std::size_t at = 0;
    long current = -1;  // the block last sent
    bool announced = false;
    while (at < wire.size()) {
        bool cut = false;
        if (starts_with(wire, at, announce, &cut)) {
            at += announce.size();
            announced = !cut;
            continue;
        }
        check(announced, "a data frame follows an ENQ");
        bool matched = false;
        for (long which : {current, current + 1}) {
            if (which < 0 || which >= static_cast<long>(blocks.size())) {
                continue;
            }
            const model_block& b = blocks[static_cast<std::size_t>(which)];
            std::vector<uint8_t> frame = data_frame(b.number, b.data);
            if (starts_with(wire, at, frame, &cut)) {
                matched = true;
                current = which;
                at += frame.size();
                break;
            }
        }
        check(matched, "each data frame is the block sent last, again, or the next one");
        check(!cut || end != 0, "a frame is cut short only where the run ends");
        announced = false;
    }
    check(end != 0 || current + 1 == static_cast<long>(blocks.size()),
          "a run that returns has sent every block");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    scripted_input start = decode_scripted_input(data, size, 6, true);
    const std::vector<uint8_t>& header = start.header;
    std::vector<uint8_t> content = model_load_file(&header[1], 'I');
    std::vector<model_block> blocks = model_load_blocks(content, 'I', 'i', false);

    start_line(header[0], start.rest.line);
    if (start.script_size > 0) {
        follow_echo_script(start.script, start.script_size);
    }
    memory_input file(content);
    int end = tool_status([&] { send_option_file(file.file()); });
    show_run(end, content.size());

    check(end == 0 || end == status_key || end == status_used_up,
          "the run returns, or ends as a key, an abort byte or the input's end would");
    check_wire(fake.wire, blocks, end);
    if (start.script_size == 0) {
        model_line line(start.rest.line);
        std::vector<uint8_t> wire;
        int model_end_status = model_status([&] { model_send(line, wire, blocks); });
        check(end == model_end_status, "the run ends as the model's");
        check(fake.wire == wire, "what the tool writes is the model's");
        check(line_items_taken() == line.taken(), "the tool takes the model's line items");
    }
    return 0;
}
