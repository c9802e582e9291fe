// SIGINT, SIGTERM and SIGHUP end a run. The handlers only note the signal and write a byte to a
// pipe, so that the line's poll(2) wakes up; the line then ends the run.
#pragma once

// Installs the handlers of SIGINT, SIGTERM and SIGHUP and ignores SIGPIPE. False if the signal
// pipe cannot be made.
bool signals_install();

// The descriptor that becomes readable when a signal has come (-1 before signals_install).
int signal_fd();

// The signal that came, or 0.
int signal_caught();
