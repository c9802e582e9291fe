/*
 * Turns the text of a fault option into a record by looking its name up in one table, which gives
 * the kind, the shape of the argument and the roles it suits. fault_parse fills the record, and
 * faults_check then holds a parsed list against one role, using the role bits that parsing copied
 * in. fault_find picks the entry due at a block and fault_use spends it; the remaining count lives
 * in the list itself, so both must work on the same vector.
 */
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
constexpr unsigned light_send = role_light_send;
constexpr unsigned light_receive = role_light_receive;
constexpr unsigned option_send = role_option_send;
constexpr unsigned option_receive = role_option_receive;
constexpr unsigned backup_send = role_backup_send;
constexpr unsigned restore_receive = role_restore_receive;
constexpr unsigned relay = role_relay;

constexpr unsigned senders = light_send | option_send | backup_send;
constexpr unsigned answerers = option_receive | restore_receive;
constexpr unsigned area = role_area;
// Nine bits, role_light_send to role_area; a new role needs a wider mask.
constexpr unsigned all_roles = 0x1FF;

// One row of the table. low and high matter only to form_k_value, which checks both, and
// form_rate, which checks low alone; other rows leave them at 0.
struct fault_name {
    const char* name;
    fault_kind kind;
    arg_form form;
    unsigned roles;
    long low = 0;  // the range of V or N
    long high = 0;
};

// Names are matched whole, so the order of rows is free. nak and nakn share a kind and differ only
// in form: nak=3 acts once, while nakn=3:2 sets a count of 2.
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
    {"verdict-nak", fault_kind::verdict_nak, form_k_opt_n, backup_send},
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
    {"mangle", fault_kind::mangle, form_rate, all_roles & ~relay, 2, LONG_MAX},
    {"synonce", fault_kind::synonce, form_none, answerers | backup_send},
    {"swap", fault_kind::swap, form_k, senders | area},
};

// Reads a whole decimal (base 10) or hexadecimal (base 16) number from text.
bool read_number(const std::string& text, int base, long& out) {
    // strtol would accept a leading sign or space, so they are refused first; this also keeps
    // negative numbers out.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        return false;
    }
    // strtol sets errno on overflow but never clears it, so an old error would otherwise spoil a
    // good number.
    errno = 0;
    char* end = nullptr;
    out = std::strtol(text.c_str(), &end, base);
    // Parsing must reach the terminator: "12x" is refused, though strtol reads 12 from it.
    return errno == 0 && *end == '\0';
}

}  // namespace

bool fault_parse(const std::string& text, fault& out, std::string& error) {
    size_t eq = text.find('=');
    // Without an equals sign eq is npos, and substr then yields the whole text as the name.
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
    // Fields not named here take their defaults, so block is 0 and count is 1 until a form sets
    // them.
    out = fault{found->kind, text};
    out.roles = found->roles;
    // Set ahead as the message for every plain false below; some cases replace it with a closer
    // one. It stays set on success too, so error means something only after false.
    error = "bad fault '" + text + "'";
    if (found->form == form_none) {
        // "firstffff=" is refused as well: the sign alone counts as an argument.
        return eq == std::string::npos;
    }
    if (eq == std::string::npos) {
        return false;
    }
    size_t colon = arg.find(':');
    std::string first = arg.substr(0, colon);
    std::string second = colon == std::string::npos ? "" : arg.substr(colon + 1);
    // Tells "3" from "3:", which both leave second empty. The latter is then refused, as
    // read_number takes no empty text.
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
                // A lone K is enough for mute, which keeps the count of 1, but not for nakn.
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
            // Here block carries a plain number, an offset or a threshold, so 0 is allowed, unlike
            // the K of the other forms.
            if (has_second || !read_number(first, 10, out.block) || out.block < 0) {
                return false;
            }
            // Only badheader has an upper bound: its number indexes the 28 bytes of the BFH block.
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
            // garble=500 keeps this seed, and garble=500:7 replaces it. block stays 0 either way,
            // so such a fault belongs to no numbered block.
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

bool faults_check(const std::vector<fault>& faults, const char* role, unsigned bit,
                  std::string& error) {
    for (const fault& f : faults) {
        // bit is the single bit of the running role. The first fault that fails ends the check, so
        // error names just that one.
        if ((f.roles & bit) == 0) {
            error = "fault '" + f.text + "' does not apply to role " + std::string(role);
            return false;
        }
        // Blocks 1 and 2 are the header blocks in backup-send's order; for the other senders they
        // are ordinary blocks, hence the test of bit below.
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
        // Two faults of one kind on one block act in turn: the first is found until its count is
        // spent, then the second. The pointer leads into the vector, so it is lost if the vector
        // grows.
        if (f.kind == kind && f.block == k && f.count > 0) {
            return &f;
        }
    }
    return nullptr;
}

const fault* fault_any(const std::vector<fault>& faults, fault_kind kind) {
    for (const fault& f : faults) {
        // Neither block nor count is looked at, so a spent fault is still found here, unlike in
        // fault_find.
        if (f.kind == kind) {
            return &f;
        }
    }
    return nullptr;
}

void fault_use(fault& f) {
    // The count stops at 0, so a surplus call cannot take it below.
    if (f.count > 0) {
        --f.count;
    }
}
