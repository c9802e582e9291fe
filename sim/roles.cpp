#include "roles.h"

#include <cstdio>

#include "log.h"
#include "role_steps.h"

namespace {

constexpr size_t stream_max_blocks = 0xFFFE;  // numbered blocks before the last, FFFF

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
    {"area", role_area, true, true, backup_area, true, area},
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
        p.out_path = job.file;
        if (job.r->takes_file && !job.r->sends) {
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
