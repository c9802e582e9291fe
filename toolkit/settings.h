#pragma once
// The few global settings of a tool and the option parser that sets them.
//
// The settings are written only while a tool starts (before the port is opened) and only read
// afterwards.

#include <cstdint>

extern int16_t debug_level;          // 0 none, 1 a trace entry per byte, 2 also routine tracing
extern int16_t slow_mode;            // data bytes written one at a time, each with its echo
extern int16_t echo_enabled;         // the link echoes every byte written
extern int16_t slow_option_offered;  // "-s" accepted and listed
extern const char* program_name;     // element 0 of the argument array

// Applies and removes every common option in place; returns the new count.
int16_t parse_options(int16_t count, char** argv);
// Writes the options help to the standard error stream.
void print_options();
