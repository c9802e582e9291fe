#pragma once
// The host's stand-in for the DOS services that the tools rely on.
//
// The link code above this seam never calls the operating system itself: it calls these routines,
// which the host layer chosen by the build answers (platform/posix today). Unit tests link a fake
// in their place. Handles are small non-negative integers, -1 for failure, as under DOS.
//
// A fatal end is an exception, program_end, that unwinds to the tool's main routine, so that open
// files are flushed and closed and the terminal is restored on every way out.

#include <cstdint>
#include <cstdio>
#include <string>

struct program_end {
    int status;
    std::string message;  // printed after "<program>: " by the main routine; empty: no message
};

// Terminate with a return code (DOS 4Ch): ends the program through its normal exit.
[[noreturn]] inline void dos_exit(int status) {
    throw program_end{status, {}};
}

// Called once when a tool starts and once at every end: signals, keyboard mode, closed std streams.
void dos_start();
void dos_stop();

// Open a device (or file) by name for reading and writing (3Dh); the handle or -1.
int16_t dos_open(const char* name);
// Why the last dos_open of name failed, in words ("No such file or directory"; for a port that
// another program holds, which one when the host can tell).
std::string dos_open_failure(const char* name);
// 1 when the last dos_open failed because another program holds the device;
// 0 after a success or any other failure.
int16_t dos_open_in_use();
// Close a handle (3Eh).
void dos_close(int16_t handle);
// IOCTL read from a character device's control channel (44h/02h): 1 answered into buffer, 0
// refused.
int16_t dos_ioctl_read(int16_t handle, uint8_t* buffer, uint16_t count);

// The device that the auxiliary output and input use: AUXDEVICE, else the host's first serial
// port.
std::string dos_aux_name();
// Auxiliary output (04h) and input (03h): wait as long as needed; a key press or signal ends the
// program meanwhile.
void dos_aux_output(uint8_t byte);
uint8_t dos_aux_input();

// Console input status (0Bh): non-zero when a key is waiting (it is not read), or a signal has
// asked the tool to end.
int16_t dos_key_waiting();
// The name of the signal that asked the tool to end ("SIGTERM"; on Windows Ctrl-C is "SIGINT"
// and Ctrl-Break "SIGBREAK"), or empty when none has: the end comes from a key.
std::string dos_end_signal();
// Ends the program for a key waiting or a signal: status 1, with a line that says which, so
// that a log too tells why the run ended.
[[noreturn]] inline void dos_exit_on_key() {
    std::string signal = dos_end_signal();
    throw program_end{1, signal.empty() ? std::string("a key press ended the transfer")
                                        : signal + " ended the transfer"};
}
// Seconds of the calendar clock (2Ah/2Ch); only differences are used.
int32_t dos_seconds();
// Milliseconds of a clock that never goes back (the timer tick); it wraps, so only differences,
// taken in unsigned arithmetic, are used.
uint32_t dos_milliseconds();
// Gives up the processor for a short while (tens of milliseconds) or until a key is pressed.
void dos_idle();
// How long, in milliseconds, the port of an open driver handle still holds a received byte
// before handing it over, after the driver has asked for its fastest receive path; 0 when it
// holds none or the host cannot tell.
int16_t dos_receive_hold_ms(int16_t handle);
// Tells the driver of an open handle that count bytes from the other side are on their way
// (0: none known), so that it may sleep while they cross the line instead of waking for each
// byte. A host that cannot use it ignores it; the bytes are taken as before.
void dos_expect_bytes(int16_t handle, uint16_t count);
// A receiving tool's file. A regular file (or none yet) is written as a new file beside it and
// takes its name only after a good run, so that no failure, however often, costs the last good
// file; a device or a fifo is written directly. The host layers carry out what
// platform/received_file.h decides.
enum : int16_t { output_beside = 0, output_in_place = 1, output_direct = 2 };

struct dos_output {
    std::FILE* stream = nullptr;
    int16_t way = output_direct;
    std::string target;   // the file that a good run replaces (through a symbolic link, its target)
    std::string writing;  // beside: the new file while it is written
    bool keep_old = false;  // beside: the target holds a file to keep as target~
    bool old_lost = false;  // in place over a file that is not empty: no copy of it is kept
    int error = 0;          // in place: why no new file could be made beside the target
    std::string kept;       // after dos_output_abandon: where the received bytes are
    int64_t kept_bytes = 0;
    uint64_t names = 0;  // the sequence that the names of its new files come from
};

// Opens a receiving tool's file: 1 open (out.way says how); 0 it cannot be created; -1 the old
// file could not be kept as target~ (a directory of that name), so nothing was begun. errno says
// why.
int16_t dos_output_open(const char* name, dos_output& out);
// After a good run: flushes the file to the disk, closes it, keeps an old target as target~ and
// renames the new file over the target. 1 done; 0 the file could not be written to the disk; -1
// the old file could not be kept; -2 the new one could not be renamed over the target (errno
// says why). The stream is closed in every case; on a failure the target is as it was and the
// new file is left for dos_output_abandon.
int16_t dos_output_commit(dos_output& out);
// After a failed run: closes the file; the bytes received go to target.part (replacing an
// older one) or, when there are none, the new file is removed. 1 when bytes are kept (out.kept,
// out.kept_bytes), 0 when there are none or the file is a device.
int16_t dos_output_abandon(dos_output& out);
// Opens a sending tool's file for reading, untranslated ("rb"): the stream, or nullptr with errno
// saying why (EISDIR for a directory, which a sending tool cannot read).
std::FILE* dos_input_open(const char* name);
// Asks the person at the console a question that a line answers: writes it on the standard
// error stream and reads one line from the keyboard, typed and shown as usual. 1 yes (the line
// begins with y or Y), 0 anything else (Enter alone, end of input, a signal, which
// dos_key_waiting then reports); -1 no one to ask (standard input or standard error is no
// terminal, or the tool runs in the background), and nothing is written.
int16_t dos_ask_yes(const char* question);
// 1 when the standard error stream is a terminal (a console), where a status line may be
// rewritten in place; 0 for a file, a pipe or a device that is no terminal.
int16_t dos_error_is_terminal();
