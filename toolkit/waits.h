#pragma once
// What the tool waits for, said to the user. The frame reader and writer report here each frame
// the handheld begins and each receive time-out of a wait for it; the tools name the block they
// are at and what the user does on the handheld to start.
//
// - Before the handheld's first frame the tool waits for the user: on a terminal, once the
//   receive time-out has passed, one line says what to do on the handheld.
// - After it, a silence of wait_silence_seconds, far longer than any pause of a working handheld
//   (its own announcements come again within 3 s), ends the run with status 1 and a message that
//   names the last block; a receiving tool's file keeps what was accepted.
// - On a terminal backup's and restore's status line shows the wait meanwhile.
// - A link that has not echoed the receive time-out after the first byte was written is named
//   once (a forgotten -ne), in every mode and on every stream.

#include <cstdint>

// 60; the fuzz targets, whose input's end bounds every run, lift it.
extern int32_t wait_silence_seconds;

// A transfer begins: ready says what to do on the handheld ("start the backup on it"), or null.
// Forgets what was heard before.
void wait_start(const char* ready);
// The handheld has begun a frame (a preamble was read, or an answer seen crossing a command).
void wait_heard();
// Names the block the transfer is at, for a silence's message ("block no 0004", "block 3").
// whole: it was the last block, and the handheld may already have the whole file.
void wait_block(const char* name, bool whole = false);
// A receive time-out has passed while the tool waits for the handheld: tells, shows or ends as
// above.
void wait_silence();
// Says once that the link has not echoed, when the receive time-out has passed since the first
// byte written and no frame's echo has come back whole.
void wait_check_echo();
