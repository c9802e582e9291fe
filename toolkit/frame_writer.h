#pragma once
// The frame writer and the command exchange, on the port's one-byte routines. Trace lines of
// debug_level go to the standard output stream.

#include <cstdint>

#include "toolkit/frames.h"

// Frame writer: every byte written has its echo consumed unless echo_enabled is off. With the
// echo on, a command or data frame goes out in one go and its echoes are read after its last
// byte; with slow_mode or a trace (debug_level 1 or 2) each byte but the data bytes waits for its
// echo (with slow_mode, each data byte too). The echoes are matched with the bytes written: a
// byte that is not an echo (the handheld's, ahead of one or right after the frame) is held in
// the port for the frame reader; on a line that has echoed, an echo that has not come when the
// line falls quiet counts as lost. A line that has never echoed is waited on, and the user is
// told once that no echo has come. The echoes are read by toolkit/echoes.h.
void tty_write_char(int16_t byte);
void tty_write_char_without_echo(int16_t byte);
void tty_write_word(uint16_t value);
void tty_write_block(const uint8_t* buffer, uint16_t count);
void tty_write_command(int16_t code);
void tty_write_data(uint16_t block_number, const uint8_t* buffer, uint16_t count);
// Sends the code (none when negative) and waits for a command frame with yes (1) or no (0),
// sending again after every time-out and every other frame; before it sends again after a
// frame, it lets the line fall quiet. An answer that crosses its own command on the line counts
// as well. An abort byte ends the program.
int16_t tty_wait_command(int16_t send, int16_t yes, int16_t no);
// Sends nothing and waits for a command frame with yes (1), no (0) or also (2): for an answer
// that the other side may have given already, lost on the line, and gone on from.
int16_t tty_wait_answer(int16_t yes, int16_t no, int16_t also);
// The same, but a receive time-out with no frame begun ends the wait: -1 (the other side is
// silent: what we sent, or its answer, was lost).
int16_t tty_wait_answer_or_silence(int16_t yes, int16_t no, int16_t also);
