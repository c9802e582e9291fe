#include "peer.h"

#include <cstdio>

#include "fault_frames.h"
#include "log.h"

namespace {

constexpr int64_t no_limit = INT64_MAX;
constexpr int64_t enq_resend_ns = 2'500'000'000;    // silence after which an ENQ is sent again
constexpr int64_t hang_up_linger_ns = 200'000'000;  // lets the tool take a half frame first
constexpr int max_refusals = 8;  // refusals of one block, caused by the tool, before giving up
constexpr int max_noisy_refusals = 64;       // the same under garble, where the line causes them
constexpr int64_t stall_ns = enq_resend_ns;  // garble: silence after which a role recovers
// garble: silences before a block goes through, then the run is given up. A block may take many
// copies on a noisy line (a tool asks for a second one), and a copy cut short costs a silence.
constexpr int max_stalls = 20;
constexpr int syn_tries = 3;                     // garble: unanswered ENQs before the data goes
constexpr int64_t late_limit_ns = 4 * stall_ns;  // fault late: the longest wait for a resend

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

// A fault of the tool that the exchange gets past; under garble line noise, only logged.
void note_problem(peer& p, const std::string& text) {
    if (p.lenient) {
        log_line("note: %s", text.c_str());
    } else {
        problem(p, text);
    }
}

void made_progress(peer& p) {
    p.stalls = 0;
}

// Non-zero bytes and broken preambles ending in a run of zeros that the next frame's preamble
// continues.
std::vector<uint8_t> noise_bytes(long k) {
    uint32_t seed = static_cast<uint32_t>(k) * 2654435761u + 12345u;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        uint8_t b = static_cast<uint8_t>(seed >> 16);
        return b == 0x00 || b == 0x96 ? uint8_t{0x5A} : b;
    };
    // Braced initialisers run left to right, so the bytes come in this order.
    const uint8_t out[] = {next(), next(), next(), next(), 0x00, 0x00,
                           0x96,   next(), 0x00,   0x00,   0x00, 0x00};
    return std::vector<uint8_t>(out, out + sizeof out);
}

[[noreturn]] void send_abort(peer& p, const fault& f) {
    std::vector<uint8_t> bytes = encode_preamble();
    bytes.push_back(p.abort_byte);
    log_line("tx ABORT %02X fault=%s", p.abort_byte, f.text.c_str());
    send_bytes(p, bytes);
    drain(p);
    end_by_fault(p, f);
}

void send_noise(peer& p, const fault& f, long k) {
    std::vector<uint8_t> bytes = noise_bytes(k);
    log_line("tx NOISE n=%zu fault=%s", bytes.size(), f.text.c_str());
    send_bytes(p, bytes);
}

// The silence fault: nothing more is sent; the line stays open, echoing, until the tool closes
// it or the time-out ends the run.
[[noreturn]] void go_silent(peer& p, const fault& f) {
    log_line("fault: %s: the handheld sends nothing more", f.text.c_str());
    for (;;) {
        frame ignored;
        if (next_frame(p, ignored, -1) == got::closed) {
            throw run_end{exit_closed, "line closed (silent since fault " + f.text + ")"};
        }
    }
}

// The close fault: the first half of the frame, a moment for the tool to take it, hang-up.
[[noreturn]] void send_half_and_close(peer& p, const fault& f, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> half(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2));
    log_line("tx HALF n=%zu of %zu fault=%s", half.size(), bytes.size(), f.text.c_str());
    send_bytes(p, half);
    drain(p);
    line_idle(p.ln, clock_ns() + hang_up_linger_ns);
    line_hang_up(p.ln);
    end_by_fault(p, f);
}

uint16_t wrong_number(uint16_t number) {
    if (number == last_block) {
        return 0xFFFE;
    }
    uint16_t wrong = static_cast<uint16_t>(number + 1);
    return wrong == last_block ? 0 : wrong;
}

}  // namespace

std::string counts(const peer& p) {
    return "ok frames=" + std::to_string(p.frames) + " bytes=" + std::to_string(p.bytes);
}

std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
    return text;
}

[[noreturn]] void fail(const std::string& text) {
    throw run_end{exit_protocol, "error: " + text};
}

[[noreturn]] void line_gone() {
    throw run_end{exit_closed, "line closed"};
}

