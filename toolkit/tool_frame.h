#pragma once
// The frame of every tool's main routine.
//
// run_tool is the one frame shared by the six tools: banner, settings, options, the count test,
// the file (opened before the port), the port, the transfer, the file flushed and closed. Every
// fatal end unwinds to it as a program_end and leaves with that exit status.

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "toolkit/answer_timer.h"
#include "toolkit/settings.h"

inline constexpr const char* tool_version = "1.01";
// The banner's copyright notice: it opens with a blank and ends the line.
inline constexpr const char* tool_copyright = " (C) 2026 the Ombrix tools developers\n";

// How a tool opens its file: the same for every tool that sends one, and for every tool that
// receives one.
struct tool_file {
    const char* mode;          // "rb" to send, "wb" to receive
    const char* open_failure;  // format with program name and file name
    int open_status;           // file not opened
};
inline constexpr tool_file sent_file = {"rb", "%s: cannot read file %s\n", 1};
inline constexpr tool_file received_file = {"wb", "%s: cannot create file %s\n", 255};

// What sets one tool's frame apart from another's. The parts a tool may lack are none unless
// its description names them.
struct tool_description {
    const char* banner_title;  // "Ombrix Light-Save Ver "
    int16_t slow_option_offered;
    tool_file file;    // sent_file or received_file
    int usage_status;  // wrong command line
    // Options of the tool's own, read after parse_options: the new count, or -1 for a wrong
    // command line. nullptr: none.
    int16_t (*own_options)(int16_t count, char** argv) = nullptr;
    const char* own_help = nullptr;  // lines written after the options help, or nullptr
    // Looks at the open file before the port is opened and may end the program. nullptr: none.
    void (*check_file)(std::FILE* file, const char* name) = nullptr;
    void (*transfer)(std::FILE* file);
    bool trace_file_close = false;  // the fflush/fclose trace lines at debug level 2
    // The option that compares the handheld's area with the file ("--compare"), or nullptr. A
    // receiving tool that compares opens its file for reading only and writes nothing.
    const char* compare_option = nullptr;
};

// Writes a tool's message, a format with the program's name, and ends the program with status 1.
[[noreturn]] void tool_fail(const char* format);
// Ends the program with that status; the main routine writes message after "<program>: ", or
// nothing when it is empty.
[[noreturn]] void tool_end(int status, const std::string& message);
// Ends the program with that status and no message.
[[noreturn]] void tool_exit(int status);
// Asks the person at the terminal a yes-or-no question (dos_ask_yes): 1 yes, 0 no, -1 no one to
// ask (standard input or error no terminal), and then nothing is written.
int16_t tool_ask_yes(const char* question);
// The file being sent could not be read: "<program>: read failed: <reason>" (error, an errno
// value) and status 1.
[[noreturn]] void tool_fail_read(int error);

// After a sending tool's transfer that the handheld took whole: says how many frames the line
// damaged on the way (each sent again), if any, and how to make sure of the handheld's copy
// (advice: "to be sure, ..."), since a 16-bit sum cannot see every damage. count saturates.
void note_frames_sent_again(int32_t count, const std::string& advice);
// One more frame sent again, counted without overflow: the handheld refused it, so the line
// counts as faulty (toolkit/answer_timer.h).
inline void count_frame_sent_again(int32_t& count) {
    count = count < std::numeric_limits<int32_t>::max() ? count + 1 : count;
    answer_timer_fault(tty_timer);
}

// The main routine of a tool: returns the exit status.
int run_tool(const tool_description& tool, int argc, char** argv);

// The host's session of a program (signals, keyboard mode, the standard streams): begun when
// it is made, ended when it goes, on every way out of the main routine.
struct tool_session {
    tool_session();
    ~tool_session();
    tool_session(const tool_session&) = delete;
    tool_session& operator=(const tool_session&) = delete;
};

// For a main routine that is not run_tool (ports), in its catch (...) block: a fatal end
// (tool_end, tool_fail, the port lost) flushes standard output, writes its message after
// "<program>: " and gives its status; any other exception writes its text and gives 1.
int tool_caught_end();
