#include "shared/announce.h"

#include "toolkit/answer_timer.h"
#include "toolkit/frame_reader.h"
#include "toolkit/frame_writer.h"
#include "toolkit/port.h"

int16_t answer_and_await_data() {
    tty_write_command(SYN);
    uint32_t syn_at = tty_milliseconds();
    answer_clock clock = answer_clock_start();
    answer_clock_sent(clock);
    uint32_t heard = tty_bytes_heard();
    for (;;) {
        uint8_t kind = 0;
        uint8_t code = 0;
        int32_t wait = answer_timer_wait_ms(tty_timer);
        if (wait > 0 && tty_sync_within(wait) == 0) {
            // No data frame. Bytes that came meanwhile were the frame, spoilt at its start: it is
            // refused like one cut short. In silence the SYN was lost, and goes again.
            answer_timer_silence(tty_timer);
            if (tty_bytes_heard() != heard) {
                return 0;
            }
            tty_write_command(SYN);
            syn_at = tty_milliseconds();
            answer_clock_sent(clock);
            heard = tty_bytes_heard();
            continue;
        }
        if (wait == 0) {
            tty_sync(0);
        }
        if (tty_read_frame_kind(&kind, &code) == 0) {
            return 0;
        }
        if (kind == kind_data) {
            answer_clock_answered(clock);
            return 1;
        }
        // Later than a crossing, the handheld has missed the SYN.
        if (kind == kind_command && code == ENQ &&
            static_cast<uint32_t>(tty_milliseconds() - syn_at) >= crossing_ms) {
            tty_write_command(SYN);
            syn_at = tty_milliseconds();
        }
    }
}
