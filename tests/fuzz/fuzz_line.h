#pragma once
// The line of a fuzz input, shared by every fuzz target: decoding, the fake driver's feed, and the
// reading side of the targets' models.
//
// An input is a few header bytes (each target says how many and what they mean; missing ones read
// as 0), then the line: what the handheld sends, with receive time-outs and the keyboard in
// between. Line bytes are sent as they are, except the escape byte E5, which takes the byte after
// it (op):
//
//   E5 E5                  the byte E5 itself
//   E5 op, by op % 8:
//     0                    one receive time-out: the line stays silent until tty_get_byte gives up,
//                          exactly once
//     1                    a key press: the next look at the keyboard finds a key (status 1)
//     2                    the driver refuses the next op / 8 + 1 bytes offered to it
//     3  lo hi             entry 8 hands out the raw result hi:lo once; 0x8000 and up is "no byte"
//     4  code              a whole command frame: 00 00 00 00 00 96 82 code
//     5  blo bhi nlo nhi   a data frame numbered bhi:blo with n data bytes and the right checksum;
//                          the data are the next n input bytes, zeros past the input's end
//     6, 7                 nothing
//
// An escape or an operand cut off by the input's end ends the line there, and so does reaching
// 2048 items, which keeps every run short.
//
// The first header byte of every target is the settings byte: bit 0 "-ne" (and the fake line then
// echoes nothing either), bit 1 "-s", bits 2-3 debug_level (3 counts as 2; trace lines go to
// /dev/null).
//
// The fake MCD driver takes the items one at a time, when the tool asks for a byte and the line is
// empty. Once they are used up, the next ask ends the run with program_end{99} (the fake's input
// used up mode); since a time-out needs an item too, a tool that would resend its command through
// time-outs for ever also ends there. The clock is the fake's: a time-out costs no real time.
//
// The models read the same items through model_line, which sees what the frame reader sees: bytes
// and time-outs, and the two ends (key press, input used up) as the exception model_end.
//
// A time-out item that meets a wait for the line to fall quiet ends that wait; the rest of its
// silence is dropped as soon as the tool writes (or the target calls end_left_silence), and a
// read that waits as long as needed passes it, so that it never makes a second time-out.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/dos.h"

// The command codes, as the handheld's side and the models write them.
inline constexpr uint8_t enq = 5;
inline constexpr uint8_t ack = 6;
inline constexpr uint8_t nak = 21;
inline constexpr uint8_t syn = 22;
inline constexpr uint8_t can = 24;

inline constexpr uint8_t line_escape = 0xE5;
inline constexpr std::size_t max_line_items = 2048;
inline constexpr int status_used_up = 99;  // the fake's program_end when the items run out
inline constexpr int status_key = 1;

enum class item_kind : uint8_t { byte, timeout, key, refuse, raw };

struct line_item {
    item_kind kind;
    uint16_t value;  // byte: the byte; refuse: how many offers; raw: the entry 8 result
};

// The header bytes and the line of one input.
struct fuzz_input {
    std::vector<uint8_t> header;
    std::vector<line_item> line;
};

// Splits an input into header_size header bytes (zeros where the input is shorter) and the line.
fuzz_input decode_input(const uint8_t* data, std::size_t size, std::size_t header_size);

// Resets the fake and the library's globals for one run, so that an input runs as it would
// alone: every setting from the settings byte, the link's state put back (tty_reset_link), the
// port opened on a fake MCD driver, the line fed from items (kept by reference until the next
// start). A target resets the state of the tool it drives itself.
void start_line(uint8_t settings, const std::vector<line_item>& items);
// How many items the fake has taken so far.
std::size_t line_items_taken();
// Drops what is left of a time-out item's silence after a wait for quiet has ended on it.
void end_left_silence();

// An input that scripts the echoes: header_size header bytes (zeros where the input is shorter),
// the last of which is the echo script's length, then the script; what follows is at data + at
// (at most size), and is decoded as the line unless the target reads more bytes first.
struct scripted_input {
    std::vector<uint8_t> header;
    const uint8_t* script = nullptr;
    std::size_t script_size = 0;
    std::size_t at = 0;
    fuzz_input rest;  // the line, with line_follows
};
scripted_input decode_scripted_input(const uint8_t* data, std::size_t size, std::size_t header_size,
                                     bool line_follows);

