#include "platform/line_pace.h"

#include <algorithm>

namespace {

// Bytes a line at speed can have brought by now since it was last found empty, or since the
// bytes written began to cross: whichever allows more, so that neither a late wake-up nor an
// adapter that held bytes back is taken for a fast line.
int64_t line_capacity(const line_pace& pace, int64_t now) {
    int64_t since_empty = pace.empty_at >= 0 ? (now - pace.empty_at) / pace.byte_ns : 0;
    int64_t on_line = std::clamp<int64_t>((pace.sent_until - now + pace.byte_ns - 1) / pace.byte_ns,
                                          0, pace.owed);
    int64_t crossed = pace.owed - on_line;
    int64_t after = std::max(pace.sent_until, pace.empty_at);
    if (now > after) {
        crossed += (now - after) / pace.byte_ns;  // the other side's, after the echoes
    }
    return std::max(since_empty, crossed);
}

}  // namespace

void pace_configure(line_pace& pace, uint32_t bits_per_second) {
    pace = line_pace{};
    if (bits_per_second > 0) {
        pace.byte_ns = 10'000'000'000LL / bits_per_second;
    }
}

void pace_sent(line_pace& pace, int64_t now) {
    pace.sent_until = std::max(pace.sent_until, now) + pace.byte_ns;
    if (pace.owed < INT32_MAX) {
        pace.owed++;
    }
}

void pace_expect(line_pace& pace, int32_t count) {
    pace.expected = std::max(0, count);
}

void pace_empty(line_pace& pace, int64_t now) {
    pace.empty_at = now;
}

int64_t pace_gather_ns(const line_pace& pace, int64_t now) {
    if (pace.byte_ns == 0 || pace.faster) {
        return 0;
    }
    int32_t least = pace.confirmed ? pace_gather_least : pace_probe_least;
    int64_t wait = 0;
    if (pace.owed >= least) {
        // Wake when the last byte but one is through; its echo and the last are read as they
        // come.
        wait = pace.sent_until - now - pace.byte_ns;
    }
    if (pace.expected >= least && pace.empty_at >= 0) {
        // Nothing had come at empty_at, so the last but one cannot come before this.
        wait = std::max(wait, pace.empty_at + (pace.expected - 2) * pace.byte_ns - now);
    }
    if (wait < pace.byte_ns) {
        return 0;
    }
    int64_t limit = pace.confirmed ? pace_max_wait_ns : pace_first_wait_bytes * pace.byte_ns;
    return std::min({wait, limit, pace_max_wait_ns});
}

void pace_received(line_pace& pace, int64_t count, int64_t now, bool gathered) {
    if (gathered && count > 0 && pace.byte_ns > 0) {
        if (count > line_capacity(pace, now) + 1 + pace_burst_bytes) {
            pace.faster = true;
        } else {
            pace.confirmed = true;
        }
    }
    pace.owed = static_cast<int32_t>(std::max<int64_t>(0, pace.owed - count));
    pace.expected = static_cast<int32_t>(std::max<int64_t>(0, pace.expected - count));
}
