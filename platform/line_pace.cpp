#include "platform/line_pace.h"

#include <algorithm>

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

int64_t pace_gather_ns(const line_pace& pace, int64_t now) {
    if (pace.byte_ns == 0 || pace.faster || pace.owed < pace_gather_owed) {
        return 0;
    }
    // Wake when the last byte but one is through; its echo and the last are read as they come.
    int64_t wait = pace.sent_until - now - pace.byte_ns;
    if (wait < pace.byte_ns) {
        return 0;
    }
    int64_t limit = pace.confirmed ? pace_max_wait_ns : pace_first_wait_bytes * pace.byte_ns;
    return std::min({wait, limit, pace_max_wait_ns});
}

void pace_received(line_pace& pace, int64_t count, int64_t waited_ns) {
    pace.owed = static_cast<int32_t>(std::max<int64_t>(0, pace.owed - count));
    if (waited_ns <= 0 || count <= 0 || pace.byte_ns == 0) {
        return;
    }
    if (count > waited_ns / pace.byte_ns + 1 + pace_burst_bytes) {
        pace.faster = true;
    } else {
        pace.confirmed = true;
    }
}