// After start_line: the line echoes each byte written as the script's next byte says, until the
// script is used up (then every echo is exact); the script is kept by reference until the next
// start. With the echo off (settings bit 0) it echoes nothing.
//
//   00-7F  the echo, exact
//   80-BF  the echo changed to the script's next byte
//   C0-DF  no echo
//   E0-FF  the script's next (c & 7) + 1 bytes, then the echo; with bit 3 set, no echo after them
void follow_echo_script(const uint8_t* script, std::size_t size);

// Runs call; the status it ended the program with, or 0 when it returned.
template <typename F>
int tool_status(F&& call);

// One end of a model's run: a key press (1), the input used up (99), or a tool's fatal failure.
struct model_end {
    int status;
};

// Runs call; the status of its model_end, or 0 when it returned.
template <typename F>
int model_status(F&& call);

// The line as the frame reader sees it; each routine follows the reader routine of the same name.
class model_line {
  public:
    explicit model_line(const std::vector<line_item>& items) : items_(items) {}
    // The next byte, or -1 for a time-out (or, until_quiet, for quiet_polls "no byte" results).
    int next(bool until_quiet = false);
    uint8_t read_char();
    uint16_t read_word();
    int read_frame_char();  // a byte, or -1: cut short by a time-out
    bool read_frame_word(uint16_t* word);
    // A byte, or -1 once the line falls quiet. A time-out item that ends such a wait leaves the
    // rest of its silence on the line: the next waits for quiet end on it too, until a read that
    // waits as long as needed (or the tool's next write) has passed it.
    int read_unless_quiet();
    void settle();
    bool sync(bool give_up);
    // Reads a frame's kind byte and the byte after it: false when the frame was cut short, or
    // damaged (an abort byte with more after it); an abort byte alone ends with status 1.
    bool frame_start(uint8_t* kind, uint8_t* code);
    // tty_abort_byte: false for another kind byte; true for an abort byte that more bytes follow
    // at once (the rest then let pass until the line is quiet); alone, it ends with status 1.
    bool abort_byte(int kind);
    std::size_t taken() const { return at_; }
    // Time-out items met so far: the only ones that move the fake's clock, each by over 300 ms.
    std::size_t timeouts() const { return timeouts_; }

  private:
    const std::vector<line_item>& items_;
    std::size_t at_ = 0;
    std::size_t timeouts_ = 0;
    bool silence_left_ = false;
};

// Reports a broken invariant with what and aborts, so that libFuzzer keeps the input.
void check(bool holds, const char* what);
// With OMBRIX_FUZZ_SHOW set, writes how the run ended to the standard error: the end status, the
// line items taken of all, the bytes written to the port, and the output (file or result) size.
void show_run(int status, std::size_t output_size);

// Writes line items as input bytes: the encoder that the seed corpus is made with.
struct line_writer {
    std::vector<uint8_t> bytes;
    line_writer& raw_bytes(const std::vector<uint8_t>& plain);  // as they are: header bytes
    line_writer& send(const std::vector<uint8_t>& line);        // line bytes, E5 escaped
    line_writer& timeout();
    line_writer& key();
    line_writer& refuse(uint8_t offers);  // 1 to 32
    line_writer& raw(uint16_t value);
    line_writer& command(uint8_t code);
    line_writer& data(uint16_t block, const std::vector<uint8_t>& data);
    // A data frame macro for length bytes of which only data are given: last in an input only.
    line_writer& data(uint16_t block, const std::vector<uint8_t>& data, uint16_t length);
};

template <typename F>
int tool_status(F&& call) {
    try {
        call();
    } catch (const program_end& end) {
        return end.status;
    }
    return 0;
}

template <typename F>
int model_status(F&& call) {
    try {
        call();
    } catch (const model_end& end) {
        return end.status;
    }
    return 0;
}
