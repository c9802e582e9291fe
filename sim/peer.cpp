#include "peer.h"

#include <cstdio>

#include "log.h"

namespace {

constexpr int max_refusals = 8;  // refusals of one block, caused by the tool, before giving up
constexpr int max_noisy_refusals = 64;  // the same under garble, where the line causes them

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
