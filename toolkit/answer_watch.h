#pragma once
// The answer watch of the command exchange. While tty_wait_command sends its command or lets the
// line settle, every byte read is looked at for the answer it waits for: that answer may cross
// the command on the line, and the echo reads would otherwise drop it. The frame writer starts
// and stops the watch; the echo reader (toolkit/echoes.h) shows it every byte it reads. The
// command's own echo carries the code sent and is never taken for the answer. One watch at a
// time; it is kept between calls, so tty_reset_link forgets it.

#include <cstdint>

// Starts a watch for a command frame with yes or no, after sending sent (-1 nothing sent).
void watch_start(int16_t sent, int16_t yes, int16_t no);
// Looks at one byte read. own_kind: it comes where the echo of a kind byte we wrote is due.
void watch_byte(uint8_t byte, bool own_kind = false);
// A watch is on and has seen its answer.
bool answer_seen();
// A watch is on and has just taken a preamble's 0x96: a kind byte is next.
bool watch_expects_kind();
// Ends the watch: 1 the yes code seen, 0 the no code, -1 neither. An abort byte alone ends the run.
int16_t watch_stop();
// Forgets a watch that a fatal end cut short, as at program start. For tty_reset_link.
void watch_reset();
