// The simulated handheld's end of the link: one pseudo-terminal (two for the relay) whose slave
// side the tool opens, a line clock that paces the bytes, the echo, the raw dumps and the line
// noise of the garble fault.
//
// Principles of operation:
// - The sim holds the slave side open itself until the tool has configured it (tcgetattr on the
//   master shows ICANON and ECHO off); until then nothing is sent and nothing echoed, only
//   queued. Once the tool has configured the line the sim lets go of the slave, so that the
//   tool's last close shows as a hang-up on the master.
// - Every byte is an event on one shared line clock. At --baud N a byte occupies the line for
//   10/N s, half duplex: a byte from the PC is echoed back and handed to the handheld when it
//   has crossed, a byte of the handheld is delivered when it has crossed. Deadlines are
//   absolute (CLOCK_MONOTONIC), so late wake-ups do not add up. Unpaced, bytes cross at once.
//   Under garble a byte may arrive changed on the far side (garble.h); the dumps keep it as
//   it was sent.
// - An adapter model may stand between the line and the PC (--latency, --fifo): bytes that
//   have crossed to the PC's side (echoes included) are held there, as a USB adapter's latency
//   timer or a UART's receive FIFO hold them, and handed to the tool in bursts.
// - One loop does all waiting, in poll(2); it never spins. A signal (INT, TERM, HUP; see
//   signals.h) or the --timeout ends the run by throwing run_end, caught in main.
//
// Its routines live in three files: line.cpp (the loop and the handheld's side), line_pty.cpp
// (the pseudo-terminals) and line_crossing.cpp (a byte crossing the line, the adapter model);
// line_parts.h holds what they share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "clock.h"
#include "frames.h"
#include "garble.h"

constexpr int exit_ok = 0;
constexpr int exit_protocol = 1;
constexpr int exit_usage = 2;
constexpr int exit_timeout = 3;
constexpr int exit_closed = 4;

// How a run ended, when it did not end by returning: its exit status and the text of its
// "result:" log line.
struct run_end {
    int status;
    std::string text;
};

struct line_settings {
    long baud = 0;                // 0: unpaced
    long latency_ms = 0;          // adapter: what reaches the PC is handed on at every multiple
                                  // of this (a USB adapter's latency timer); 0 at once
    long fifo_trigger = 0;        // adapter: a UART's receive trigger level; 0 none
    bool echo = true;             // echo every byte from the PC
    long long noecho_after = -1;  // stop echoing after this many bytes from the PC; -1 never
    double timeout_s = 0;         // silence from the PC that ends the run; 0 none
    std::string links[2];         // symlinks to the slave paths (side A, side B)
    std::string rx_dump;          // raw bytes from the PC (relay: from side A)
    std::string tx_dump;          // raw bytes of the handheld (relay: from side B)
    long garble_rate = 0;         // fault garble: 1 in this many bytes changed; 0 none
    bool garble_slips = false;    // fault mangle: changed, lost or followed by an added byte
    uint64_t garble_seed = 1;
    std::string garble_text;  // the fault as given, for the log
};

struct pty_end {
    int master = -1;
    int holder = -1;  // the sim's own slave fd, kept until the tool has configured the line
    std::string slave;
    bool configured = false;
    bool closed = false;        // the tool has closed its side after configuring it
    std::vector<uint8_t> out;   // bytes for the tool, held until it has configured the line
    size_t out_done = 0;        // of out, already written
    std::vector<uint8_t> held;  // crossed, still in the adapter model
    int64_t held_release = 0;   // latency model: the tick that hands held on
    int64_t held_last = 0;      // FIFO model: when the last byte came into it
    long long echoed = 0;
    long long received = 0;
};

enum line_source : uint8_t { from_a = 0, from_b = 1, from_handheld = 2 };

// The ways a byte crosses the line, each with its own garble stream.
enum line_way { way_to_handheld = 0, way_echo = 1, way_to_pc = 2 };

