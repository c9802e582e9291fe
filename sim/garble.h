// Line noise for the garble fault: each byte that crosses the line is replaced, with
// probability 1/rate, by another value. Each way across the line has a stream of its own, so
// that the k-th byte of one way meets the same fate whatever the other way did meanwhile: a
// seed replays a run as long as the tool sends the same bytes.
#pragma once

#include <cstdint>

struct garble_stream {
    long rate = 0;       // 1 in rate bytes is changed; 0: none
    bool slips = false;  // a byte met is also lost, or followed by an added one (fault mangle)
    uint64_t state = 0;
    long long seen = 0;
    long long changed = 0;
    long long lost = 0;
    long long added = 0;
};

// Starts the stream: rate as the fault gives it, seed the fault's, way one number per way.
void garble_start(garble_stream& g, long rate, uint64_t seed, unsigned way);

// The byte as it arrives: the same, or with probability 1/rate another value.
uint8_t garble_byte(garble_stream& g, uint8_t byte);

// The bytes that arrive for one byte sent, into out; their count. With probability 1/rate the
// byte is met: changed (1), or with slips as often lost (0) or followed by a random one (2).
int garble_cross(garble_stream& g, uint8_t byte, uint8_t out[2]);
