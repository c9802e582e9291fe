#pragma once
// The comparison of backup --compare and restore --verify: the handheld's area, received as a
// backup receives it (the same bytes on the wire for the same area), against a file, block by
// block in order of arrival; nothing is written. A block equal to the file's bytes where it
// belongs is taken at once; one that differs only when a second copy agrees with it, so that a
// change on the line that its 16-bit sum cannot see makes no difference of its own.

#include <cstdint>
#include <cstdio>

// The name the file goes by in the verdict; set before the port is opened.
void compare_file_named(const char* name);

// The judge of the data phase: 1 the block equals the file's next bytes, 0 it does not (the file
// has ended, or they differ). The same bytes until compare_file_block takes the block. Ends the
// program with status 1 when the file cannot be read.
int16_t compare_judge(const uint8_t* data, uint16_t length);

// The consumer of the data phase: the "block no" line, the block named for a silence's message
// (wait_block), the block counted as equal or not, and the file's bytes passed.
void compare_file_block(uint16_t block_number, const uint8_t* data, uint16_t length,
                        std::FILE* file);

// Both phases against the file, read from where it stands. Equal: the line that the handheld
// holds exactly the file, and it returns. Otherwise the program ends with status 1 and a line
// that names the first block that differs and how many do, or how the sizes differ; a data
// phase that the handheld ends early also ends it with status 1, as a backup's does. announced:
// the handheld's first ENQ has been read already, after the caller's wait_start.
void compare_area(std::FILE* file, bool announced = false);
