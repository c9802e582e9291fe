#pragma once
// The progress meter of the sending tools, on the standard error stream: a two-line ruler from
// 0 % to 100 %, then one mark at once and one more for every fiftieth of the file reported.
//
// After c bytes have been reported the line holds 1 + (size / 2 + 50 c) / size marks; each
// report prints the difference, so the marks of a file reported in full add up to exactly 50
// however it was split. The arithmetic is 64-bit, so files of any size show 50 marks. An empty
// file shows its 50 marks at the first report of a byte (the end mark), as a finished bar.

#include <cstdint>
#include <cstdio>

extern int64_t progress_size;   // the file's size in bytes
extern int64_t progress_count;  // bytes reported since the start

// Records the size of the open file (its position kept), prints the ruler and the first mark.
void progress_start(std::FILE* file);
// Adds n bytes and prints the marks that have become due.
void progress_advance(int32_t n);
// Ends the line of marks.
void progress_finish();
// Ends a line of marks left unfinished, so that a message that follows starts on a line of its own.
void progress_break();

// The status line of backup and restore, below their "block no" lines: on a terminal only, and
// not while tracing, whose lines share the screen. It reads "<share>%  <done> of <total> blocks
// <M:SS> left", the time at the pace measured since the phase's first line ("--:--" until a
// second has passed), and is rewritten in place and erased before every other line, so that a
// file or a pipe gets the block lines alone.

// Begins a phase of total blocks; asks the host whether the standard error stream is a terminal.
void progress_status_start(int32_t total);
// Writes "block no %04X" for number, with the status line erased before it and drawn again after
// it for done blocks of the total.
void progress_block_line(uint16_t number, int32_t done);
// Erases the status line if one is shown, and shows none until the next start: before any
// message, and at every end of the program.
void progress_status_end();

// Forgets an unfinished line of marks and the status line, as at program start, without writing
// anything. For tty_reset_link (toolkit/link.h).
void progress_reset();
// While the tool has waited seconds for the handheld: the status line reads "waiting for the
// handheld  12 s" in place of a time left that the wait would make wrong. The next block line
// brings the share and the time left back.
void progress_status_wait(int32_t seconds);
// After a good run that showed a status line: one closing line in its place, "<prog>: 769
// blocks, 393216 bytes in 8:03" (the time since the status began). Nothing in a file or a pipe.
void progress_status_done(int32_t blocks, int64_t bytes);
