#pragma once
// The echo reader of the frame writer. The bytes read while echoes are due are taken in their
// order: each is the echo of a byte written (the same value, or a value changed on the line
// where the next echo confirms its place), noise that is passed over, or the handheld's and held
// in the port for the frame reader. A frame's last echo is looked for only right after it is
// due: the handheld may answer at once, and its frame must reach the reader whole. On a line that
// has echoed, an echo that has not come when the line falls quiet counts as lost; a line that has
// never echoed is waited on. What the echoes have shown is kept in tty_echo (toolkit/port.h), and
// every byte read is shown to the answer watch (toolkit/answer_watch.h). Trace lines of
// debug_level go to the standard output stream.

#include <cstdint>

// Reads the echoes of the count bytes just written. frame_start: they open a frame, whose echo
// is then looked for as its first two bytes in a row (noise ahead of it is held, not taken for
// them). frame_end: they close one, so that whatever follows may be the handheld's frame.
void read_echoes(const uint8_t* written, int count, bool frame_start, bool frame_end);
