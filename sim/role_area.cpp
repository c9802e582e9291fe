// ---- area: a handheld whose data area is FILE. A restore overwrites the area as
// restore-receive takes one; a backup sends it as backup-send does; a restore whose tool stays on
// the line is followed by a backup of what it restored, as a user who starts one at once
// (restore --verify). Which tool it is shows at the start: restore announces its first block at
// once, backup waits for the handheld. Any block may be refused once on a clean line: a
// comparison asks for a second copy of a block that differs from its file.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "fault_frames.h"
#include "log.h"
#include "role_steps.h"

namespace {

// A restore's first ENQ follows the line's configuration within milliseconds; a backup's tool
// says nothing until the handheld announces.
constexpr int64_t first_word_ns = 2'000'000'000;
// After a restore, a tool that does not compare closes the line at once.
constexpr int64_t close_wait_ns = 500'000'000;

std::vector<uint8_t> read_area(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        throw run_end{exit_usage, "error: cannot read " + path + ": " + std::strerror(errno)};
    }
    std::vector<uint8_t> area(backup_area);
    size_t n = std::fread(area.data(), 1, area.size(), f);
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        throw run_end{exit_usage, "error: cannot read " + path};
    }
    area.resize(n);
    return area;
}

void write_area(const std::string& path, const std::vector<uint8_t>& area) {
    FILE* f = std::fopen(path.c_str(), "wb");
    bool done = f != nullptr && std::fwrite(area.data(), 1, area.size(), f) == area.size();
    if (f != nullptr && std::fclose(f) != 0) {
        done = false;
    }
    if (!done) {
        throw run_end{exit_protocol, "error: cannot write " + path};
    }
}

// Fault swap in a restore: data block K kept with two bytes swapped, as the handheld keeps a
// frame whose changes on the line cancel in its sum. A swap for a block the restore left empty
// (or a header block) is left for the backup that follows.
void spoil_restored(peer& p, std::vector<uint8_t>& area) {
    bool spoilt = false;
    for (fault& f : p.faults) {
        size_t start = f.block >= 3 ? static_cast<size_t>(f.block - 3) * max_data : area.size();
        if (f.kind != fault_kind::swap || f.count == 0 || start >= area.size()) {
            continue;
        }
        fault_use(f);
        size_t end = std::min(area.size(), start + max_data);
        std::vector<uint8_t> data(area.begin() + static_cast<long>(start),
                                  area.begin() + static_cast<long>(end));
        if (!swap_unlike_bytes(data)) {
            log_line("fault: %s not applied: no two bytes of the block differ", f.text.c_str());
            continue;
        }
        std::copy(data.begin(), data.end(), area.begin() + static_cast<long>(start));
        log_line("fault: %s: block %s kept with two bytes swapped", f.text.c_str(),
                 hex4(static_cast<unsigned>(1 + 2 * (f.block - 3))).c_str());
        spoilt = true;
    }
    if (spoilt) {
        write_area(p.out_path, area);
    }
}

// The restore, its first frame f already taken; returns the area as the handheld keeps it.
std::vector<uint8_t> take_restore(peer& p, const frame& f) {
    log_line("note: the tool speaks first: a restore");
    p.announced = is_command(f, cmd_enq);
    p.out = std::fopen(p.out_path.c_str(), "wb");
    if (p.out == nullptr) {
        throw run_end{exit_usage, "error: cannot create " + p.out_path};
    }
    restore_receive(p, {});
    bool closed = std::fclose(p.out) == 0;
    p.out = nullptr;
    if (!closed) {
        throw run_end{exit_protocol, "error: cannot write " + p.out_path};
    }
    std::vector<uint8_t> area = read_area(p.out_path);
    spoil_restored(p, area);
    return area;
}

}  // namespace

void area(peer& p, const std::vector<uint8_t>& /*input*/) {
    p.second_copies = true;
    frame f;
    got g = next_frame(p, f, first_word_ns);
    if (g == got::closed) {
        line_gone();
    }
    if (g == got::silence) {
        log_line("note: the tool waits for the handheld: a backup");
        backup_send(p, read_area(p.out_path));
        return;
    }
    std::vector<uint8_t> restored = take_restore(p, f);
    if (line_idle(p.ln, clock_ns() + close_wait_ns)) {
        log_line("note: the tool closed the line after the restore");
        return;
    }
    log_line("note: a backup of what was restored");
    p.announced = false;
    p.last.reset();
    p.spoilt_k = -1;
    p.copy_asked_k = -1;
    long long heard = p.ln.ends[0].received;
    try {
        backup_send(p, restored);
    } catch (const run_end& end) {
        // A restore that was slow to close the line: it never answered the backup.
        if (end.status != exit_closed || p.ln.ends[0].received != heard) {
            throw;
        }
        log_line("note: the tool closed the line after the restore");
    }
}
