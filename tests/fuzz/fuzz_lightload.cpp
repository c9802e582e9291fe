// Fuzz target: Light-Load's send_light_file from a file in memory, over a line whose echoes come
// from the input: the tool reads nothing else, since the handheld gives no answer.
//
// Header: the settings byte, the pause in seconds (-w, as a signed byte), three bytes that make
// the file (its size, low and high, modulo 1537; a seed for its bytes), a file byte (bit 0 the
// last byte is the end mark, bit 1 the second byte reads "i", bit 2 byte 511 is the end mark) and
// the echo script's length e; then e bytes of echo script and the line (fuzz_line.h), which the
// tool reads only where an echo is missing.
//
// Invariants, whatever the echoes do: the bytes written are exactly the data frames the file
// makes (numbered from 1; the block whose last byte is the end mark, or an added end-mark block,
// numbered 0xFFFF; an empty frame after a full block closed by the end mark; "i" in the second
// byte sent as "I"), cut short only where the run ends early; the run returns, or ends as a key
// (1) or the input's end (99) would; every frame but the first goes out at least the pause after
// the one before it, in seconds of the clock.

#include <algorithm>
#include <cstdio>

#include "tests/fakes/fake_dos.h"
#include "tests/fuzz/fuzz_line.h"
#include "tests/fuzz/fuzz_model.h"
#include "tools/lightload/lightload.h"

namespace {

std::vector<int64_t> written_at;  // the clock's seconds when each byte on the wire was taken

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    scripted_input start = decode_scripted_input(data, size, 7, true);
    const std::vector<uint8_t>& header = start.header;
    std::vector<uint8_t> content = model_load_file(&header[2], 'i');
    auto wait = static_cast<int16_t>(static_cast<int8_t>(header[1]) % 10);
    std::vector<uint8_t> frames;
    std::vector<std::size_t> frame_at;  // where each frame opens
    for (const model_block& b : model_load_blocks(content, 'i', 'I', true)) {
        frame_at.push_back(frames.size());
        model_write(frames, data_frame(b.number, b.data));
    }

    start_line(header[0], start.rest.line);
    follow_echo_script(start.script, start.script_size);
    block_wait_seconds = wait;
    written_at.clear();
    auto feed = fake.peer;
    fake.peer = [feed](const fake_event& event) {
        if (event.kind == fake_event_kind::written) {
            written_at.push_back(dos_seconds());
        }
        feed(event);
    };
    memory_input file(content);
    int end = tool_status([&] { send_light_file(file.file()); });
    show_run(end, content.size());

    check(end == 0 || end == status_key || end == status_used_up,
          "the run returns, or ends as a key or the input's end would");
    check(fake.wire.size() <= frames.size() &&
              std::equal(fake.wire.begin(), fake.wire.end(), frames.begin()),
          "the bytes written are the file's frames");
    check(end != 0 || fake.wire.size() == frames.size(), "a run that returns sends every frame");
    for (std::size_t i = 1; i < frame_at.size() && frame_at[i] < written_at.size(); i++) {
        check(written_at[frame_at[i]] - written_at[frame_at[i - 1]] >= wait,
              "every frame waits the pause after the one before it");
    }
    return 0;
}
