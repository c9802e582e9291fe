#pragma once
// The waits of a line that has spoilt a frame. A clean line keeps the fixed waits: inside a frame
// and for an answer, the receive time-out (2 to 3 seconds on the seconds clock) before a frame
// counts as cut short or a command goes again. Once a frame has been refused in this run:
//
// - A gap inside a frame longer than the gap bound means that the frame was cut short (a byte
//   lost on the line), and it is refused at once. The bound is gap_margin times what holds a
//   byte back on a working line, the port's hold time and gap_characters character times, and
//   never below gap_floor_ms: at 9600 bit/s with a USB adapter's 16 ms latency timer that is the
//   floor, some 240 character times. A clean line never uses it, so a sender that a busy machine
//   (two cores, an emulator) stops for a few hundred milliseconds costs a clean run nothing; on a
//   faulty line it costs one frame sent again at worst, never a wrong block. On a line that
//   nobody paces (a pseudo-terminal) the character time counts for nothing, and the floor decides.
// - An answer that has not come is asked for again after a wait learned from this handheld's
//   answer delays, as retransmission timers do: the smoothed delay plus four times its spread,
//   at least answer_floor_ms, doubled after each wait that ends with no answer; where that
//   reaches the receive time-out, and until answer_least_samples delays have been measured, the
//   receive time-out is kept.
//
// The delays are learned on a clean line too, from answers to a frame sent once (one sent again
// says nothing of which copy was answered). Plain arithmetic on milliseconds; the state lives in
// tty_timer, which every tty_open starts afresh.

#include <cstdint>

// The shortest a receive time-out can be: a wait this long or longer is left to it.
inline constexpr int32_t answer_ceiling_ms = 2000;
inline constexpr int32_t answer_floor_ms = 300;
// Delays measured before the learned wait is trusted: until then the receive time-out.
inline constexpr int32_t answer_least_samples = 4;
inline constexpr int32_t gap_floor_ms = 250;
// The gap bound: gap_margin times (the hold time and gap_characters character times).
inline constexpr int32_t gap_margin = 4;
inline constexpr int32_t gap_characters = 4;

struct answer_timer {
    bool faulty = false;    // a frame has been refused in this run
    int32_t gap_ms = 0;     // the gap bound of this port
    int32_t smoothed = -1;  // the smoothed answer delay, in 1/8 ms (-1: none measured yet)
    int32_t spread = 0;     // its mean deviation, in 1/8 ms
    int32_t samples = 0;    // answer delays measured
    int32_t doublings = 0;  // waits in a row that ended with no answer
};
extern answer_timer tty_timer;
// Off, no fault marks the line faulty and the fixed waits always hold: the fuzz targets turn it
// off, as their models know only those.
extern bool answer_timer_learns;

// One wait for an answer on the millisecond clock (dos_milliseconds), for tty_timer.
struct answer_clock {
    uint32_t since = 0;  // when the frame to answer went out, or the wait began
    int sends = 0;       // frames sent in this wait
};

// A new port: hold_ms what it holds a received byte for, speed in bit/s (0: unknown). Forgets
// all that was learned.
void answer_timer_start(answer_timer& timer, int32_t hold_ms, int32_t speed);
// A frame was refused (spoilt, cut short, or refused by the handheld): the line is faulty.
void answer_timer_fault(answer_timer& timer);
// An answer came delay_ms after the frame it answers; sent_once: that frame went once. The
// doublings end; the delay is learned only from a frame sent once with no silence since.
void answer_timer_answered(answer_timer& timer, uint32_t delay_ms, bool sent_once);
// A wait ended with no answer: the next one is twice as long.
void answer_timer_silence(answer_timer& timer);
// How long to wait for an answer before asking again, in ms; 0: the receive time-out.
int32_t answer_timer_wait_ms(const answer_timer& timer);
// How long a gap inside a frame may last before the frame counts as cut short, in ms; 0: the
// receive time-out.
int32_t answer_timer_gap_ms(const answer_timer& timer);

// A wait for an answer begins now, after whatever was sent before it.
answer_clock answer_clock_start();
// The wait's frame went out now (again).
void answer_clock_sent(answer_clock& clock);
// The awaited answer came now.
void answer_clock_answered(const answer_clock& clock);
