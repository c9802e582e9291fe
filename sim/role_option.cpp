// option-send and option-receive: the handheld side of optionsave and optionload.
#include "role_steps.h"

namespace {

void option_exchange(peer& p, const block& b, bool faulty) {
    bool first = true;
    int refusals = 0;
    for (;;) {
        fault* can = faulty && first ? take(p, fault_kind::can, b.k) : nullptr;
        if (can != nullptr) {
            send_command(p, cmd_can, (" fault=" + can->text).c_str());
        } else {
            send_command(p, cmd_enq);
        }
        if (!await_syn(p)) {
            continue;  // the tool does not announce; line noise
        }
        bool spoil = faulty && first;
        first = false;
        sent_frame sent{b.number, false};
        if (offer_block(p, b, spoil, spoil, refusals, sent)) {
            return;
        }
    }
}

}  // namespace

void option_send(peer& p, const std::vector<uint8_t>& file) {
    for (const block& b : stream_plan(p, file)) {
        check_silence(p, b.k);
        option_exchange(p, b, true);
        if (b.k > 0 && take(p, fault_kind::dup, b.k)) {
            option_exchange(p, b, false);
        }
    }
}

namespace {

// ---- option-receive: the handheld side of optionload.

uint16_t option_block(peer& p, long k, uint16_t expected) {
    int refusals = 0;
    std::optional<frame> refused;
    for (;;) {
        std::optional<frame> got = take_offer(p, k, refusals);
        if (!got) {
            continue;
        }
        frame f = *got;
        if (is_repeat(p, f)) {
            send_command(p, cmd_ack, " again");
            continue;
        }
        check_same(refused, f);
        std::string error;
        if (f.block != expected && f.block != last_block) {
            error = "sequence error: block " + hex4(f.block) + ", expected " + hex4(expected);
        }
        if (!accept_offer(p, k, f, error, refused, refusals)) {
            continue;
        }
        write_data(p, f);
        p.last = f;
        send_command(p, cmd_ack);
        send_burst(p, k);
        return f.block;
    }
}

// Under garble, after the last block: the tool may have missed the last ACK. Until it closes
// the line, the last block coming again gets ACK again, and a silence repeats the ACK.
void linger(peer& p) {
    for (int silences = 0; silences < 4;) {
        frame f;
        got g = next_frame(p, f, 2'500'000'000);
        if (g == got::closed) {
            return;
        }
        if (g == got::silence) {
            send_command(p, cmd_ack, " resend", false);
            ++silences;
        } else if (is_command(f, cmd_enq)) {
            send_command(p, cmd_syn, " again");
        } else if (f.type == frame_type::data && is_repeat(p, f) && frame_sum_ok(f)) {
            send_command(p, cmd_ack, " again");
        }
    }
}

}  // namespace

void option_receive(peer& p, const std::vector<uint8_t>& /*input*/) {
    uint16_t expected = 1;
    for (long k = 1;; ++k) {
        if (option_block(p, k, expected) == last_block) {
            if (p.lenient) {
                linger(p);
            }
            return;
        }
        expected = static_cast<uint16_t>(expected + 1);
    }
}
