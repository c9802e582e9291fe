#include "toolkit/answer_timer.h"

#include <algorithm>

#include "platform/dos.h"

answer_timer tty_timer;
bool answer_timer_learns = true;

namespace {

// A wait at the ceiling or beyond is the receive time-out's.
int32_t or_time_out(int64_t ms) {
    return ms >= answer_ceiling_ms ? 0 : static_cast<int32_t>(ms);
}

}  // namespace

void answer_timer_start(answer_timer& timer, int32_t hold_ms, int32_t speed) {
    timer = answer_timer{};
    // A character is 10 bits; rounded up, so that a slow line never gets too short a bound.
    int32_t character_ms = speed > 0 ? (10'000 + speed - 1) / speed : 0;
    int64_t held = std::max(0, hold_ms) + int64_t{gap_characters} * character_ms;
    timer.gap_ms = static_cast<int32_t>(
        std::min<int64_t>(std::max<int64_t>(gap_floor_ms, gap_margin * held), answer_ceiling_ms));
}

void answer_timer_fault(answer_timer& timer) {
    if (answer_timer_learns) {
        timer.faulty = true;
    }
}

void answer_timer_answered(answer_timer& timer, uint32_t delay_ms, bool sent_once) {
    bool after_silence = timer.doublings > 0;
    timer.doublings = 0;
    if (!sent_once || after_silence) {
        return;  // the answer may be to an earlier copy: its delay says nothing
    }
    // In eighths of a millisecond, so that the gains of 1/8 and 1/4 keep their precision; a
    // delay past the ceiling teaches only that the handheld is slow.
    int32_t sample = static_cast<int32_t>(std::min<uint32_t>(delay_ms, answer_ceiling_ms)) * 8;
    if (timer.samples < answer_least_samples) {
        timer.samples++;
    }
    if (timer.smoothed < 0) {
        timer.smoothed = sample;
        timer.spread = sample / 2;
        return;
    }
    int32_t deviation = timer.smoothed > sample ? timer.smoothed - sample : sample - timer.smoothed;
    timer.spread += (deviation - timer.spread) / 4;
    timer.smoothed += (sample - timer.smoothed) / 8;
}

void answer_timer_silence(answer_timer& timer) {
    if (timer.doublings < 16) {
        timer.doublings++;
    }
}

int32_t answer_timer_wait_ms(const answer_timer& timer) {
    if (!timer.faulty || timer.samples < answer_least_samples) {
        return 0;
    }
    int64_t learned = (int64_t{timer.smoothed} + 4 * int64_t{timer.spread} + 7) / 8;
    int64_t wait = std::max<int64_t>(answer_floor_ms, learned) << timer.doublings;
    return or_time_out(wait);
}

int32_t answer_timer_gap_ms(const answer_timer& timer) {
    return timer.faulty ? or_time_out(timer.gap_ms) : 0;
}

answer_clock answer_clock_start() {
    return answer_clock{dos_milliseconds(), 0};
}

void answer_clock_sent(answer_clock& clock) {
    clock.since = dos_milliseconds();
    clock.sends++;
}

void answer_clock_answered(const answer_clock& clock) {
    answer_timer_answered(tty_timer, dos_milliseconds() - clock.since, clock.sends <= 1);
}
