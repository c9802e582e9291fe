#pragma once
// The ports program: which serial port is the adapter, and what kind of line is behind it.
//
// Without a device it lists every serial port the system knows, one line each (or JSON), from
// what the system says about it; it opens none of them. With a device it opens that one as the
// tools do and sends a 0x00 byte, a preamble byte that no handheld acts on, to see whether it
// comes back, then eight more one after the other to see how fast (their median). It sends
// nothing on a port it was not named.

#include <string>
#include <vector>

#include "platform/ports.h"

// How long, in milliseconds, a port holds a lone received byte before handing it on at
// 9600 bit/s, from its trigger or latency timer; -1 when the system does not say.
int ports_hold_ms(const serial_port& port);

// The listing: one line per port, or a JSON array of objects. all: also the UARTs with nothing
// behind them.
std::string ports_text(const std::vector<serial_port>& ports, bool all);
std::string ports_json(const std::vector<serial_port>& ports, bool all);

// The main routine: the exit status (0 done, 1 a wrong command line or a port it cannot test).
int ports_main(int argc, char** argv);
