#pragma once
// Backup: receives the handheld's whole data area, after a header phase of two fixed blocks.

#include <cstdint>
#include <cstdio>
#include <string>

#include "toolkit/tool_frame.h"

// Takes each accepted block of a phase; its result is not used.
using block_consumer = void (*)(uint16_t block_number, const uint8_t* data, uint16_t length,
                                std::FILE* file);

// In a comparison, what a block that passed its checksum is against the file: 1 equal to the
// file's bytes where it belongs, 0 not.
using block_judge = int16_t (*)(const uint8_t* data, uint16_t length);

// Runs one phase: blocks until the one numbered 0xFFFF has had its verdict exchange (result 1),
// or until CAN or a data frame opens a block (answered with CAN, result 0); a command frame
// with another code than ENQ or CAN, a frame of no kind that does not carry ENQ, or a frame cut
// short opens nothing and is passed over. A
// data frame that fails its checksum, is cut short or is longer than 512 is answered NAK, and
// the handheld sends it again; the 20th such frame in a row ends the program with "check sum
// error", and so does a verdict refused 20 times in a row, with its own message. A block with
// the number and the bytes of the one before is answered again but not handed to the consumer
// again. After a frame refused, each of the next blocks is taken on a second copy that agrees
// with the first (the first is answered NAK), over both phases: see copy_check. With a judge (a
// comparison), a block equal to the file's is taken at once, and one that differs only on a
// second copy that agrees, however clean the line. announced: the first block's ENQ has been
// read already. Failures end the program.
int16_t receive_blocks(std::FILE* file, block_consumer consumer, block_judge judge = nullptr,
                       bool announced = false);
// A backup's start: nothing received yet, and the line not yet known to spoil frames.
void backup_start();
// A data block's name as its "block no" line gives it ("the end block" for the last).
std::string data_block_name(uint16_t block_number);
// A data block taken: its "block no" line after blocks_before others, and its name for a
// silence's message.
void show_data_block(uint16_t block_number, uint32_t blocks_before);
// The consumer of the data phase: the "block no" line and the data appended to the file.
void write_file_block(uint16_t block_number, const uint8_t* data, uint16_t length, std::FILE* file);
// Both phases: the header blocks checked, then the data area into the file. A data phase ended
// by CAN, or one that leaves other than the whole data area, ends the program with status 1 and
// a message saying how much the file holds. With --compare, the file is read and compared with
// the area instead (compare_area).
void receive_backup(std::FILE* file);
// Before the port is opened: the file's name, for a comparison's verdict.
void name_compared_file(std::FILE* file, const char* name);

extern const tool_description backup_tool;
