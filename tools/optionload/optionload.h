#pragma once
// Option-Load: sends an option data file, every block announced (ENQ, SYN) and acknowledged.

#include <cstdint>
#include <cstdio>

#include "toolkit/tool_frame.h"

// Announces one block and sends it until the handheld answers ACK; a NAK has it sent again.
void send_option_block(uint16_t block_number, const uint8_t* buffer, uint16_t n);
// Sends the file in blocks of 512 numbered as Light-Load numbers them.
void send_option_file(std::FILE* file);

extern const tool_description optionload_tool;
