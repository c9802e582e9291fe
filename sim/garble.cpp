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
    next_random(g.state);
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
