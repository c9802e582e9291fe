#pragma once
// The tools' files as streams: a received block written through, the size of a file to send.
// Below the frame and the progress meter, which both use it.

#include <cstdint>
#include <cstdio>

// Writes n bytes to a receiving tool's file and pushes them out of the stream's buffer, so that
// a block is on its way to the disk before it is acknowledged: 1 done, 0 failed.
int16_t file_put_block(std::FILE* file, const uint8_t* data, uint16_t n);
// The size in bytes of an open file, its position kept; -1 when it cannot be known before it is
// read (a pipe, a terminal).
int64_t file_size(std::FILE* file);
