/*
 * Moves bytes across the simulated line once their time has come. line_deliver takes due events
 * from the front of ln.events and passes each byte through the garble stream of its way, except
 * between the two ends of a relay. Bytes for the handheld land in ln.rx; bytes for a PC end go to
 * its out queue, or first to its held queue when an adapter is modelled. Held bytes move on when a
 * batch is full or when line_held_due says so, which release_due checks at the end of each
 * delivery.
 */
#include "line.h"

#include <cstdio>

#include "line_parts.h"
#include "log.h"

namespace {

void log_relay_frame(int from, const frame& f) {
    const char* dir = from == 0 ? "a>b" : "b>a";
    if (f.skipped > 0) {
        log_line("%s NOISE n=%zu", dir, f.skipped);
    }
    log_line("%s %s", dir, frame_text(f, true).c_str());
}

// Indexed by line_way, so the order must follow that enum's values.
const char* const way_names[3] = {"to the handheld", "of the echo", "to the PC"};

// The bytes that arrive on the far side of the line for one sent (0, 1 or 2 under garble or
// mangle); a garbled, lost or added one is logged.
int cross(line& ln, line_way way, uint8_t byte, uint8_t out[2]) {
    // Each way has its own stream, so an echo can arrive intact while the handheld's copy of the
    // same byte is changed.
    garble_stream& g = ln.garble[way];
    int n = garble_cross(g, byte, out);
    const char* text = ln.set.garble_text.c_str();
    if (n == 0) {
        log_line("fault: %s: byte %lld %s %02X was lost", text, g.seen, way_names[way], byte);
    } else if (n == 2) {
        log_line("fault: %s: byte %lld %s %02X was followed by %02X", text, g.seen, way_names[way],
                 byte, out[1]);
    } else if (out[0] != byte) {
        log_line("fault: %s: byte %lld %s %02X became %02X", text, g.seen, way_names[way], byte,
                 out[0]);
    }
    return n;
}

// The same, appended to to.
template <typename bytes>
void cross(line& ln, line_way way, uint8_t byte, bytes& to) {
    uint8_t out[2];
    int n = cross(ln, way, byte, out);
    to.insert(to.end(), out, out + n);
}

// Appending behind what out already has keeps the byte order; the emptied queue then makes
// line_held_due answer no_limit.
void release_held(pty_end& end) {
    end.out.insert(end.out.end(), end.held.begin(), end.held.end());
    end.held.clear();
}

// A byte that has crossed to the PC's side, through the adapter model if there is one.
void to_pc(line& ln, pty_end& end, uint8_t byte, int64_t now) {
    if (!line_adapter_modelled(ln)) {
        end.out.push_back(byte);
        return;
    }
    // Only the first byte of a batch sets the release time; later ones join it without delaying
    // it.
    if (end.held.empty() && ln.set.latency_ms > 0) {
        int64_t tick = ln.set.latency_ms * 1'000'000;
        // The next multiple of the latency strictly after now: with 16 ms, a byte at 40 ms gives
        // 40 / 16 + 1 = 3 and leaves at 48 ms, while one at exactly 48 ms waits until 64 ms.
        end.held_release = (now / tick + 1) * tick;
    }
    end.held.push_back(byte);
    end.held_last = now;
    // The latency model lets a batch go early at a full packet, the FIFO model at its trigger
    // level.
    size_t full =
        ln.set.latency_ms > 0 ? adapter_packet_bytes : static_cast<size_t>(ln.set.fifo_trigger);
    if (end.held.size() >= full) {
        release_held(end);
    }
}

void release_due(line& ln, int64_t now) {
    for (int e = 0; e < ln.end_count; ++e) {
        if (line_held_due(ln, ln.ends[e]) <= now) {
            release_held(ln.ends[e]);
        }
    }
}

}  // namespace

bool line_adapter_modelled(const line& ln) {
    return ln.set.latency_ms > 0 || ln.set.fifo_trigger > 0;
}

// When the adapter model hands on what it holds on side e (no_limit: it holds nothing).
int64_t line_held_due(const line& ln, const pty_end& end) {
    if (end.held.empty()) {
        return no_limit;
    }
    if (ln.set.latency_ms > 0) {
        return end.held_release;
    }
    // The quiet time counts from the latest byte, so each new one restarts it. char_ns is used
    // because byte_ns is 0 on an unpaced line.
    return end.held_last + fifo_quiet_chars * ln.char_ns;
}

// Hands on every event whose deadline has come.
void line_deliver(line& ln, int64_t now) {
    // Only the front is looked at, so events must be queued in order of their due times.
    while (!ln.events.empty() && ln.events.front().due <= now) {
        line_event ev = ln.events.front();
        ln.events.pop_front();
        if (ev.from == from_handheld) {
            if (!ln.ends[0].closed) {
                uint8_t out[2];
                int n = cross(ln, way_to_pc, ev.byte, out);
                for (int i = 0; i < n; i++) {
                    to_pc(ln, ln.ends[0], out[i], now);
                }
            }
            if (ln.tx_dump != nullptr) {
                // The dump gets the byte as sent, before any garbling, and even when the PC's end
                // is closed.
                std::fputc(ev.byte, ln.tx_dump);
            }
            if (ev.activity) {
                ln.quiet_since = std::max(ln.quiet_since, now);
            }
            continue;
        }
        pty_end& src = ln.ends[ev.from];
        // A negative noecho_after means no limit; with 3, the first three bytes are echoed and the
        // fourth is not.
        bool echo = ln.set.echo && (ln.set.noecho_after < 0 || src.echoed < ln.set.noecho_after);
        if (echo && !src.closed) {
            uint8_t out[2];
            int n = cross(ln, way_echo, ev.byte, out);
            for (int i = 0; i < n; i++) {
                to_pc(ln, src, out[i], now);
            }
            ++src.echoed;
        }
        if (!ln.relay) {
            cross(ln, way_to_handheld, ev.byte, ln.rx);
            continue;
        }
        pty_end& dst = ln.ends[1 - ev.from];
        if (dst.closed || dst.master < 0) {
            ++ln.relay_dropped;
        } else {
            to_pc(ln, dst, ev.byte, now);
        }
        // The decoder is fed even when the byte was dropped, so frames sent towards a closed side
        // still show in the log.
        frame f;
        if (decoder_feed(ln.relay_decoders[ev.from], ev.byte, f)) {
            log_relay_frame(ev.from, f);
        }
    }
    release_due(ln, now);
    if (ln.tx_dump != nullptr) {
        std::fflush(ln.tx_dump);
    }
}

void line_report_garble(const line& ln) {
    if (ln.set.garble_rate <= 0) {
        return;
    }
    const garble_stream* g = ln.garble;
    log_line(
        "fault: %s: changed %lld of %lld bytes to the handheld, %lld of %lld echoes, %lld of "
        "%lld bytes to the PC",
        ln.set.garble_text.c_str(), g[way_to_handheld].changed, g[way_to_handheld].seen,
        g[way_echo].changed, g[way_echo].seen, g[way_to_pc].changed, g[way_to_pc].seen);
    if (ln.set.garble_slips) {
        log_line("fault: %s: lost %lld, %lld and %lld, added %lld, %lld and %lld (the same ways)",
                 ln.set.garble_text.c_str(), g[way_to_handheld].lost, g[way_echo].lost,
                 g[way_to_pc].lost, g[way_to_handheld].added, g[way_echo].added,
                 g[way_to_pc].added);
    }
}