struct line_event {
    int64_t due;
    uint8_t byte;
    uint8_t from;   // line_source
    bool activity;  // a handheld byte that counts as progress for the time-out
};

struct line {
    line_settings set;
    bool relay = false;
    pty_end ends[2];
    int end_count = 1;
    std::deque<line_event> events;  // in order of their deadlines
    int64_t byte_ns = 0;
    int64_t char_ns = 0;    // one character at the line's speed (at 9600 bit/s when unpaced)
    int64_t line_free = 0;  // when the line is free for the next byte
    // Paced: how long the free line waited for the PC's next byte, and for the handheld's.
    int64_t idle_for_pc_ns = 0, idle_for_handheld_ns = 0;
    long long idle_for_pc = 0, idle_for_handheld = 0;
    int64_t quiet_since = 0;  // last sign of life from the PC side, for the time-out
    bool timeout_armed = true;
    int64_t next_config_check = 0;
    std::deque<uint8_t> rx;  // bytes from the PC that have crossed, for the handheld
    FILE* rx_dump = nullptr;
    FILE* tx_dump = nullptr;
    frame_decoder relay_decoders[2];
    long long relay_dropped = 0;
    garble_stream garble[3];  // by line_way; the dumps keep the bytes as they were sent
};

// The adapter model: a USB adapter sends what it holds once it holds this many.
constexpr size_t adapter_packet_bytes = 62;
// A UART hands on bytes below its trigger level after this many quiet character times.
constexpr int64_t fifo_quiet_chars = 4;

// Results of line_take_byte besides a byte value.
constexpr int line_silent = -1;  // the deadline passed first
constexpr int line_closed = -2;  // the tool closed the line; every byte it sent has been taken

// Opens the dumps and makes the pseudo-terminal(s) (two for the relay), their symlinks and the
// "PTY <slave>" line(s) on standard output. False with a message in error on failure.
bool line_open(line& ln, const line_settings& set, bool relay, std::string& error);

// Removes the symlinks (--link, --link2) of the ends that have served their run, so that a tool
// started meanwhile cannot open a pseudo-terminal that no run will serve.
void line_unlink(line& ln);
// For --loop: after every side has closed, replaces the pseudo-terminal(s) with fresh ones (a
// tool may leave its port locked for exclusive use), prints their PTY lines again and points
// the symlinks at them. False with a message in error on failure.
bool line_renew(line& ln, std::string& error);

// Paced: logs how long the free line waited for each side since the last report ("line: idle
// ..."), which is what a transfer took beyond its bytes' line time; then starts counting anew.
void line_report_idle(line& ln);

// Fault garble: logs how many bytes each way were changed in this run.
void line_report_garble(const line& ln);

// Waits until the tool on side A has configured the line. Ends the run on time-out or signal.
void line_wait_ready(line& ln);

// Queues bytes of the handheld for sending, paced by the line clock. activity false (resent
// announcements) keeps them from counting as progress for the time-out. Returns false if the
// tool has closed the line.
bool line_send(line& ln, const std::vector<uint8_t>& bytes, bool activity);

// Waits until every queued byte of the handheld has crossed and been written to the tool.
// Returns false if the tool closes the line first.
bool line_drain(line& ln);

// The next byte from the PC that has crossed, waiting until the deadline `until` (clock_ns;
// INT64_MAX for no limit); or line_silent, or line_closed.
int line_take_byte(line& ln, int64_t until);

// True once the tool has closed side A and every byte it sent has been taken.
bool line_is_closed(const line& ln);

// Runs the line until the deadline `until`, taking no bytes (they stay queued for the
// handheld). Returns early, true, when the tool has closed side A.
bool line_idle(line& ln, int64_t until);

// Closes side A from the sim's end (fault close): the tool sees its port lost.
void line_hang_up(line& ln);

// The relay: runs both sides until both have been configured and closed again.
void line_relay(line& ln);

// Removes the symlinks, closes the pseudo-terminals and flushes the dumps.
void line_shutdown(line& ln);
