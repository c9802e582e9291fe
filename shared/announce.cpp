#include "shared/announce.h"

#include "toolkit/frame_reader.h"
#include "toolkit/frame_writer.h"
#include "toolkit/port.h"

int16_t answer_and_await_data() {
    tty_write_command(SYN);
    uint32_t syn_at = tty_milliseconds();
    for (;;) {
        uint8_t kind = 0;
        uint8_t code = 0;
        if (tty_read_frame_start(&kind, &code) == 0) {
            return 0;
        }
        if (kind == kind_data) {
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
