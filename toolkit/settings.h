#pragma once
// The few global settings of a tool, the option parser and the frame of every tool's main routine.
//
// The settings are written only while a tool starts (before the port is opened) and only read
// afterwards. run_tool is the one frame shared by the six tools: banner, settings, options, the
// count test, the file (opened before the port), the port, the transfer, the file flushed and
// closed. Every fatal end unwinds to it as a program_end and leaves with that exit status.

#include <cstdint>
#include <cstdio>

inline constexpr const char* tool_version = "1.01";

extern int16_t debug_level;          // 0 none, 1 a trace entry per byte, 2 also routine tracing
extern int16_t slow_mode;            // data bytes written one at a time, each with its echo
extern int16_t echo_enabled;         // the link echoes every byte written
extern int16_t slow_option_offered;  // "-s" accepted and listed
extern const char* program_name;     // element 0 of the argument array

// Applies and removes every common option in place; returns the new count.
int16_t parse_options(int16_t count, char** argv);
// Writes the options help to the standard error stream.
void print_options();

// What sets one tool's frame apart from another's.
struct tool_description {
    const char* banner_title;  // "Ombrix Light-Save Ver "
    int16_t slow_option_offered;
    const char* file_mode;     // "rb" to send, "wb" to receive
    const char* open_failure;  // format with program name and file name
    int usage_status;          // wrong command line
    int open_status;           // file not opened
    // Options of the tool's own, read after parse_options: the new count, or -1 for a wrong
    // command line. nullptr: none.
    int16_t (*own_options)(int16_t count, char** argv);
    const char* own_help;  // lines written after the options help, or nullptr
    void (*transfer)(std::FILE* file);
    bool trace_file_close;  // the fflush/fclose trace lines at debug level 2
};

// Writes a tool's message, a format with the program's name, and ends the program with status 1.
[[noreturn]] void tool_fail(const char* format);

// The main routine of a tool: returns the exit status.
int run_tool(const tool_description& tool, int argc, char** argv);

// Writes n bytes to a receiving tool's file and pushes them out of the stream's buffer, so that
// a block is on its way to the disk before it is acknowledged: 1 done, 0 failed.
int16_t file_put_block(std::FILE* file, const uint8_t* data, uint16_t n);
// The size in bytes of an open file, its position kept; -1 when it cannot be known before it is
// read (a pipe, a terminal).
int64_t file_size(std::FILE* file);
