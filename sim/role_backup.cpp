// backup-send: the handheld side of backup; it sends as restore does.
#include "role_steps.h"

#include "log.h"

namespace {

std::vector<block> backup_header_plan(peer& p) {
    block bfh{1, 1, std::vector<uint8_t>(bfh_block, bfh_block + sizeof bfh_block), false};
    for (fault& f : p.faults) {
        if (f.kind == fault_kind::badheader && f.count > 0) {
            fault_use(f);
            bfh.data[static_cast<size_t>(f.block)] ^= 0xFF;
            log_line("fault: %s: BFH byte %ld flipped", f.text.c_str(), f.block);
        }
    }
    if (fault_any(p.faults, fault_kind::firstffff) != nullptr) {
        bfh.number = last_block;
        return {bfh};
    }
    block bfe{2, last_block, std::vector<uint8_t>(bfe_block, bfe_block + sizeof bfe_block), false};
    return {bfh, bfe};
}

std::vector<block> backup_data_plan(peer& p, const std::vector<uint8_t>& file) {
    std::vector<block> plan;
    uint16_t counter = 1;
    for (size_t i = 0; i <= backup_frames; ++i) {
        long k = static_cast<long>(i) + 3;
        if (take(p, fault_kind::empty, k)) {
            plan.push_back({0, counter, {}});
            counter = static_cast<uint16_t>(counter + 2);
        }
        if (i == backup_frames) {
            plan.push_back({k, last_block, {}});
            break;
        }
        size_t start = std::min(file.size(), i * max_data);
        size_t end = std::min(file.size(), start + max_data);
        plan.push_back({k, counter,
                        std::vector<uint8_t>(file.begin() + static_cast<long>(start),
                                             file.begin() + static_cast<long>(end))});
        counter = static_cast<uint16_t>(counter + 2);
    }
    return plan;
}

// The tool's verdict on the block whose frame carried `sent`: its announcement, then a one-byte
// data frame holding ACK and numbered one on (FFFF stays FFFF).
void take_verdict(peer& p, long k, uint16_t sent, bool faulty) {
    uint16_t want = sent == last_block ? last_block : static_cast<uint16_t>(sent + 1);
    for (;;) {
        if (p.announced) {
            p.announced = false;
        } else {
            frame f;
            if (wait_frame(p, f) == got::silence) {
                continue;  // the tool announces again after its own time-out
            }
            if (!is_command(f, cmd_enq)) {
                if (p.lenient) {
                    continue;
                }
                fail("expected the verdict's ENQ, got " + text_of(f));
            }
        }
        fault* m = faulty ? take(p, fault_kind::mute, k) : nullptr;
        if (m != nullptr) {
            log_line("fault: %s: ENQ left unanswered", m->text.c_str());
            continue;
        }
        if (answer_syn(p, faulty ? k : 0)) {
            break;
        }
    }
    for (;;) {
        std::optional<frame> got = await_data(p);
        if (!got) {
            continue;  // the tool sends its verdict again, or announces it again
        }
        const frame& f = *got;
        if (!frame_sum_ok(f) || f.length != 1 || f.data[0] != cmd_ack || f.block != want) {
            std::string error = "bad verdict frame " + text_of(f) + ", expected blk=" + hex4(want) +
                                " with the one byte ACK";
            if (!p.lenient) {
                fail(error);
            }
            log_line("note: %s", error.c_str());
            send_command(p, cmd_nak);
            continue;
        }
        fault* n = faulty ? take(p, fault_kind::verdict_nak, k) : nullptr;
        if (n == nullptr) {
            send_command(p, cmd_ack);
            send_burst(p, k);
            return;
        }
        send_command(p, cmd_nak, (" fault=" + n->text).c_str());
    }
}

// One block as restore sends it. Returns false when the tool answered a CAN fault with CAN,
// which ends the phase.
bool backup_exchange(peer& p, const block& b, bool faulty) {
    if (fault* c = faulty && b.k > 0 ? take(p, fault_kind::can, b.k) : nullptr) {
        send_command(p, cmd_can, (" fault=" + c->text).c_str());
        frame f = expect_frame(p);
        if (!is_command(f, cmd_can)) {
            fail("expected CAN in answer to CAN, got " + text_of(f));
        }
        return false;
    }
    bool first = true;
    int refusals = 0;
    sent_frame sent{b.number, false};
    for (;;) {
        send_command(p, cmd_enq);
        if (!await_syn(p)) {
            if (first) {
                continue;  // line noise: nothing has been sent yet
            }
            log_line("note: the tool announces its verdict, so it took the frame");
            p.announced = true;
            count_block(p, b);
            break;
        }
        bool spoil = faulty && first;
        first = false;
        if (offer_block(p, b, spoil, false, refusals, sent)) {
            break;
        }
    }
    take_verdict(p, b.k, sent.number, faulty && b.k > 0);
    return true;
}

// Returns false when the tool cancelled the phase.
bool backup_phase(peer& p, const std::vector<block>& plan) {
    for (const block& b : plan) {
        check_silence(p, b.k);
        if (!backup_exchange(p, b, true)) {
            return false;
        }
        if (b.k > 0 && take(p, fault_kind::dup, b.k)) {
            backup_exchange(p, b, false);
        }
    }
    return true;
}

}  // namespace

void backup_send(peer& p, const std::vector<uint8_t>& file) {
    std::vector<block> header = backup_header_plan(p);
    std::vector<block> data = backup_data_plan(p, file);
    if (!backup_phase(p, header)) {
        log_line("note: the tool cancelled the header phase");
    }
    if (!backup_phase(p, data)) {
        throw run_end{exit_ok, counts(p) + " ended by CAN from the tool"};
    }
}
