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
extern int16_t compare_mode;         // the handheld's area is compared with the file
extern const char* compare_option;   // the option that sets compare_mode here, or nullptr
extern const char* program_name;     // element 0 of the argument array

// Applies and removes every common option in place; returns the new count.
int16_t parse_options(int16_t count, char** argv);
// Writes the options help to the standard error stream.
void print_options();

// What the arguments left after a tool's options ask for (help_request).
inline constexpr int16_t asked_nothing = 0;  // names of files only
inline constexpr int16_t asked_help = 1;     // "-h" or "--help": the usage, status 0
inline constexpr int16_t asked_version = 2;  // "--version": the banner, status 0
inline constexpr int16_t asked_unknown = 3;  // begins with '-' and is no option of the tool

// Looks at argv[1] to argv[count - 1], after the tool has taken its options: the first argument
// that begins with '-' decides (a lone "-" too), and *at is its index. A file whose name begins
// with '-' is named ./-x.
int16_t help_request(int16_t count, char** argv, int16_t* at);
// The line, on the standard error stream, that names an argument help_request found unknown.
void print_unknown_option(const char* argument);
