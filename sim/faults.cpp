#include "faults.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

enum arg_form {
    form_none,     // firstffff
    form_k,        // name=K
    form_k_n,      // name=K:N, N required
    form_k_opt_n,  // name=K or name=K:N
    form_k_byte,   // name=K:BYTE, BYTE in hexadecimal
    form_byte,     // name=BYTE
    form_number,   // name=N, N from 0
    form_k_value,  // name=K:V, V from low to high
    form_rate,     // name=N[:SEED], N from low
};

// Role sets, as bits.
constexpr unsigned light_send = 1u << 0;
constexpr unsigned light_receive = 1u << 1;
constexpr unsigned option_send = 1u << 2;
constexpr unsigned option_receive = 1u << 3;
constexpr unsigned backup_send = 1u << 4;
constexpr unsigned restore_receive = 1u << 5;
constexpr unsigned silent = 1u << 6;
constexpr unsigned relay = 1u << 7;

constexpr unsigned senders = light_send | option_send | backup_send;
constexpr unsigned answerers = option_receive | restore_receive;
constexpr unsigned all_roles = 0xFF;

struct fault_name {
    const char* name;
    fault_kind kind;
    arg_form form;
    unsigned roles;
    long low = 0;  // the range of V or N
    long high = 0;
};

constexpr fault_name names[] = {
    {"badsum", fault_kind::badsum, form_k, senders},
    {"badnum", fault_kind::badnum, form_k, senders},
    {"longlen", fault_kind::longlen, form_k, senders},
    {"noise", fault_kind::noise, form_k, senders | answerers},
    {"stray", fault_kind::stray, form_k, senders | answerers},
    {"abort", fault_kind::abort, form_k, senders | answerers},
    {"abortbyte", fault_kind::abortbyte, form_byte, senders | answerers},
    {"silence", fault_kind::silence, form_k, senders | answerers},
    {"close", fault_kind::close, form_k, senders | answerers | light_receive},
    {"dup", fault_kind::dup, form_k, senders},
    {"firstffff", fault_kind::firstffff, form_none, senders},
    {"empty", fault_kind::empty, form_k, senders},
    {"corrupt", fault_kind::corrupt, form_k, senders},
    {"drop", fault_kind::drop, form_k, senders},
    {"nak", fault_kind::nak, form_k, answerers},
    {"nakn", fault_kind::nak, form_k_n, answerers},
    {"mute", fault_kind::mute, form_k_opt_n, answerers | backup_send},
    {"can", fault_kind::can, form_k, option_send | backup_send | answerers},
    {"verdict-nak", fault_kind::verdict_nak, form_k, backup_send},
    {"verdict", fault_kind::verdict, form_k_byte, restore_receive},
    {"verdict-badsum", fault_kind::verdict_badsum, form_k, restore_receive},
    {"verdict-empty", fault_kind::verdict_empty, form_k, restore_receive},
    {"badheader", fault_kind::badheader, form_number, backup_send},
    {"noecho-after", fault_kind::noecho_after, form_number, all_roles},
    {"straydata", fault_kind::straydata, form_k_value, answerers | backup_send, 0, 600},
    {"shortsyn", fault_kind::shortsyn, form_k, answerers | backup_send},
    {"late", fault_kind::late, form_k, answerers | backup_send},
    {"burst", fault_kind::burst, form_k_value, senders | answerers, 1, 64},
    {"verdict-kind", fault_kind::verdict_kind, form_k, restore_receive},
    {"verdict-fixed", fault_kind::verdict_fixed, form_k, restore_receive},
    {"verdict-long", fault_kind::verdict_long, form_k_value, restore_receive, 513, 600},
    {"garble", fault_kind::garble, form_rate, all_roles & ~relay, 2, LONG_MAX},
    {"synonce", fault_kind::synonce, form_none, answerers | backup_send},
};

unsigned role_bit(const std::string& role) {
    if (role == "light-send")
        return light_send;
    if (role == "light-receive")
        return light_receive;
    if (role == "option-send")
        return option_send;
    if (role == "option-receive")
        return option_receive;
    if (role == "backup-send")
        return backup_send;
    if (role == "restore-receive")
        return restore_receive;
    if (role == "silent")
        return silent;
    if (role == "relay")
        return relay;
    return 0;
}

// Reads a whole decimal (base 10) or hexadecimal (base 16) number from text.
bool read_number(const std::string& text, int base, long& out) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    out = std::strtol(text.c_str(), &end, base);
    return errno == 0 && *end == '\0';
}

}  // namespace

