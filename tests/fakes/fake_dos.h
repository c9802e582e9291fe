#pragma once
// A fake DOS and a fake MCD driver for the unit tests, linked in place of the host layer.
//
// One global state, `fake`, that fake_reset() puts back to its defaults. A test names its
// devices, scripts what the handheld sends and reads back what the library did:
//
// - Devices by name: a name not in fake.devices does not open (dos_open -1); a plain file opens
//   but refuses every IOCTL; an MCD driver answers the identification (function 9) and entry
//   table (function 21) requests unless told to refuse, and serves entries 1, 8 and 9.
// - Clock in milliseconds: dos_seconds is clock_ms / 1000, dos_milliseconds clock_ms itself.
//   dos_idle and an empty entry 8 each move it forward by its step (100 ms by default); a test
//   may set it anywhere, backwards too.
// - Keyboard: a key is waiting from the Nth look at it on, or from a clock time on.
// - Line (entry 8): echoes of bytes taken by entry 9 come first, then the scripted queue of
//   what the handheld sends: bytes, raw 16-bit results (0x1234) and pauses (a run of empty
//   reads lasting so many milliseconds of the clock). Empty: the peer hook is asked, then entry
//   8 answers "none" (0xFFFF) and the clock moves on; in input_ends mode the run ends instead
//   with program_end{99, ...}, so that finite input never loops for ever. In every mode an hour
//   of clock time in which the handheld sends nothing (echoes do not count) ends the run with
//   program_end{98, ...}: a fault that would wait for ever fails its test instead of hanging.
// - Entry 9 records every byte taken (the wire), can refuse the next N offers, and echoes each
//   byte taken while `echo` is on (or a replacement, to corrupt one echo, or nothing, to lose
//   one). With `line_ahead` the handheld's queued bytes come before the echoes, as bytes already
//   waiting in the port. The event log interleaves "W xx" (taken by entry 9 or the auxiliary
//   output) and "R xx" (handed out by entry 8 or the auxiliary input), space separated.
// - Standard error: a terminal only while error_terminal is set (dos_error_is_terminal).
// - Auxiliary device: its own input queue and output record; it echoes like the line. An empty
//   auxiliary input would wait for ever under DOS, so it ends the run with program_end{99}.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/far.h"

enum class fake_device_kind { file, mcd };

struct fake_device {
    fake_device_kind kind = fake_device_kind::mcd;
    bool id_refused = false;  // IOCTL function 9 refused
    uint8_t signature[4] = {'M', 'C', 'D', 0};
    bool entries_refused = false;   // IOCTL function 21 refused
    bool table_unreadable = false;  // function 21 answers a table address that resolves nowhere
};

// One item the handheld sends: a value handed out by entry 8 as it stands, or a pause.
struct fake_line_item {
    uint16_t value = 0;
    int32_t pause_ms = 0;  // > 0: entry 8 finds nothing until this much clock time has passed
};

enum class fake_event_kind { written, line_empty };

struct fake_event {
    fake_event_kind kind;
    uint8_t byte;  // the byte written (written only)
};

struct fake_request {
    std::vector<uint8_t> bytes;  // the request buffer as the driver received it (count bytes)
    uint16_t count;
};

struct fake_entry_call {
    int entry;
    std::vector<uint16_t> words;
};

struct fake_state {
    // Devices and DOS handles.
    std::map<std::string, fake_device> devices;
    std::vector<std::string> opened;              // every name given to dos_open
    std::vector<int16_t> closed;                  // every handle given to dos_close
    std::map<int16_t, std::string> handles;       // open handles and their device names
    std::string open_failure = "No such device";  // dos_open_failure's answer
    bool open_in_use = false;          // a failed open was refused because another program holds it
    std::string aux_name = "AUXPORT";  // dos_aux_name's answer
    int16_t next_handle = 5;
    int start_calls = 0;
    int stop_calls = 0;
    // A receiving tool's file (dos_output_*): opened where it is named, unless told to refuse.
    int16_t output_open_result = 1;
    int16_t output_way = output_direct;  // how the open says it writes; in place or beside:
                                         // abandon reports the bytes in the file as kept
    bool output_old_lost = false;
    int output_errno = 0;
    int16_t commit_result = 1;  // what dos_output_commit answers
    int commit_calls = 0;
    int abandon_calls = 0;
    int16_t hold_ms = 0;              // what the port holds a received byte for
    std::vector<int16_t> hold_asked;  // every handle dos_receive_hold_ms was asked about
    bool error_terminal = false;      // the standard error stream is a terminal
    int16_t ask_answer = -1;          // dos_ask_yes's answer: -1 no one to ask, 0 no, 1 yes
    std::vector<std::string> asked;   // every question dos_ask_yes was given
    // Every dos_expect_bytes, in order.
    struct expect_call {
        int16_t handle;
        uint16_t count;
    };
    std::vector<expect_call> expected;

    // What the driver received.
    std::vector<fake_request> requests;
    std::vector<far_address> resolved;         // far addresses the driver resolved, in order
    std::vector<uint16_t> line_words;          // the six line_parameters words entry 1 read
    std::vector<fake_entry_call> entry_calls;  // entries 1 and 9 with their argument words
    int entry8_calls = 0;
    uint16_t code_segment = 0;  // segment of the driver's entry points

    // Clock.
    int64_t clock_ms = 1'000'000;
    int32_t idle_step_ms = 100;
    int32_t empty_read_step_ms = 100;

    // Keyboard: waiting from look number key_after_checks (0 = the first) or from key_at_ms on.
    int key_after_checks = -1;
    int64_t key_at_ms = -1;
    int key_checks = 0;
    std::string end_signal;  // what dos_end_signal answers: empty, a key

    // Line.
    std::deque<fake_line_item> line;
    std::deque<uint8_t> echoes;
    bool echo = true;
    // The handheld's queued bytes come ahead of the echoes (they were on the line before the PC
    // wrote); a pause at the front of the queue lets the echoes through.
    bool line_ahead = false;
    std::map<std::size_t, uint8_t> echo_replaced;  // the echo of the Nth byte written (from 0)
    std::set<std::size_t> echo_lost;               // the Nth byte written comes back as nothing
    int refuse_puts = 0;  // entry 9 answers "not taken" to this many next offers
    std::vector<uint8_t> wire;
    std::string events;
    bool input_ends = false;
    int64_t silence_limit_ms = 3'600'000;
    int64_t silent_ms = 0;  // clock time since the handheld last sent a byte
    std::function<void(const fake_event&)> peer;

    // Auxiliary device.
    std::deque<uint8_t> aux_in;
    std::vector<uint8_t> aux_out;
};

extern fake_state fake;

// Puts the fake back to its defaults: no devices, empty line, clock at 1,000,000 ms, echo on.
void fake_reset();

// The handheld sends these bytes (after whatever is already queued).
void fake_send(const std::vector<uint8_t>& bytes);
// Entry 8 hands out this raw 16-bit result once.
void fake_send_value(uint16_t value);
// Entry 8 finds nothing for this many milliseconds of the clock.
void fake_pause(int32_t ms);
// Bytes and values still queued on the line (pauses left out).
std::vector<uint8_t> fake_line_left();

// The exit status of a call that ends the program, or -1 when it returns normally.
template <typename F>
int exit_status_of(F&& call) {
    try {
        call();
    } catch (const program_end& end) {
        return end.status;
    }
    return -1;
}