[[noreturn]] void end_by_fault(const peer& p, const fault& f) {
    throw run_end{exit_ok, counts(p) + " ended by fault " + f.text};
}

void problem(peer& p, const std::string& text) {
    log_line("problem: %s", text.c_str());
    p.problems.push_back(text);
}

// Takes one use of the fault of that kind for block k, if there is one.
fault* take(peer& p, fault_kind kind, long k) {
    fault* f = fault_find(p.faults, kind, k);
    if (f != nullptr) {
        fault_use(*f);
    }
    return f;
}

bool is_command(const frame& f, uint8_t code) {
    return f.type == frame_type::command && f.code == code;
}

std::string text_of(const frame& f) {
    return frame_text(f, true);
}

void send_bytes(peer& p, const std::vector<uint8_t>& bytes, bool activity) {
    if (!line_send(p.ln, bytes, activity)) {
        line_gone();
    }
}

void drain(peer& p) {
    if (!line_drain(p.ln)) {
        line_gone();
    }
}

void send_command(peer& p, uint8_t code, const char* note, bool activity) {
    if (code == cmd_ack || code == cmd_nak) {
        p.last_answer = code;
    }
    frame f;
    f.type = frame_type::command;
    f.code = code;
    log_line("tx %s%s", frame_text(f, false).c_str(), note);
    send_bytes(p, encode_command(code), activity);
}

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

void send_burst(peer& p, long k) {
    if (fault* f = take(p, fault_kind::burst, k)) {
        log_line("tx NOISE n=%ld fault=%s", f->value, f->text.c_str());
        send_bytes(p, burst_bytes(k, static_cast<size_t>(f->value)));
    }
}

bool is_repeat(const peer& p, const frame& f) {
    return p.lenient && p.last && p.last->block == f.block && p.last->data == f.data;
}

void check_silence(peer& p, long k) {
    if (fault* f = take(p, fault_kind::silence, k)) {
        go_silent(p, *f);
    }
}

// Sends block b as a data frame. When faulty, the faults for its index act on it (those that
// end the run end it here).
sent_frame send_block(peer& p, const block& b, bool faulty) {
    faulty = faulty && b.k > 0;
    std::vector<uint8_t> data = b.data;
    uint16_t number = b.number;
    uint16_t length = static_cast<uint16_t>(data.size());
    uint16_t sum = frame_sum(data.data(), data.size());
    std::string notes;
    bool altered = false;
    auto note = [&notes](const fault& f) { notes += (notes.empty() ? " fault=" : ",") + f.text; };
    if (faulty) {
        if (fault* f = take(p, fault_kind::abort, b.k)) {
            send_abort(p, *f);
        }
        if (fault* f = take(p, fault_kind::noise, b.k)) {
            send_noise(p, *f, b.k);
            altered = true;
        }
        if (fault* f = take(p, fault_kind::stray, b.k)) {
            send_command(p, cmd_ack, (" fault=" + f->text).c_str());
            altered = true;
        }
        if (fault* f = take(p, fault_kind::badnum, b.k)) {
            number = wrong_number(number);
            note(*f);
        }
        if (fault* f = take(p, fault_kind::longlen, b.k)) {
            for (size_t i = data.size(); i < 600; ++i) {
                data.push_back(static_cast<uint8_t>(i));
            }
            length = 600;
            sum = frame_sum(data.data(), data.size());
            note(*f);
        }
        if (fault* f = take(p, fault_kind::corrupt, b.k)) {
            if (data.empty()) {
                log_line("fault: %s not applied: the block has no data", f->text.c_str());
            } else {
                data[data.size() / 2] ^= 0xFF;
                note(*f);
            }
        }
        if (fault* f = take(p, fault_kind::drop, b.k)) {
            if (data.empty()) {
                log_line("fault: %s not applied: the block has no data", f->text.c_str());
            } else {
                data.erase(data.begin() + static_cast<long>(data.size() / 2));
                note(*f);
            }
        }
        if (fault* f = take(p, fault_kind::badsum, b.k)) {
            sum = static_cast<uint16_t>(sum + 1);
            note(*f);
        }
    }
    std::vector<uint8_t> bytes = encode_data_raw(number, data.data(), data.size(), length, sum);
    if (faulty) {
        if (fault* f = take(p, fault_kind::close, b.k)) {
            send_half_and_close(p, *f, bytes);
        }
    }
    frame shown;
    shown.type = frame_type::data;
    shown.block = number;
    shown.length = length;
    shown.checksum = sum;
    log_line("tx %s%s", frame_text(shown, false).c_str(), notes.c_str());
    send_bytes(p, bytes);
    return {number, altered || !notes.empty()};
}

