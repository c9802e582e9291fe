#pragma once
// Restore: sends a backup file back to the handheld, after the two header blocks.

#include <cstdint>
#include <cstdio>

#include "toolkit/tool_frame.h"

// Fills buffer (size bytes at most) with the next block, moves the block counter to its number
// and returns its length.
using block_source = uint16_t (*)(uint8_t* buffer, uint16_t size, std::FILE* file,
                                  uint16_t* block_counter);

// Runs one phase: each block announced, sent, acknowledged and given its verdict, sent again
// until both come back as ACK; the phase ends after the block numbered 0xFFFF.
void send_blocks(std::FILE* file, block_source source);
// The header phase's source: BFH as block 1, then BFE as block 0xFFFF.
uint16_t next_header_block(uint8_t* buffer, uint16_t size, std::FILE* file,
                           uint16_t* block_counter);
// The data phase's source: 768 blocks of the file (empty after its end), then the empty end
// block 0xFFFF; one "block no" line each.
uint16_t next_file_block(uint8_t* buffer, uint16_t size, std::FILE* file, uint16_t* block_counter);
extern int16_t short_restore_allowed;  // --allow-short: less than a data area without asking

// Before the handheld's area is overwritten: a warning on the standard error stream when the
// file is not exactly one data area (nothing for a file whose size cannot be known in advance,
// nor when the question before the port has given it).
void warn_if_not_an_area(std::FILE* file);
// Takes --allow-short from the arguments left after parse_options: the new count.
int16_t parse_restore_options(int16_t count, char** argv);
// Before the port is opened: an empty file (also a pipe that ends before its first byte, which it
// waits for) ends the program with status 1 and "nothing to restore in NAME".
void refuse_an_empty_file(std::FILE* file, const char* name);
// Before the port is opened: refuse_an_empty_file, then for a file of less than a data area
// (unless --allow-short) a question when a person is at the terminal, a no ending the program
// with status 1; off a terminal a NAME.part is refused (status 1), any other file goes on. With
// --verify, first, a pipe, which cannot be read again for the comparison, ends it (status 1).
void check_restore_file(std::FILE* file, const char* name);
// After the restore, until the backup that the user starts on the handheld announces itself
// (its ENQ read here): a verdict the handheld gives again, our ACK of it lost on the line, gets
// the ACK again; other frames are passed over. Waits as long as needed; a key ends it.
void await_the_backup();
// Both phases, after that warning; with --verify, then the backup that the user starts on the
// handheld, compared with the file (compare_area).
void send_restore(std::FILE* file);

extern const tool_description restore_tool;
