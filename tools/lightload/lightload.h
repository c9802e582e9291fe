#pragma once
// Light-Load: sends a light data file as numbered data frames with a pause after each, no answers.

#include <cstdint>
#include <cstdio>

#include "toolkit/tool_frame.h"

extern int16_t block_wait_seconds;  // the pause after each frame; -w sets it

// Reads the -w options left after parse_options and removes them: the new count, or -1 (the
// reason written) when a -w has no value to take or took the only file name as its value.
int16_t parse_wait_option(int16_t count, char** argv);
// Reads a decimal integer as the tool does: blanks and tabs, a sign, digits; wraps at 16 bits.
int16_t decimal_value(const char* text);
// Sends the file in blocks of 512, the last one (or an added end-mark block) numbered 0xFFFF.
void send_light_file(std::FILE* file);

extern const tool_description lightload_tool;
