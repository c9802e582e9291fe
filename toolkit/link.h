#pragma once
// The link: port access, the frames, the frame reader and the frame writer, in one include for
// code that uses all of them. The reader and writer build frames on the port's two one-byte
// routines.

#include "toolkit/frame_reader.h"
#include "toolkit/frame_writer.h"
#include "toolkit/frames.h"
#include "toolkit/port.h"

// Puts back every piece of state that the link keeps between calls, as it is when a program
// starts, so that no run begins with what an earlier one left (a fatal end unwinds out of any
// routine, a watch or a held byte included):
//   port          tty_handle, mcd_entry, the port's name, the held bytes, tty_echo
//   answer watch  the watch of tty_wait_command for its answer
//   progress      the line of marks and the status line
//   waits         what the handheld has said and when, the block named, the line before it
// The frame reader keeps none. run_tool calls it just before tty_open; every fuzz input and unit
// test calls it before its own. A module of the link that comes to keep state between calls adds
// its reset here, in this one place.
void tty_reset_link();
