#include "roles.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "fault_frames.h"
#include "log.h"
#include "peer.h"

namespace {

constexpr size_t backup_frames = 768;  // numbered frames of the data phase
constexpr size_t backup_area = backup_frames * max_data;
constexpr size_t stream_max_blocks = 0xFFFE;  // numbered blocks before the last, FFFF

constexpr uint8_t bfh_block[28] = {0x42, 0x46, 0x48, 0x61, 0x6C, 0x6C, 0x64, 0x61, 0x74, 0x61,
                                   0x20, 0x20, 0x62, 0x69, 0x6E, 0x20, 0x20, 0x00, 0x00, 0x00,
                                   0x00, 0x00, 0x08, 0x20, 0x20, 0x20, 0x20, 0x20};
constexpr uint8_t bfe_block[16] = {0x42, 0x46, 0x45, 0x61, 0x6C, 0x6C, 0x64, 0x61,
                                   0x74, 0x61, 0x20, 0x20, 0x62, 0x69, 0x6E, 0x00};

// The blocks of a light or option transfer: 512 bytes each, numbered 1, 2, ..., the last FFFF
// (an empty one when the size is a multiple of 512).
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

// ---- the receiving roles that answer: option-receive and restore-receive.

// The data frame offered for block k: its announcement answered, the frame taken, and refused
// (NAK) when it fails its checksum; nullopt when none came through (the tool is to announce
// again).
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

// Judges an offered frame: what is wrong with it (error) fails the run, or under garble has it
// refused; then the faults close and nak act on block k. True when the frame is to be accepted.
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

// ---- the sending roles that are answered: option-send and backup-send.

// Sends block b as a data frame (spoilt by its faults when spoil; a burst after it when burst)
// and waits for the answer: true for ACK, when the block is counted. A NAK for a frame that no
// fault spoilt is the tool's fault.
//
// After a frame it refused, the tool takes each of the next blocks only when two copies agree
// (its checksum cannot see every change): one NAK for a correct frame of such a block is its due.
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
        bool checked = p.spoilt_k >= 0 && b.k >= p.spoilt_k &&
                       b.k - p.spoilt_k < blocks_checked_after_spoilt && p.copy_asked_k != b.k;
        if (checked) {
            log_line("note: the tool asks for a second copy of block %s", hex4(b.number).c_str());
            p.copy_asked_k = b.k;
        } else {
            refused_correct_frame(p, b, refusals);
        }
    }
    return false;
}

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

// ---- option-send: the handheld side of optionsave.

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

void option_send(peer& p, const std::vector<uint8_t>& file) {
    for (const block& b : stream_plan(p, file)) {
        check_silence(p, b.k);
        option_exchange(p, b, true);
        if (b.k > 0 && take(p, fault_kind::dup, b.k)) {
            option_exchange(p, b, false);
        }
    }
}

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

// ---- backup-send: the handheld side of backup; it sends as restore does.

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

// ---- restore-receive: the handheld side of restore; it receives as backup does.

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

void restore_receive(peer& p, const std::vector<uint8_t>& /*input*/) {
    long k = 1;
    while (restore_block(p, k++) != last_block) {
    }
    k = 3;
    while (restore_block(p, k++) != last_block) {
    }
}

// ---- silent: echoes, logs, never sends.

void silent(peer& p, const std::vector<uint8_t>& /*input*/) {
    for (;;) {
        frame f;
        if (next_frame(p, f, -1) == got::closed) {
            return;
        }
        if (f.type == frame_type::data) {
            ++p.frames;
            p.bytes += f.length;
        }
    }
}

void report_unused_faults(const std::vector<fault>& faults, const std::vector<fault>& given) {
    for (size_t i = 0; i < faults.size(); ++i) {
        const fault& f = faults[i];
        bool spent_once = f.kind == fault_kind::firstffff || f.kind == fault_kind::abortbyte ||
                          f.kind == fault_kind::noecho_after || f.kind == fault_kind::garble ||
                          f.kind == fault_kind::mangle || f.kind == fault_kind::synonce;
        if (!spent_once && f.count == given[i].count) {
            log_line("fault: %s never acted", f.text.c_str());
        } else if (!spent_once && f.count > 0) {
            log_line("fault: %s acted %ld of %ld times", f.text.c_str(), given[i].count - f.count,
                     given[i].count);
        }
    }
}

// The roles. The receivers take no input; the relay is no role that plays on the peer: main
// runs it on the line itself.
constexpr size_t stream_most = stream_max_blocks * max_data + max_data - 1;
constexpr role roles[] = {
    {"light-send", role_light_send, true, true, stream_most, false, light_send},
    {"light-receive", role_light_receive, true, false, 0, false, light_receive},
    {"option-send", role_option_send, true, true, stream_most, false, option_send},
    {"option-receive", role_option_receive, true, false, 0, false, option_receive},
    {"backup-send", role_backup_send, true, true, backup_area, true, backup_send},
    {"restore-receive", role_restore_receive, true, false, 0, false, restore_receive},
    {"silent", role_silent, false, false, 0, false, silent},
    {"relay", role_relay, false, false, 0, false, nullptr},
};

}  // namespace

const role* role_find(const std::string& name) {
    for (const role& r : roles) {
        if (name == r.name) {
            return &r;
        }
    }
    return nullptr;
}

run_end role_run(line& ln, const role_job& job) {
    std::vector<fault> faults = job.faults;
    peer p(ln, faults);
    if (const fault* a = fault_any(faults, fault_kind::abortbyte)) {
        p.abort_byte = a->byte;
    }
    p.lenient = fault_any(faults, fault_kind::garble) != nullptr ||
                fault_any(faults, fault_kind::mangle) != nullptr;
    p.syn_once = fault_any(faults, fault_kind::synonce) != nullptr;
    run_end result{exit_ok, ""};
    try {
        line_wait_ready(ln);
        if (job.r->takes_file && !job.r->sends) {
            p.out_path = job.file;
            p.out = std::fopen(job.file.c_str(), "wb");
            if (p.out == nullptr) {
                throw run_end{exit_usage, "error: cannot create " + job.file};
            }
        }
        job.r->run(p, job.input);
        result.text = counts(p);
    } catch (const run_end& end) {
        result = end;
    }
    if (p.out != nullptr && std::fclose(p.out) != 0 && result.status == exit_ok) {
        result = {exit_protocol, "error: cannot write " + p.out_path};
    }
    if (result.status == exit_ok && !p.problems.empty()) {
        result = {exit_protocol,
                  "error: " + p.problems.front() +
                      (p.problems.size() > 1
                           ? " (and " + std::to_string(p.problems.size() - 1) + " more problems)"
                           : "")};
    }
    report_unused_faults(faults, job.faults);
    return result;
}
