// The handheld's half of the conversation, shared by the roles: the frames it sends (with the
// faults that act on them), the frames it takes from the tool (logged, and checked: a tool sends
// nothing but whole command frames and data frames of up to 512 bytes with the fixed bytes of
// the layout), and the waits for the answers that each step of an exchange expects.
//
// Every failure ends the run by throwing run_end (status and result text), which role_run
// catches: fail() for a tool that broke the protocol (status 1), line_gone() for a line the
// tool closed too early (status 4), end_by_fault() for a fault that ends the run on purpose
// (status 0). A fault of the tool that the exchange can get past is only noted with problem();
// the run then ends with status 1 all the same.
//
// Its routines live in three files: peer.cpp (the ends of a run, the counts, sending),
// peer_waits.cpp (the frames taken from the tool and the waits for answers) and peer_faults.cpp
// (the faults that act on what the handheld sends).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "faults.h"
#include "frames.h"
#include "line.h"

// One block that a sending role sends: its index k in the role's order (0 for an empty frame
// put in by the empty fault), its block number and data, which are FILE's unless it is a
// header block.
struct block {
    long k;
    uint16_t number;
    std::vector<uint8_t> data;
    bool from_file = true;
};

struct peer {
    peer(line& l, std::vector<fault>& f) : ln(l), faults(f) {}
    line& ln;
    std::vector<fault>& faults;
    uint8_t abort_byte = abort_fa;
    frame_decoder decoder;
    long long frames = 0;               // data frames sent, or accepted
    long long bytes = 0;                // data bytes of FILE sent, or written
    std::vector<std::string> problems;  // faults of the tool that the exchange got past
    FILE* out = nullptr;                // the receiving roles' FILE
    std::string out_path;
    bool lenient = false;        // fault garble: line noise is expected, recovered from
    bool syn_once = false;       // fault synonce
    int pushed = -1;             // a byte taken ahead of the decoder (fault late)
    int stalls = 0;              // silences since the last block went through (garble)
    int last_answer = -1;        // the last ACK or NAK sent, to repeat after a silence
    bool announced = false;      // the tool's ENQ has come already, taken by a wait
    std::optional<frame> last;   // the last block accepted, to know it when it comes again
    long spoilt_k = -1;          // the last block whose frame a fault spoilt
    long copy_asked_k = -1;      // the last block whose correct frame was refused once, allowed
    bool second_copies = false;  // any block may be refused once (a comparison asks for them)
};

// The silence after which an ENQ is sent again; under garble, after which a role recovers.
constexpr int64_t enq_resend_ns = 2'500'000'000;
constexpr int64_t stall_ns = enq_resend_ns;

enum class got { frame, silence, closed };

struct sent_frame {
    uint16_t number;  // the block number the frame carried
    bool altered;     // a fault spoiled the frame or what went before it
};

// "ok frames=N bytes=M".
std::string counts(const peer& p);

// A 16-bit value as four upper-case hexadecimal digits.
std::string hex4(unsigned value);

// Ends the run with status 1: the tool broke the protocol ("error: text").
[[noreturn]] void fail(const std::string& text);

// Ends the run with status 4: the tool closed the line first.
[[noreturn]] void line_gone();

// Ends the run with status 0, a fault having ended it on purpose.
[[noreturn]] void end_by_fault(const peer& p, const fault& f);

// Logs a fault of the tool that the exchange gets past; the run will end with status 1.
void problem(peer& p, const std::string& text);

// Takes one use of the fault of that kind for block k; nullptr if there is none (left).
fault* take(peer& p, fault_kind kind, long k);

// True for a command frame carrying code.
bool is_command(const frame& f, uint8_t code);

// The log text of a received frame.
std::string text_of(const frame& f);

// Queues bytes for the tool; activity false keeps them from counting as progress for the
// time-out. Ends the run if the line is closed.
void send_bytes(peer& p, const std::vector<uint8_t>& bytes, bool activity = true);

