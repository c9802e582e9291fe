#pragma once
// Line time for a driver stand-in: when the bytes written so far will have left the line, and
// so how long a wait for their echoes can sleep instead of waking for every byte. A paced line
// brings a batch of 512 echoes one byte a millisecond at 9600 bit/s; read as they come, each
// costs a wake-up. No echo can come before its byte has crossed the line, so waiting until the
// last byte of the batch is nearly through loses no time. The same holds for bytes the other
// side sends when the reader knows how many are on their way (the rest of a frame whose length
// it has read): none of them can come faster than the line carries them. A line found faster
// than its speed (a pseudo-terminal nobody paces) is never waited on.
//
// Plain arithmetic on a monotonic clock in nanoseconds, no system calls, so that it is the same
// for every host and tested on its own.

#include <cstdint>

struct line_pace {
    int64_t byte_ns = 0;     // one byte (10 bits) at the configured speed; 0: no gathering
    int64_t sent_until = 0;  // when the bytes written so far will have crossed the line
    int32_t owed = 0;        // bytes written and not yet matched by a byte received
    int32_t expected = 0;    // bytes of the other side on their way, as the reader announced
    int64_t empty_at = -1;   // when a read last found nothing waiting (-1: never)
    bool confirmed = false;  // a wait has shown the line to keep its speed
    bool faster = false;     // bytes came faster than the speed allows: gather no more
};

// Gathering starts with this many bytes owed or on their way: a byte and its echo never wait.
constexpr int32_t pace_gather_least = 4;
// Until the line has shown its pace, only a batch this long is gathered: a few bytes more than
// a short wait can explain tell a fast line from an adapter's burst only in a long batch.
constexpr int32_t pace_probe_least = 128;
// Until the line has shown its pace, a wait lasts at most this many byte times, so that an
// unpaced line costs one short wait before it is found out.
constexpr int64_t pace_first_wait_bytes = 8;
// Bytes a read may bring beyond what the line can have carried: adapters hand bytes on in
// bursts, a USB adapter up to a packet of 62 when the host polls it late.
constexpr int64_t pace_burst_bytes = 64;
// The longest single wait (the keyboard and signals still end it at once).
constexpr int64_t pace_max_wait_ns = 100'000'000;

// A new line setting: speed in bit/s (0: unknown). Forgets all that was learnt.
void pace_configure(line_pace& pace, uint32_t bits_per_second);
// One byte has been written at now.
void pace_sent(line_pace& pace, int64_t now);
// count bytes of the other side are on their way beyond those already received (0: none
// known). Replaces what was announced before.
void pace_expect(line_pace& pace, int32_t count);
// A read at now found nothing waiting.
void pace_empty(line_pace& pace, int64_t now);
// With nothing received waiting: how long to sleep before reading (0: read or wait as usual).
int64_t pace_gather_ns(const line_pace& pace, int64_t now);
// count bytes were read at now; gathered: the read followed a gathering sleep.
void pace_received(line_pace& pace, int64_t count, int64_t now, bool gathered);
