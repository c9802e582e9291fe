// restore-receive: the handheld side of restore; it receives as backup does.
#include "role_steps.h"

#include <cstring>

#include "fault_frames.h"
#include "log.h"

namespace {

// Checks the number and contents that restore gives block k (1 and 2 the header blocks).
// Returns what is wrong, or an empty text.
std::string restore_block_error(const frame& f, long k) {
    if (k <= 2) {
        const uint8_t* want = k == 1 ? bfh_block : bfe_block;
        size_t size = k == 1 ? sizeof bfh_block : sizeof bfe_block;
        uint16_t number = k == 1 ? 1 : last_block;
        if (f.block != number || f.data.size() != size ||
            std::memcmp(f.data.data(), want, size) != 0) {
            return "illegal header: " + text_of(f) + " where the " + (k == 1 ? "BFH" : "BFE") +
                   " block " + hex4(number) + " belongs";
        }
        return "";
    }
    size_t i = static_cast<size_t>(k - 3);
    uint16_t number = i == backup_frames ? last_block : static_cast<uint16_t>(1 + 2 * i);
    if (f.block != number) {
        return "sequence error: block " + hex4(f.block) + ", expected " + hex4(number);
    }
    if (number == last_block && f.length != 0) {
        return "the end block FFFF carries data";
    }
    return "";
}

enum class verdict_taken { accepted, refused };

// Announces and sends the verdict on the block numbered `number`; faults may spoil it. A
// refusal leaves announced set: the tool's ENQ for the block again has come.
verdict_taken give_verdict(peer& p, long k, uint16_t number) {
    send_command(p, cmd_enq);
    // Under garble, a silence may mean that the tool missed the ACK: it gets it again.
    if (!await_syn(p, cmd_ack)) {
        log_line("note: the tool announces the block again");
        p.announced = true;
        return verdict_taken::refused;
    }
    std::vector<uint8_t> data = {cmd_ack};
    uint16_t vnum = number == last_block ? last_block : static_cast<uint16_t>(number + 1);
    bool bad = false;
    bool empty = false;
    std::string notes;
    if (fault* f = take(p, fault_kind::verdict, k)) {
        data[0] = f->byte;
        bad = true;
        notes = " fault=" + f->text;
    }
    uint16_t sum = frame_sum(data.data(), data.size());
    if (fault* f = take(p, fault_kind::verdict_badsum, k)) {
        sum = static_cast<uint16_t>(sum + 1);
        bad = true;
        notes += (notes.empty() ? " fault=" : ",") + f->text;
    }
    if (fault* f = take(p, fault_kind::verdict_empty, k)) {
        data.clear();
        sum = 0;
        empty = true;
        notes += (notes.empty() ? " fault=" : ",") + f->text;
    }
    if (fault* f = take(p, fault_kind::verdict_long, k)) {
        data = long_verdict_data(static_cast<size_t>(f->value));
        sum = frame_sum(data.data(), data.size());
        bad = true;
        notes += (notes.empty() ? " fault=" : ",") + f->text;
    }
    frame shown;
    shown.type = frame_type::data;
    shown.block = vnum;
    shown.length = static_cast<uint16_t>(data.size());
    shown.checksum = sum;
    std::vector<uint8_t> bytes = encode_data_raw(vnum, data.data(), data.size(), shown.length, sum);
    if (fault* f = take(p, fault_kind::verdict_kind, k)) {
        bytes[6] = wrong_kind;
        bad = true;
        notes += (notes.empty() ? " fault=" : ",") + f->text;
    }
    if (fault* f = take(p, fault_kind::verdict_fixed, k)) {
        bytes[7] = wrong_fixed;
        bad = true;
        notes += (notes.empty() ? " fault=" : ",") + f->text;
    }
    log_line("tx %s%s", frame_text(shown, false).c_str(), notes.c_str());
    send_bytes(p, bytes);
    send_burst(p, k);
    bool final = k > 2 && number == last_block;
    for (;;) {
        frame f;
        got g = next_frame(p, f, p.lenient ? 2'500'000'000 : -1);
        if (g == got::closed) {
            if (p.lenient && final && !bad) {
                log_line("note: the tool closed the line after the last verdict");
                return verdict_taken::accepted;
            }
            line_gone();
        }
        if (g == got::silence) {
            stall(p);
            log_line("tx %s resend", frame_text(shown, false).c_str());
            send_bytes(p, bytes, false);
            continue;
        }
        if (!accept_clean(p, f)) {
            continue;
        }
        if (is_command(f, cmd_syn)) {
            continue;  // a late answer to a resent ENQ
        }
        if (is_command(f, cmd_ack)) {
            if (bad) {
                fail("the tool took a refusing verdict as ACK");
            }
            if (empty) {
                log_line("note: the tool took the empty verdict as ACK");
            }
            return verdict_taken::accepted;
        }
        if (is_command(f, cmd_enq)) {
            p.announced = true;
            if (!bad && !empty) {
                if (!p.lenient) {
                    fail("the tool refused the verdict ACK and announced the block again");
                }
                if (!final) {
                    // Its ACK was lost, or it refused a garbled verdict: the frame that
                    // follows tells which.
                    return verdict_taken::accepted;
                }
            }
            log_line("note: the tool announces the block again");
            return verdict_taken::refused;
        }
        if (p.lenient) {
            continue;
        }
        fail("expected ACK for the verdict, got " + text_of(f));
    }
}

// Receives block k; returns its block number.
uint16_t restore_block(peer& p, long k) {
    int refusals = 0;
    std::optional<frame> refused;
    bool written = false;
    for (;;) {
        std::optional<frame> got = take_offer(p, k, refusals);
        if (!got) {
            continue;
        }
        frame f = *got;
        if (!written && is_repeat(p, f)) {
            // The tool refused the last block's verdict, garbled on the line.
            send_command(p, cmd_ack, " again");
            give_verdict(p, 0, f.block);
            continue;
        }
        check_same(refused, f);
        if (!accept_offer(p, k, f, restore_block_error(f, k), refused, refusals)) {
            continue;
        }
        if (!written) {
            if (k > 2) {
                write_data(p, f);
            } else {
                ++p.frames;
                p.stalls = 0;
            }
            written = true;
            p.last = f;
        }
        send_command(p, cmd_ack);
        if (give_verdict(p, k, f.block) == verdict_taken::accepted) {
            return f.block;
        }
        refused = f;
    }
}

}  // namespace

void restore_receive(peer& p, const std::vector<uint8_t>& /*input*/) {
    long k = 1;
    while (restore_block(p, k++) != last_block) {
    }
    k = 3;
    while (restore_block(p, k++) != last_block) {
    }
}