// Counts a block that went through (sent, or acknowledged where the exchange has answers).
void count_block(peer& p, const block& b) {
    made_progress(p);
    ++p.frames;
    if (b.from_file) {
        p.bytes += static_cast<long long>(b.data.size());
    }
}

// The refused copy of a block and its re-sending must be the same frame.
void check_same(const std::optional<frame>& refused, const frame& f) {
    if (refused && (refused->block != f.block || refused->data != f.data)) {
        fail("block " + hex4(f.block) + " sent again with other contents than block " +
             hex4(refused->block));
    }
}

void write_data(peer& p, const frame& f) {
    if (!f.data.empty() && std::fwrite(f.data.data(), 1, f.data.size(), p.out) != f.data.size()) {
        fail("cannot write " + p.out_path);
    }
    made_progress(p);
    ++p.frames;
    p.bytes += f.length;
}

// Answers the announcement of block k: SYN, unless a fault takes its place. Returns false when
// no SYN went out (the tool is to announce again).
bool answer_announcement(peer& p, long k) {
    check_silence(p, k);
    if (fault* f = take(p, fault_kind::abort, k)) {
        send_abort(p, *f);
    }
    if (fault* f = take(p, fault_kind::can, k)) {
        send_command(p, cmd_can, (" fault=" + f->text).c_str());
        return false;
    }
    if (fault* f = take(p, fault_kind::stray, k)) {
        send_command(p, cmd_ack, (" fault=" + f->text).c_str());
        return false;
    }
    if (fault* f = take(p, fault_kind::noise, k)) {
        send_noise(p, *f, k);
    }
    return answer_syn(p, k);
}

bool answer_syn(peer& p, long k) {
    if (fault* f = take(p, fault_kind::straydata, k)) {
        size_t n = static_cast<size_t>(f->value);
        frame shown;
        shown.type = frame_type::data;
        shown.block = static_cast<uint16_t>(k);
        shown.length = static_cast<uint16_t>(n);
        shown.checksum = frame_sum(filler_bytes(n).data(), n);
        log_line("tx %s fault=%s", frame_text(shown, false).c_str(), f->text.c_str());
        send_bytes(p, stray_data_frame(shown.block, n));
        return false;
    }
    std::string note;
    if (fault* f = take(p, fault_kind::shortsyn, k)) {
        log_line("tx HALF n=7 of 8 fault=%s", f->text.c_str());
        send_bytes(p, short_command());
    }
    if (fault* f = take(p, fault_kind::late, k)) {
        log_line("fault: %s: SYN held back until the tool sends again", f->text.c_str());
        int b = line_take_byte(p.ln, clock_ns() + late_limit_ns);
        if (b == line_closed) {
            line_gone();
        }
        p.pushed = b;  // the first byte of the resend, for the decoder
        note = " fault=" + f->text;
    }
    send_command(p, cmd_syn, note.c_str());
    return true;
}

// A data frame with a checksum that fails: answered NAK, as the receiving tools do.
void refuse_bad_sum(peer& p, const frame& f, int& refusals) {
    note_problem(p, "data frame " + hex4(f.block) + " fails its checksum");
    send_command(p, cmd_nak);
    if (++refusals >= (p.lenient ? max_noisy_refusals : max_refusals)) {
        fail("block " + hex4(f.block) + " refused " + std::to_string(refusals) + " times");
    }
}

// A NAK for a frame that no fault spoiled is the tool's fault; the block goes again all the same.
void refused_correct_frame(peer& p, const block& b, int& refusals) {
    note_problem(p, "NAK for the correct block " + hex4(b.number));
    if (++refusals >= (p.lenient ? max_noisy_refusals : max_refusals)) {
        fail("block " + hex4(b.number) + " refused " + std::to_string(refusals) + " times");
    }
}
