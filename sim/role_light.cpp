#include "role_steps.h"

// ---- light-send: the handheld side of lightsave.

void light_send(peer& p, const std::vector<uint8_t>& file) {
    for (const block& b : stream_plan(p, file)) {
        check_silence(p, b.k);
        send_block(p, b, true);
        send_burst(p, b.k);
        count_block(p, b);
        if (b.k > 0 && take(p, fault_kind::dup, b.k)) {
            send_block(p, b, false);
            count_block(p, b);
        }
        drain(p);
        refuse_input(p);
    }
}

// ---- light-receive: the handheld side of lightload.

void light_receive(peer& p, const std::vector<uint8_t>& /*input*/) {
    uint16_t expected = 0;
    for (long k = 1;; ++k) {
        frame f = expect_frame(p);
        if (f.type != frame_type::data) {
            if (p.lenient) {
                --k;
                continue;
            }
            fail("expected a data frame, got " + text_of(f));
        }
        expected = static_cast<uint16_t>(expected + 1);
        // No answer can have the block again: under garble the run goes on and ends with 1,
        // as the stream goes on for the tool.
        if (!frame_sum_ok(f)) {
            std::string error = "check sum error in data frame " + hex4(f.block);
            if (!p.lenient) {
                fail(error);
            }
            problem(p, error);
            continue;
        }
        if (f.block != expected && f.block != last_block) {
            std::string error =
                "sequence error: block " + hex4(f.block) + ", expected " + hex4(expected);
            if (!p.lenient) {
                fail(error);
            }
            problem(p, error);
            expected = f.block;
        }
        write_data(p, f);
        if (fault* c = take(p, fault_kind::close, k)) {
            line_hang_up(p.ln);
            end_by_fault(p, *c);
        }
        if (f.block == last_block) {
            return;
        }
    }
}
