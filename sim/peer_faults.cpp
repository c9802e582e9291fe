#include "peer.h"

#include "fault_frames.h"
#include "log.h"

namespace {

constexpr int64_t hang_up_linger_ns = 200'000'000;  // lets the tool take a half frame first
constexpr int64_t late_limit_ns = 4 * stall_ns;     // fault late: the longest wait for a resend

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

void send_burst(peer& p, long k) {
    if (fault* f = take(p, fault_kind::burst, k)) {
        log_line("tx NOISE n=%ld fault=%s", f->value, f->text.c_str());
        send_bytes(p, burst_bytes(k, static_cast<size_t>(f->value)));
    }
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
        if (fault* f = take(p, fault_kind::swap, b.k)) {
            if (swap_unlike_bytes(data)) {
                note(*f);
            } else {
                log_line("fault: %s not applied: no two bytes of the block differ",
                         f->text.c_str());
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
