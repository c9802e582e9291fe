// The steps of an exchange that several roles take.
#include "role_steps.h"

#include <algorithm>

#include "log.h"

std::vector<block> stream_plan(peer& p, const std::vector<uint8_t>& file) {
    std::vector<block> plan;
    size_t chunks = file.size() / max_data + 1;
    bool first_last = fault_any(p.faults, fault_kind::firstffff) != nullptr;
    uint16_t counter = 1;
    for (size_t i = 0; i < chunks; ++i) {
        long k = static_cast<long>(i) + 1;
        if (take(p, fault_kind::empty, k)) {
            plan.push_back({0, counter++, {}});
        }
        size_t start = i * max_data;
        size_t end = std::min(file.size(), start + max_data);
        block b{k, last_block,
                std::vector<uint8_t>(file.begin() + static_cast<long>(start),
                                     file.begin() + static_cast<long>(end))};
        if (first_last) {
            plan.push_back(b);
            break;
        }
        if (i + 1 < chunks) {
            b.number = counter++;
        }
        plan.push_back(b);
    }
    return plan;
}

std::optional<frame> take_offer(peer& p, long k, int& refusals) {
    await_enq(p, k);
    if (!answer_announcement(p, k)) {
        return std::nullopt;
    }
    std::optional<frame> got = await_data(p);
    if (got && !frame_sum_ok(*got)) {
        refuse_bad_sum(p, *got, refusals);
        return std::nullopt;
    }
    return got;
}

bool accept_offer(peer& p, long k, const frame& f, const std::string& error,
                  std::optional<frame>& refused, int& refusals) {
    if (!error.empty()) {
        if (!p.lenient) {
            fail(error);
        }
        refuse_bad_sum(p, f, refusals);
        return false;
    }
    if (fault* c = take(p, fault_kind::close, k)) {
        line_hang_up(p.ln);
        end_by_fault(p, *c);
    }
    if (fault* n = take(p, fault_kind::nak, k)) {
        send_command(p, cmd_nak, (" fault=" + n->text).c_str());
        refused = f;
        return false;
    }
    return true;
}

bool offer_block(peer& p, const block& b, bool spoil, bool burst, int& refusals, sent_frame& sent) {
    constexpr long blocks_checked_after_spoilt = 64;
    sent = send_block(p, b, spoil);
    if (sent.altered) {
        p.spoilt_k = b.k;
    }
    if (burst) {
        send_burst(p, b.k);
    }
    if (await_ack(p)) {
        count_block(p, b);
        return true;
    }
    if (!sent.altered) {
        bool checked = (p.second_copies || (p.spoilt_k >= 0 && b.k >= p.spoilt_k &&
                                            b.k - p.spoilt_k < blocks_checked_after_spoilt)) &&
                       p.copy_asked_k != b.k;
        if (checked) {
            log_line("note: the tool asks for a second copy of block %s", hex4(b.number).c_str());
            p.copy_asked_k = b.k;
        } else {
            refused_correct_frame(p, b, refusals);
        }
    }
    return false;
}
