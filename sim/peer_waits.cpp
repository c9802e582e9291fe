#include "peer.h"

#include <climits>

#include "log.h"

namespace {

constexpr int64_t no_limit = INT64_MAX;
// garble: silences before a block goes through, then the run is given up. A block may take many
// copies on a noisy line (a tool asks for a second one), and a copy cut short costs a silence.
constexpr int max_stalls = 20;
constexpr int syn_tries = 3;  // garble: unanswered ENQs before the data goes

// The tools send nothing but whole command and data frames of up to 512 data bytes. Returns
// what is wrong with the frame, or an empty text.
std::string unclean(const frame& f) {
    if (f.skipped > 0) {
        return std::to_string(f.skipped) + " stray bytes from the tool before a frame";
    }
    if (f.type == frame_type::abort || f.type == frame_type::unknown_kind ||
        f.type == frame_type::bad_length) {
        return "the tool sent " + text_of(f);
    }
    if (f.type == frame_type::data && !frame_fixed_ok(f)) {
        return "wrong fixed bytes in " + text_of(f);
    }
    return "";
}

void check_clean(const frame& f) {
    std::string why = unclean(f);
    if (!why.empty()) {
        fail(why);
    }
}

}  // namespace

// The next frame from the tool, logged. With silence_ns from 0 it gives up (got::silence) when
// no byte has come for that long.
got next_frame(peer& p, frame& f, int64_t silence_ns) {
    int64_t until = silence_ns < 0 ? no_limit : clock_ns() + silence_ns;
    for (;;) {
        int b = p.pushed;
        p.pushed = -1;
        if (b < 0) {
            b = line_take_byte(p.ln, until);
        }
        if (b == line_closed) {
            return got::closed;
        }
        if (b == line_silent) {
            if (p.lenient) {
                decoder_reset(p.decoder);  // what came was cut short
            }
            return got::silence;
        }
        if (silence_ns >= 0) {
            until = clock_ns() + silence_ns;
        }
        if (decoder_feed(p.decoder, static_cast<uint8_t>(b), f)) {
            if (f.skipped > 0) {
                log_line("rx NOISE n=%zu", f.skipped);
            }
            log_line("rx %s", text_of(f).c_str());
            return got::frame;
        }
    }
}

// The next frame, which the line must not close before; checked by check_clean (under garble,
// an unclean one is passed over).
frame expect_frame(peer& p) {
    for (;;) {
        frame f;
        if (next_frame(p, f, -1) == got::closed) {
            line_gone();
        }
        if (accept_clean(p, f)) {
            return f;
        }
    }
}

bool accept_clean(const peer& p, const frame& f) {
    if (!p.lenient) {
        check_clean(f);
        return true;
    }
    return unclean(f).empty();
}

void stall(peer& p) {
    if (++p.stalls > max_stalls) {
        fail("no block went through in " + std::to_string(max_stalls) + " silences");
    }
}

got wait_frame(peer& p, frame& f) {
    for (;;) {
        got g = next_frame(p, f, p.lenient ? stall_ns : -1);
        if (g == got::closed) {
            line_gone();
        }
        if (g == got::silence) {
            stall(p);
            return g;
        }
        if (accept_clean(p, f)) {
            return got::frame;
        }
    }
}

// Whatever the tool sent although the role expects nothing: a tool fault.
void refuse_input(peer& p) {
    if (line_take_byte(p.ln, 0) < 0) {
        return;
    }
    fail("the tool sent bytes where it should only listen");
}

bool await_syn(peer& p, int repeat) {
    int unanswered = 0;
    for (;;) {
        frame f;
        got g = next_frame(p, f, enq_resend_ns);
        if (g == got::closed) {
            line_gone();
        }
        if (g == got::silence) {
            if (p.lenient) {
                stall(p);
                if (++unanswered == syn_tries) {
                    log_line("note: no SYN for %d ENQs; the frame goes all the same", syn_tries);
                    return true;
                }
                if (repeat >= 0) {
                    send_command(p, static_cast<uint8_t>(repeat), " resend", false);
                }
            }
            send_command(p, cmd_enq, " resend", false);
            continue;
        }
        if (!accept_clean(p, f)) {
            continue;
        }
        if (is_command(f, cmd_syn)) {
            return true;
        }
        if (p.lenient) {
            if (is_command(f, cmd_enq)) {
                return false;
            }
            continue;
        }
        fail("expected SYN, got " + text_of(f));
    }
}

bool await_ack(peer& p) {
    for (;;) {
        frame f;
        if (wait_frame(p, f) == got::silence) {
            log_line("note: no answer to the data frame");
            return false;
        }
        if (is_command(f, cmd_ack)) {
            return true;
        }
        if (is_command(f, cmd_nak)) {
            return false;
        }
        if (is_command(f, cmd_syn)) {
            continue;  // a late answer to a resent ENQ
        }
        if (p.lenient) {
            if (is_command(f, cmd_enq)) {
                log_line("note: the tool announces, so it took the frame");
                p.announced = true;
                return true;
            }
            continue;
        }
        fail("expected ACK or NAK, got " + text_of(f));
    }
}

void await_enq(peer& p, long k) {
    if (p.announced) {
        p.announced = false;
        return;
    }
    for (;;) {
        frame f;
        if (wait_frame(p, f) == got::silence) {
            if (p.last_answer >= 0) {
                send_command(p, static_cast<uint8_t>(p.last_answer), " resend", false);
            }
            continue;
        }
        if (!is_command(f, cmd_enq)) {
            if (p.lenient) {
                continue;
            }
            fail("expected ENQ for block " + std::to_string(k) + ", got " + text_of(f));
        }
        if (fault* m = take(p, fault_kind::mute, k)) {
            log_line("fault: %s: ENQ left unanswered", m->text.c_str());
            continue;
        }
        return;
    }
}

std::optional<frame> await_data(peer& p) {
    int64_t syn_at = clock_ns();
    for (;;) {
        frame f;
        if (wait_frame(p, f) == got::silence) {
            send_command(p, cmd_nak, " timeout");
            return std::nullopt;
        }
        if (is_command(f, cmd_enq)) {
            if (!p.syn_once || (p.lenient && clock_ns() - syn_at >= stall_ns)) {
                send_command(p, cmd_syn, " again");
                syn_at = clock_ns();
            }
            continue;
        }
        if (f.type != frame_type::data) {
            if (p.lenient) {
                continue;
            }
            fail("expected a data frame, got " + text_of(f));
        }
        return f;
    }
}

bool is_repeat(const peer& p, const frame& f) {
    return p.lenient && p.last && p.last->block == f.block && p.last->data == f.data;
}
