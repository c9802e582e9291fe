// Fuzz target: the frame writer over a line whose echo is the input's: each byte written comes
// back exact, changed, lost, or with foreign bytes ahead of it, so that the echo hunt and the
// answer watch of tty_wait_command meet whatever a line may do.
//
// Header: the settings byte, two op bytes (eight calls of two bits each, lowest first: 0
// tty_write_command(code), 1 tty_write_data(block, the block), 2 tty_wait_command(ENQ, SYN, -1),
// 3 tty_wait_command(-1, ACK, NAK)), the command code, the block number, the block's length n,
// and the echo script's length e. Then e bytes of echo script (fuzz_line.h), n bytes of block
// (zeros past the input's end), and the line (fuzz_line.h).
//
// Invariants, whatever the line does: the bytes written are exactly the frames the calls asked
// for, in order (a call that ends the run may leave its last frame cut short); each call returns
// or ends the run as a key, an abort byte (1) or the input's end (99) would; tty_wait_command
// returns 1 or 0, and only once the line has delivered a command frame with that code.

#include <algorithm>
#include <cstddef>
#include <string>

#include "tests/fakes/fake_dos.h"
#include "tests/fuzz/fuzz_line.h"
#include "tests/fuzz/fuzz_model.h"
#include "toolkit/link.h"
#include "toolkit/settings.h"

namespace {

// The bytes the line has delivered so far: entry 8's "R xx" events.
std::vector<uint8_t> delivered() {
    std::vector<uint8_t> bytes;
    const std::string& events = fake.events;
    for (std::size_t at = events.find("R "); at != std::string::npos;
         at = events.find("R ", at + 2)) {
        if (at == 0 || events[at - 1] == ' ') {
            bytes.push_back(
                static_cast<uint8_t>(std::stoul(events.substr(at + 2, 2), nullptr, 16)));
        }
    }
    return bytes;
}

// Whether a command frame with code came, its bytes in order though maybe with others between
// them: the echo hunt holds the handheld's bytes apart from the echoes they came among.
bool command_delivered(uint8_t code) {
    const std::vector<uint8_t> frame = {0x00, 0x00, 0x00, 0x96, 0x82, code};
    std::size_t matched = 0;
    for (uint8_t byte : delivered()) {
        if (matched < frame.size() && byte == frame[matched]) {
            matched++;
        }
    }
    return matched == frame.size();
}

bool is_prefix(const std::vector<uint8_t>& part, const std::vector<uint8_t>& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// The bytes one call wrote: frames in full, then, where the run ended in the call, maybe part
// of one more; repeat: any number of frames (each pass of tty_wait_command sends again).
void check_written(const std::vector<uint8_t>& written, const std::vector<uint8_t>& frame,
                   bool repeat, bool ended) {
    std::size_t whole = frame.empty() ? 0 : written.size() / frame.size();
    if (!repeat && whole > 1) {
        whole = 1;
    }
    for (std::size_t i = 0; i < whole; i++) {
        std::vector<uint8_t> one(written.begin() + i * frame.size(),
                                 written.begin() + (i + 1) * frame.size());
        check(one == frame, "each frame written is the one the call asked for");
    }
    std::vector<uint8_t> rest(written.begin() + whole * frame.size(), written.end());
    if (ended) {
        check(is_prefix(rest, frame), "a frame cut short by the end is the start of the one asked");
    } else {
        check(rest.empty(), "nothing is written beyond the frames asked for");
        check(repeat || whole == (frame.empty() ? 0 : 1), "a write call writes its frame once");
        check(!repeat || frame.empty() || whole >= 1, "tty_wait_command sends its command");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    scripted_input start = decode_scripted_input(data, size, 7, false);
    const std::vector<uint8_t>& header = start.header;
    std::size_t at = start.at;
    std::vector<uint8_t> block(header[5]);
    for (uint8_t& byte : block) {
        byte = at < size ? data[at++] : 0;
    }
    fuzz_input input = decode_input(data + at, size - at, 0);
    start_line(header[0], input.line);
    follow_echo_script(start.script, start.script_size);

    uint16_t ops = static_cast<uint16_t>(header[1] | header[2] << 8);
    uint8_t code = header[3];
    uint16_t number = header[4];
    uint8_t buffer[256] = {};
    for (int call = 0; call < 8; call++) {
        int op = (ops >> (2 * call)) & 3;
        std::size_t wire_before = fake.wire.size();
        int result = -1;
        std::vector<uint8_t> frame;
        int end = 0;
        switch (op) {
            case 0:
                frame = command_frame(code);
                end = tool_status([&] { tty_write_command(code); });
                break;
            case 1:
                frame = data_frame(number, block);
                // The tools' buffers are arrays: never a null pointer, even for no data.
                std::copy(block.begin(), block.end(), buffer);
                end = tool_status(
                    [&] { tty_write_data(number, buffer, static_cast<uint16_t>(block.size())); });
                break;
            case 2:
                frame = command_frame(enq);
                end = tool_status([&] { result = tty_wait_command(enq, syn, -1); });
                break;
            default:
                end = tool_status([&] { result = tty_wait_command(-1, ack, nak); });
                break;
        }
        check(end == 0 || end == status_key || end == status_used_up,
              "a call returns or ends as a key, an abort byte or the input's end would");
        std::vector<uint8_t> written(fake.wire.begin() + static_cast<std::ptrdiff_t>(wire_before),
                                     fake.wire.end());
        check_written(written, frame, op >= 2, end != 0);
        if (end != 0) {
            show_run(end, static_cast<std::size_t>(call));
            return 0;
        }
        if (op == 2) {
            check(result == 1, "tty_wait_command(ENQ, SYN, -1) returns 1");
            check(command_delivered(syn), "SYN is taken only once the line has brought it");
        } else if (op == 3) {
            check(result == 1 || result == 0, "tty_wait_command returns 1 or 0");
            check(command_delivered(result == 1 ? ack : nak),
                  "ACK or NAK is taken only once the line has brought it");
        }
    }
    show_run(0, 8);
    return 0;
}
