// Faults that the simulated handheld injects on purpose, named on its command line with
// --fault FAULT. A fault is tied to block K, the 1-based index of a block in the role's own order
// (for backup-send and restore-receive: 1 the BFH block, 2 the BFE block, 3 the first block of
// the data phase, ...). Each fault acts once, on the first sending or answering of its block,
// unless its count says more (nakn=K:N, mute=K:N). garble and synonce act on the whole run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class fault_kind {
    badsum,
    badnum,
    longlen,
    noise,
    stray,
    abort,
    silence,
    close,
    dup,
    firstffff,
    empty,
    corrupt,
    drop,
    nak,
    mute,
    can,
    verdict_nak,
    verdict,
    verdict_badsum,
    verdict_empty,
    badheader,
    noecho_after,
    abortbyte,
    straydata,
    shortsyn,
    late,
    burst,
    verdict_kind,
    verdict_fixed,
    verdict_long,
    garble,
    mangle,
    synonce,
    swap,
};

struct fault {
    fault_kind kind;
    std::string text;    // as given on the command line, for the log
    long block = 0;      // K; the byte offset for badheader; N for noecho-after
    long count = 1;      // how many times it acts (nakn, mute)
    uint8_t byte = 0;    // verdict byte, abort byte
    long value = 0;      // LEN (straydata, verdict-long), N (burst, garble)
    uint64_t seed = 1;   // garble
    unsigned roles = 0;  // the roles it applies to, as bits
};

// Parses one FAULT. Returns false with a message in error when it is not a known fault or its
// numbers are out of range.
bool fault_parse(const std::string& text, fault& out, std::string& error);

// The roles, each a bit in the sets of roles that a fault applies to.
enum role_bit : unsigned {
    role_light_send = 1u << 0,
    role_light_receive = 1u << 1,
    role_option_send = 1u << 2,
    role_option_receive = 1u << 3,
    role_backup_send = 1u << 4,
    role_restore_receive = 1u << 5,
    role_silent = 1u << 6,
    role_relay = 1u << 7,
    role_area = 1u << 8,
};

// Checks that every fault makes sense for the role (its name and its bit). Returns false with
// a message in error otherwise.
bool faults_check(const std::vector<fault>& faults, const char* role, unsigned bit,
                  std::string& error);

// The fault of that kind for block k, or nullptr. Faults whose count has run out are not found.
fault* fault_find(std::vector<fault>& faults, fault_kind kind, long k);

// The first fault of that kind whatever its block, or nullptr.
const fault* fault_any(const std::vector<fault>& faults, fault_kind kind);

// Spends one use of the fault.
void fault_use(fault& f);