bool fault_parse(const std::string& text, fault& out, std::string& error) {
    size_t eq = text.find('=');
    std::string name = text.substr(0, eq);
    std::string arg = eq == std::string::npos ? "" : text.substr(eq + 1);
    const fault_name* found = nullptr;
    for (const fault_name& n : names) {
        if (name == n.name) {
            found = &n;
        }
    }
    if (found == nullptr) {
        error = "unknown fault '" + text + "'";
        return false;
    }
    out = fault{found->kind, text};
    out.roles = found->roles;
    error = "bad fault '" + text + "'";
    if (found->form == form_none) {
        return eq == std::string::npos;
    }
    if (eq == std::string::npos) {
        return false;
    }
    size_t colon = arg.find(':');
    std::string first = arg.substr(0, colon);
    std::string second = colon == std::string::npos ? "" : arg.substr(colon + 1);
    bool has_second = colon != std::string::npos;
    long value = 0;
    switch (found->form) {
        case form_none:
            return false;
        case form_k:
            return !has_second && read_number(first, 10, out.block) && out.block >= 1;
        case form_k_n:
        case form_k_opt_n:
            if (!read_number(first, 10, out.block) || out.block < 1) {
                return false;
            }
            if (!has_second) {
                return found->form == form_k_opt_n;
            }
            return read_number(second, 10, out.count) && out.count >= 1;
        case form_k_byte:
            if (!has_second || !read_number(first, 10, out.block) || out.block < 1 ||
                !read_number(second, 16, value) || value < 0 || value > 0xFF) {
                return false;
            }
            out.byte = static_cast<uint8_t>(value);
            if (out.byte == 6) {
                error = "fault '" + text + "': the verdict byte must differ from ACK (06)";
                return false;
            }
            return true;
        case form_byte:
            if (has_second || !read_number(first, 16, value) || (value != 0xFA && value != 0xFE)) {
                error = "fault '" + text + "': the abort byte is FA or FE";
                return false;
            }
            out.byte = static_cast<uint8_t>(value);
            return true;
        case form_number:
            if (has_second || !read_number(first, 10, out.block) || out.block < 0) {
                return false;
            }
            if (out.kind == fault_kind::badheader && out.block > 27) {
                error = "fault '" + text + "': the BFH block has offsets 0 to 27";
                return false;
            }
            return true;
        case form_k_value:
            if (!has_second || !read_number(first, 10, out.block) || out.block < 1 ||
                !read_number(second, 10, out.value) || out.value < found->low ||
                out.value > found->high) {
                error = "fault '" + text + "': K from 1 and a value from " +
                        std::to_string(found->low) + " to " + std::to_string(found->high);
                return false;
            }
            return true;
        case form_rate: {
            long seed = 1;
            if (!read_number(first, 10, out.value) || out.value < found->low ||
                (has_second && (!read_number(second, 10, seed) || seed < 0))) {
                error = "fault '" + text + "': a rate N from 2 and a seed from 0";
                return false;
            }
            out.seed = static_cast<uint64_t>(seed);
            return true;
        }
    }
    return false;
}

bool faults_check(const std::vector<fault>& faults, const std::string& role, std::string& error) {
    unsigned bit = role_bit(role);
    for (const fault& f : faults) {
        if ((f.roles & bit) == 0) {
            error = "fault '" + f.text + "' does not apply to role " + role;
            return false;
        }
        bool header_block = f.block == 1 || f.block == 2;
        if (f.kind == fault_kind::empty && bit == backup_send && header_block) {
            error = "fault '" + f.text +
                    "': backup-send inserts empty blocks in the data phase "
                    "only (K from 3)";
            return false;
        }
    }
    return true;
}

fault* fault_find(std::vector<fault>& faults, fault_kind kind, long k) {
    for (fault& f : faults) {
        if (f.kind == kind && f.block == k && f.count > 0) {
            return &f;
        }
    }
    return nullptr;
}

const fault* fault_any(const std::vector<fault>& faults, fault_kind kind) {
    for (const fault& f : faults) {
        if (f.kind == kind) {
            return &f;
        }
    }
    return nullptr;
}

void fault_use(fault& f) {
    if (f.count > 0) {
        --f.count;
    }
}

