#pragma once
// The wait for a data frame after the SYN that answers its announcement, shared by the two tools
// that answer announcements (optionsave, backup).

#include <cstdint>

// An ENQ this soon after our SYN is the handheld's own repeat crossing that SYN on the line (a
// frame each way plus an adapter's latency); a handheld waits far longer before it announces
// again for want of a SYN.
inline constexpr uint32_t crossing_ms = 300;

// Writes the SYN and hunts for the data frame, reading its kind byte and the byte at offset 7.
// Other frames are passed over; an ENQ that comes crossing_ms or more after the last SYN gets
// another one, and so does a silence of the answer timer's wait on a faulty line
// (toolkit/answer_timer.h). 1 found, 0 the frame was cut short (or, on a faulty line, bytes came
// but no data frame began before such a silence). An abort byte ends the program.
int16_t answer_and_await_data();
