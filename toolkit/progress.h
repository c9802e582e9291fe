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
