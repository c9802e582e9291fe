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
// Close a handle (3Eh).
void dos_close(int16_t handle);
// IOCTL read from a character device's control channel (44h/02h): 1 answered into buffer, 0
// refused.
int16_t dos_ioctl_read(int16_t handle, uint8_t* buffer, uint16_t count);

// Auxiliary output (04h) and input (03h): wait as long as needed; a key press or signal ends the
// program meanwhile.
void dos_aux_output(uint8_t byte);
uint8_t dos_aux_input();

// Console input status (0Bh): non-zero when a key is waiting (it is not read), or a signal has
// asked the tool to end.
int16_t dos_key_waiting();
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
// Commit a file to stable storage after its buffers were flushed (68h): 1 done, 0 failed.
int16_t dos_commit(std::FILE* file);

// Before a receiving tool empties name: an existing regular file that is not empty and that the
// tool could write is renamed name~, replacing an older name~ (through a symbolic link, the file
// it points to is the one kept, beside itself). 1: kept, or nothing to keep (no such file, an
// empty one, a device, a fifo, a directory, a file the tool may not write, which its open then
// refuses as before); 0: the rename failed, errno says why, and name is untouched.
int16_t dos_keep_old_file(const char* name);
// 1 when the open file is a directory, which a sending tool cannot read; 0 otherwise.
int16_t dos_is_directory(std::FILE* file);
