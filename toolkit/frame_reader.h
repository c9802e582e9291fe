#pragma once
// The frame reader, on the port's one-byte routines. It keeps no state between calls but the
// answer timer's mark of a faulty line. Inside a frame the bytes come back to back, so a receive
// time-out there (on a faulty line, a shorter gap) means the frame was cut short; between frames
// the reader waits as long as needed. Trace lines of debug_level go to the
// standard output stream.

#include <cstdint>

#include "toolkit/frames.h"

// The line counts as quiet after this many polls in a row that bring no byte (160 ms on a POSIX
// host): an echo that a busy machine or an adapter holds back for less is not taken as lost.
inline constexpr int quiet_polls = 8;

void tty_read_char(uint8_t* byte);                         // one byte, waiting as long as needed
void tty_read_word(uint16_t* word);                        // two bytes, low first
uint16_t tty_read_block(uint8_t* buffer, uint16_t count);  // count bytes; their 16-bit sum
// One byte of a frame: 1 read, 0 the frame was cut short: the receive time-out passed first or,
// once the line has spoilt a frame, the answer timer's gap bound (toolkit/answer_timer.h). A
// frame cut short, or one whose checksum fails, marks the line as faulty.
int16_t tty_read_frame_char(uint8_t* byte);
int16_t tty_read_frame_word(uint16_t* word);  // the same for a 16-bit value, low byte first
// One byte unless the line falls quiet first: 1 read, 0 quiet.
int16_t tty_read_char_unless_quiet(uint8_t* byte);
// Reads and drops whatever comes until the line falls quiet: the rest of a refused frame.
void tty_settle();
// Consumes bytes up to a preamble: 1 found; 0 only with give_up set, at the first time-out.
// Every time-out is a silence of the handheld (toolkit/waits.h), which may end the run.
int16_t tty_sync(int16_t give_up);
// An abort byte followed by more bytes within this (plus the port's hold time) is a kind byte
// that the line changed: a few character times at 9600 bit/s, and one short wait of the driver.
inline constexpr uint32_t abort_window_ms = 25;
// Looks at a kind byte: 0 no abort byte; 1 an abort byte that more bytes follow at once, a
// frame the line damaged, whose rest has been let pass (the caller takes it as a bad frame). An
// abort byte alone is the handheld's: the run ends with status 1 and a message saying so.
int16_t tty_abort_byte(uint8_t kind);
// tty_sync with the give-up flag set, but a silence of ms milliseconds already ends the hunt (0
// or less: the receive time-out): 1 found, 0 silent.
int16_t tty_sync_within(int32_t ms);
// Hunts for the next frame (as long as needed) and reads its kind byte and the byte at offset 7:
// 1 read, 0 the frame was cut short or damaged (an abort byte with more after it). An abort byte
// alone in the kind position ends the program.
int16_t tty_read_frame_start(uint8_t* kind, uint8_t* code);
// The same after a preamble found: the kind byte and the byte at offset 7.
int16_t tty_read_frame_kind(uint8_t* kind, uint8_t* code);
// Reads a data frame's fields after offset 7: the block number, three untested fixed bytes and
// the data length. 1 read, 0 the frame was cut short.
int16_t tty_read_data_header(uint16_t* block_number, uint16_t* length);
// Reads the data bytes and the checksum of a data frame whose header gave length, into a
// 512-byte buffer: 0 the checksum matches, -1 it does not or the frame was cut short. A length
// over 512 gives -1 once its bytes have passed (or the line falls quiet), none stored past 512.
int16_t tty_read_data_body(uint8_t* buffer, uint16_t length);
// One data frame into a 512-byte buffer: 0 well formed with a matching checksum, -1 anything
// else. An abort byte alone ends the program (see tty_abort_byte).
int16_t tty_wait_data(uint8_t* buffer, uint16_t* length);
