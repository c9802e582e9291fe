#pragma once
// What the POSIX DOS services and the MCD driver stand-in share.

#include <cstdint>
#include <string>

// The name a handle was opened under, for the line-lost message.
std::string host_device_name(int fd);
// Ends the program: the port that carried the link is gone (unplugged, other end closed).
[[noreturn]] void host_line_lost(int fd, int error);
// Waits up to milliseconds for fd to become ready for events (0: only the keyboard and
// signals); returns the poll revents of fd, 0 on time-out. A key or signal ends the wait early.
short host_wait(int fd, short events, int milliseconds);
// True when the keyboard or a signal asks the tool to end.
bool host_key_waiting();

// The driver stand-in's answer to an IOCTL read on a terminal device: 1 answered, 0 refused.
int16_t mcd_driver_ioctl(int fd, uint8_t* buffer, uint16_t count);
// What the bound port still holds a received byte for, in milliseconds (0: none or unknown).
int16_t mcd_driver_hold_ms(int fd);
// count bytes of the other side are on their way to the bound port (0: none known), so that
// entry 8 may sleep while they cross instead of waking for each.
void mcd_driver_expect(int fd, uint16_t count);
// Writes what entry 9 has gathered, before the tool waits or ends.
void mcd_driver_flush();
// Gives the port back at the end of the program (its receive settings put back, exclusive use
// released).
void mcd_driver_release();
