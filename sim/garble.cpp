/*
 * Decides pseudo-randomly what becomes of each byte on a noisy line: garble_start seeds a stream,
 * and garble_cross or garble_byte then moves its state and counters on, byte by byte.
 */
#include "garble.h"

namespace {

// splitmix64: small, fast, and every seed gives a stream of its own.
uint64_t next_random(uint64_t& state) {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

void garble_start(garble_stream& g, long rate, uint64_t seed, unsigned way) {
    g = garble_stream{};
    g.rate = rate;
    g.state = seed * 0x100000001B3ull + way;
    // The value is thrown away, but the draw moves the state on: without it a seed would replay a
    // different run.
    next_random(g.state);
}

int garble_cross(garble_stream& g, uint8_t byte, uint8_t out[2]) {
    out[0] = byte;
    if (g.rate <= 0) {
        return 1;
    }
    ++g.seen;
    if (next_random(g.state) % static_cast<uint64_t>(g.rate) != 0) {
        return 1;
    }
    // Without slips no draw is made here, so garble_cross spends the same draws as garble_byte.
    uint64_t fate = g.slips ? next_random(g.state) % 3 : 0;
    if (fate == 1) {
        ++g.lost;
        return 0;
    }
    if (fate == 2) {
        ++g.added;
        out[1] = static_cast<uint8_t>(next_random(g.state));
        return 2;
    }
    ++g.changed;
    // Adds 1 to 255 modulo 256, so the result differs from byte: 0xFF with a remainder of 4 gives
    // 0x04.
    out[0] = static_cast<uint8_t>(byte + 1 + next_random(g.state) % 255);
    return 1;
}

uint8_t garble_byte(garble_stream& g, uint8_t byte) {
    if (g.rate <= 0) {
        return byte;
    }
    ++g.seen;
    if (next_random(g.state) % static_cast<uint64_t>(g.rate) != 0) {
        return byte;
    }
    ++g.changed;
    // One of the 255 other values.
    return static_cast<uint8_t>(byte + 1 + next_random(g.state) % 255);
}