// Waits until everything queued has been written to the tool. Ends the run if the line closes.
void drain(peer& p);

// Logs ("tx CMD X" and the note) and sends a command frame.
void send_command(peer& p, uint8_t code, const char* note = "", bool activity = true);

// The next frame from the tool, logged but not checked. With silence_ns from 0 it gives up
// (got::silence) when no byte has come for that long; got::closed when the line is closed.
got next_frame(peer& p, frame& f, int64_t silence_ns);

// The next frame, checked; the line must not close first.
frame expect_frame(peer& p);

// The next frame from the tool, which the line must not close before. Under garble an unclean
// frame is passed over as line noise, and 2.5 s without a byte give got::silence (a stall: too
// many in a row end the run); otherwise it waits as long as needed and checks the frame.
got wait_frame(peer& p, frame& f);

// True for a clean frame. Under garble an unclean frame is line noise (false); otherwise it
// fails the run.
bool accept_clean(const peer& p, const frame& f);

// Counts a silence in which the tool did not answer; too many in a row end the run.
void stall(peer& p);

// Fails the run if the tool has sent anything, where it should only listen.
void refuse_input(peer& p);

// Waits for SYN after an announcement, sending ENQ again after each silence of 2.5 s. Under
// garble it gives up after three unanswered ENQs (the SYN may be what was lost) and returns
// true all the same, and returns false when the tool sent ENQ itself; it then sends repeat
// (a command code, unless -1) before each ENQ it sends again.
bool await_syn(peer& p, int repeat = -1);

// Waits for the answer to a data frame: true for ACK, false for NAK. Under garble a silence
// counts as NAK, and an ENQ from the tool as ACK (the tool has gone on to announce; announced
// is set).
bool await_ack(peer& p);

// Waits for an ENQ that announces block k (at once when announced is set, which it clears); the
// mute fault lets some go unanswered. Under garble other frames are passed over, and a silence
// repeats the last ACK or NAK.
void await_enq(peer& p, long k);

// Waits for the data frame after a SYN. A repeated announcement is answered with SYN again,
// unless synonce (then it is passed over; under garble only for 2.5 s after the SYN). Under
// garble, a silence is answered NAK and gives nullopt: the tool is to send again.
std::optional<frame> await_data(peer& p);

// Noise after the handheld's last frame of block k (fault burst).
void send_burst(peer& p, long k);

// True under garble for a frame that is the last accepted block again.
bool is_repeat(const peer& p, const frame& f);

// The silence fault for block k: from here on nothing is sent, until the tool closes the line
// (status 4) or the time-out (status 3).
void check_silence(peer& p, long k);

// Sends block b as a data frame. When faulty, the faults for its index act on it; those that
// end the run (abort, close) end it here.
sent_frame send_block(peer& p, const block& b, bool faulty);

// Counts a block that went through (sent, or acknowledged where the exchange has answers).
void count_block(peer& p, const block& b);

// A block sent again after a refusal must be the refused one: fails the run otherwise.
void check_same(const std::optional<frame>& refused, const frame& f);

// Writes a received block's data to FILE and counts it.
void write_data(peer& p, const frame& f);

// Answers the announcement of block k with SYN, unless a fault takes its place. Returns false
// when no SYN went out (the tool is to announce again).
bool answer_announcement(peer& p, long k);

// The SYN that answers block k's announcement, as the faults straydata, shortsyn and late
// shape it. Returns false when a stray data frame went in its place.
bool answer_syn(peer& p, long k);

// Answers NAK to a data frame whose checksum fails, as the receiving tools do; a problem, and
// after too many refusals of one block the end of the run.
void refuse_bad_sum(peer& p, const frame& f, int& refusals);

// A NAK for a frame that no fault spoiled: a problem; the block goes again all the same.
void refused_correct_frame(peer& p, const block& b, int& refusals);