const char* faults_help() {
    return R"(Faults (--fault FAULT, repeatable). K is the 1-based index of a block in the role's
order; for backup-send and restore-receive 1 is the BFH block, 2 the BFE block, 3 the first
block of the data phase (number 0001), 770 the last numbered one (05FF), 771 the end block.
Each fault acts once, on the first sending or answering of its block.
 Data frames the handheld sends (light-send, option-send, backup-send):
  badsum=K        block K carries a wrong checksum (the sum plus one)
  badnum=K        block K carries a wrong block number (the right one plus one)
  longlen=K       block K has the length field 600 and 600 data bytes (a correct checksum)
  corrupt=K       one data byte of block K flipped, the original checksum kept
  drop=K          one data byte of block K left out, the length field unchanged
  dup=K           block K is sent twice (with its whole exchange)
  empty=K         an empty frame, numbered in sequence, goes before block K (backup-send: K>=3)
  firstffff       the first block carries FFFF and is the last one sent (backup-send: the
                  BFH block carries FFFF and ends the header phase; the data phase follows)
 Data frames and the handheld's answers (also option-receive, restore-receive, where they act
 on the handheld's answer to block K's announcement):
  noise=K         a few non-zero bytes and broken preambles go before block K (or its SYN)
  stray=K         a stray ACK command frame goes before block K; in option-receive and
                  restore-receive it replaces the first SYN of block K
  abort=K         a preamble and the abort byte go instead of block K (or its SYN); the role ends
  abortbyte=FE    the abort byte to use: FA (default) or FE
  silence=K       nothing more is sent from block K on; the line stays open and echoing
                  until the tool closes it (status 4) or the time-out (status 3)
  close=K         half of block K is sent, then the line is closed and the sim exits
                  (option-receive, restore-receive: instead of answering data frame K;
                  light-receive: once data frame K has come)
 Answers the handheld gives:
  nak=K           data frame K is answered NAK once (option-receive, restore-receive)
  nakn=K:N        data frame K is answered NAK N times
  mute=K[:N]      the first (N) ENQ of block K go unanswered (option-receive, restore-receive;
                  backup-send: the tool's verdict announcement)
  can=K           a CAN frame instead of block K's first ENQ (option-send, backup-send) or
                  instead of its first SYN (option-receive, restore-receive)
  verdict-nak=K   backup-send: the tool's verdict frame for block K is answered NAK once
  verdict=K:BYTE  restore-receive: block K's first verdict byte is BYTE (hex) instead of ACK
  verdict-badsum=K  restore-receive: block K's first verdict frame has a bad checksum
  verdict-empty=K restore-receive: block K's first verdict frame has no data bytes
  badheader=OFF   backup-send: byte OFF (0 to 27) of the BFH block is flipped
  straydata=K:LEN a data frame with LEN data bytes (0 to 600) replaces the first SYN that
                  answers block K's announcement (option-receive, restore-receive;
                  backup-send: the answer to the tool's verdict ENQ of block K); the role
                  then goes on as usual
  shortsyn=K      that SYN is cut short after its kind byte (the preamble and 82 only),
                  then a whole SYN follows
  late=K          that SYN is held back until the tool sends its ENQ again (after its
                  receive time-out), so that it crosses the resend on the line
  burst=K:N       N noise bytes (1 to 64, none forming a preamble) right after the
                  handheld's last frame of block K (option-receive: its ACK;
                  restore-receive: its verdict frame; backup-send: its ACK of the verdict;
                  light-send, option-send: the data frame), before the tool's next command
  verdict-kind=K  restore-receive: block K's first verdict frame has the kind byte 80
  verdict-fixed=K restore-receive: block K's first verdict frame has 11 at offset 7
  verdict-long=K:LEN  restore-receive: block K's first verdict frame has the length field
                  LEN (513 to 600) and that many data bytes, ACK first, a correct checksum
  synonce         an answering role (option-receive, restore-receive; backup-send for the
                  verdict) answers the first ENQ of an announcement with SYN and passes
                  over repeated ones while it waits for the data frame, as optionsave does.
                  Without it every ENQ is answered with SYN, repeated ones included
 Any role:
  noecho-after=N  the link stops echoing after N bytes from the PC
  garble=N[:SEED] every byte that crosses the line, either way (the tool's bytes as the sim
                  takes them, their echoes, the handheld's bytes), is replaced by another
                  value with probability 1/N (N >= 2), drawn from generators seeded with
                  SEED (default 1), one for each way; each change is logged, and a count
                  before the result. The roles then judge the run by the data (the file
                  written, the frames accepted), not by line noise, and recover where they
                  wait for the tool: after 2.5 s of silence a receiving role answers NAK
                  to a data frame that has not come (or repeats its last answer), a sending
                  role announces again (and sends its data frame after three unanswered
                  ENQs), restore-receive sends its verdict again; 8 such silences in a row
                  end the run (status 1). A block that comes again after its ACK is
                  acknowledged again, not written twice (not for relay)
A fault that does not apply to the role is refused (exit status 2).
)";
}
