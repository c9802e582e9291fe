#pragma once
// What the Windows DOS services and the MCD driver stand-in share.
//
// DOS handles are small non-negative indexes into a table of Win32 handles; a comm device is one
// whose handle answers GetCommState. Every wait is short and bounded (finite comm time-outs,
// short sleeps), never an unbounded ReadFile, so that a key press or Ctrl-C is seen within tens
// of milliseconds.

#include <windows.h>

#include <cstdint>
#include <string>

// The Win32 handle behind a DOS handle, or INVALID_HANDLE_VALUE.
HANDLE host_handle(int16_t handle);
// The name a handle was opened under, for the line-lost message.
std::string host_device_name(int16_t handle);
// Ends the program: the port named name is gone (unplugged, other end closed); error is the
// Win32 error code that said so.
[[noreturn]] void host_line_lost(const std::string& name, DWORD error);
// True when the keyboard or Ctrl-C / Ctrl-Break asks the tool to end.
bool host_key_waiting();

// Sets finite time-outs on a comm handle: a read waits read_ms at most for its first byte, a
// write write_ms at most. false when the handle refuses them.
bool host_comm_timeouts(HANDLE comm, DWORD read_ms, DWORD write_ms);
// Reads into buffer what the comm port has queued, else waits the read time-out for one byte;
// the count read, 0 when none came. A port that fails ends the program as lost.
DWORD host_comm_read(HANDLE comm, const std::string& name, uint8_t* buffer, DWORD size);

// Makes settings an 8-bit path, no parity, one stop bit, no software flow control and no
// character replacement, leaving the speed and the modem lines as they are.
inline void host_dcb_raw(DCB& settings) {
    settings.fBinary = TRUE;
    settings.fParity = FALSE;
    settings.ByteSize = 8;
    settings.Parity = NOPARITY;
    settings.StopBits = ONESTOPBIT;
    settings.fOutX = FALSE;
    settings.fInX = FALSE;
    settings.fErrorChar = FALSE;
    settings.fNull = FALSE;
    settings.fAbortOnError = FALSE;  // else a framing error stops every read until cleared
}

// The driver stand-in's answer to an IOCTL read on a comm device: 1 answered, 0 refused.
int16_t mcd_driver_ioctl(int16_t handle, uint8_t* buffer, uint16_t count);
// Lets go of the port at the end of the program.
void mcd_driver_release();
