#pragma once
// The frame reader, on the port's one-byte routines. It keeps no state between calls: what a
// routine leaves unread stays in the port for the next hunt. Trace lines of debug_level go to the
// standard output stream.

#include <cstdint>

#include "toolkit/frames.h"

void tty_read_char(uint8_t* byte);                         // one byte, waiting as long as needed
void tty_read_word(uint16_t* word);                        // two bytes, low first
uint16_t tty_read_block(uint8_t* buffer, uint16_t count);  // count bytes; their 16-bit sum
// Consumes bytes up to a preamble: 1 found; 0 only with give_up set, at the first time-out.
int16_t tty_sync(int16_t give_up);
// Hunts for the next frame and reads its kind byte and the byte at offset 7; an abort byte in
// the kind position ends the program.
void tty_read_frame_start(uint8_t* kind, uint8_t* code);
// Reads a data frame's fields after offset 7: the block number, three untested fixed bytes and
// the data length.
void tty_read_data_header(uint16_t* block_number, uint16_t* length);
// One data frame into a 512-byte buffer: 0 well formed with a matching checksum, -1 anything
// else. An abort byte ends the program. A length over 512 stores nothing and gives -1.
int16_t tty_wait_data(uint8_t* buffer, uint16_t* length);
