// handheld-sim: a simulated handheld on a pseudo-terminal, the peer that the tools talk to in
// tests, benchmarks and demonstrations. main reads the command line, prepares the role's file
// and the line, runs the role (again and again with --loop) and ends with the role's status.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "faults.h"
#include "line.h"
#include "roles.h"

namespace {

constexpr int64_t close_grace_ns = 5'000'000'000;  // how long a finished role waits for the close

struct options {
    line_settings set;
    std::string log_path;
    bool loop = false;
    bool help = false;
    std::string role;
    std::string file;
    std::vector<fault> faults;
};

const char* usage_text() {
    return R"(usage: handheld-sim [options] ROLE [FILE]

A simulated handheld, for trying and testing the tools without hardware. It opens a
pseudo-terminal, prints one line "PTY <slave path>" on standard output (the relay two, side A
first, then side B) and plays the handheld's side of one tool's exchange there. Point the tool at
it with IRDEVICE=<slave path>. The sim sends and echoes nothing until the tool has put the line
in raw mode. Everything else goes to standard error or to the --log file.

Options:
  --link PATH        also make a symlink PATH to the slave (an older symlink there is
                     replaced; it is removed at exit); for the relay, side A
  --link2 PATH       relay: the symlink for side B
  --no-echo          the link does not echo (default: every byte from the PC comes back once)
  --baud N           pace the line at N bit/s, 10 bits a byte, half duplex; 0 or absent:
                     unpaced
  --log FILE         write the frame log to FILE (default: standard error)
  --rx-dump FILE     write every raw byte received from the PC to FILE (relay: from side A)
  --tx-dump FILE     write every byte the handheld sent, echoes excluded (relay: from side B)
  --fault FAULT       inject a fault (repeatable; see below)
  --timeout SECONDS  give up (status 3) when the PC side has been silent this long while the
                     role waits for it, the wait for the tool to come included; default none
  --loop             after a run, once the tool has closed the line, wait for the next tool
                     and run the role again; each run gets a fresh pseudo-terminal, announced
                     by new PTY lines (use --link for a fixed path)
  -h, --help         this text

)";
}

const char* log_help() {
    return R"text(
Log (one line per event; the last line of a run is its result):
  rx FRAME, tx FRAME   a frame received from the PC, or sent by the handheld:
                         CMD ENQ|ACK|NAK|SYN|CAN   (CMD code=XX for another code)
                         DATA blk=XXXX len=N sum=XXXX, received: then " ok" or " BADSUM",
                           and " BADFIXED=XX.XX.XX.XX" when a fixed byte is wrong
                         DATA blk=XXXX len=N TOOLONG   (a length field over 512)
                         ABORT XX, KIND XX   (an abort byte, a kind byte of no frame)
                         NOISE n=N   (bytes outside any frame), HALF n=N of M (faults
                           close, shortsyn)
                       a sent frame may end in " fault=FAULT,...", " resend" (sent again
                       after a silence), " again" (a SYN for a repeated ENQ, an ACK for a
                       block that came again) or " timeout" (a NAK after a silence where a
                       data frame belonged)
  a>b FRAME, b>a FRAME relay: a frame passed from side A to B, or back
  line: ...            "ready" (the tool configured the line), "closed", "hung up by the
                       handheld"; the relay says "line a:" and "line b:"; paced, before the
                       result: "idle S s waiting for the PC (N times), S s for the handheld
                       (N times)", the time the free line waited for each side's next byte
  fault: ...           a fault that acts without a frame of its own, or never acted
  problem: ...         a fault of the tool that the exchange got past (the run ends with 1)
  note: ...            how the tool took a fault
  result: ...          "ok frames=N bytes=M" (data frames sent or accepted, data bytes of FILE;
                       the relay: "ok a>b=N b>a=M" bytes), possibly followed by
                       " ended by fault FAULT" or " ended by CAN from the tool"; "error: TEXT";
                       "timeout"; "line closed" (or "line closed (silent since fault FAULT)");
                       "interrupted by signal N"

Exit status:
  0      the role completed as a correct peer would expect (receiving roles: the data was
         received and written); also when a fault (abort, close) ended it on purpose
  1      the tool broke the protocol, or the data it sent fails a check
  2      bad command line, or a file or the pseudo-terminal cannot be opened
  3      timeout (--timeout)
  4      the tool closed the line before the role completed
  128+N  ended by signal N (SIGINT, SIGTERM, SIGHUP)
)text";
}

void print_usage(FILE* out) {
    std::fputs(usage_text(), out);
    std::fputs(roles_help(), out);
    std::fputs("\n", out);
    std::fputs(faults_help(), out);
    std::fputs(log_help(), out);
}

bool bad_usage(const std::string& text) {
    std::fprintf(stderr, "handheld-sim: %s\n(try handheld-sim --help)\n", text.c_str());
    return false;
}

bool parse_long(const std::string& text, long low, long high, long& out) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    out = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && out >= low && out <= high;
}

bool parse_seconds(const std::string& text, double& out) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        return false;
    }
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return *end == '\0' && std::isfinite(out) && out > 0 && out <= 1e7;
}

bool parse_options(int argc, char** argv, options& opt) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            opt.help = true;
            return true;
        }
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            words.push_back(arg);
            continue;
        }
        std::string name = arg;
        std::string value;
        bool has_value = false;
        size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            has_value = true;
        }
        if (name == "--no-echo" || name == "--loop") {
            if (has_value) {
                return bad_usage(name + " takes no value");
            }
            if (name == "--loop") {
                opt.loop = true;
            } else {
                opt.set.echo = false;
            }
            continue;
        }
        bool known = name == "--link" || name == "--link2" || name == "--baud" || name == "--log" ||
                     name == "--rx-dump" || name == "--tx-dump" || name == "--fault" ||
                     name == "--timeout";
        if (!known) {
            return bad_usage("unknown option " + name);
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                return bad_usage(name + " needs a value");
            }
            value = argv[++i];
        }
        if (name == "--link") {
            opt.set.links[0] = value;
        } else if (name == "--link2") {
            opt.set.links[1] = value;
        } else if (name == "--baud") {
            if (!parse_long(value, 0, 10'000'000, opt.set.baud)) {
                return bad_usage("--baud takes a number of bit/s from 0 to 10000000");
            }
        } else if (name == "--log") {
            opt.log_path = value;
        } else if (name == "--rx-dump") {
            opt.set.rx_dump = value;
        } else if (name == "--tx-dump") {
            opt.set.tx_dump = value;
        } else if (name == "--timeout") {
            if (!parse_seconds(value, opt.set.timeout_s)) {
                return bad_usage("--timeout takes a number of seconds above 0");
            }
        } else {
            fault f{};
            std::string error;
            if (!fault_parse(value, f, error)) {
                return bad_usage(error);
            }
            opt.faults.push_back(f);
        }
    }
    if (words.empty()) {
        return bad_usage("no role given");
    }
    opt.role = words[0];
    if (!role_known(opt.role)) {
        return bad_usage("unknown role " + opt.role);
    }
    size_t want = role_takes_file(opt.role) ? 2 : 1;
    if (words.size() != want) {
        return bad_usage(want == 2 ? "role " + opt.role + " needs one FILE"
                                   : "role " + opt.role + " takes no FILE");
    }
    if (want == 2) {
        opt.file = words[1];
    }
    if (!opt.set.links[1].empty() && opt.role != "relay") {
        return bad_usage("--link2 is for the relay only");
    }
    std::string error;
    if (!faults_check(opt.faults, opt.role, error)) {
        return bad_usage(error);
    }
    if (const fault* f = fault_any(opt.faults, fault_kind::noecho_after)) {
        opt.set.noecho_after = f->block;
    }
    if (const fault* f = fault_any(opt.faults, fault_kind::garble)) {
        opt.set.garble_rate = f->value;
        opt.set.garble_seed = f->seed;
        opt.set.garble_text = f->text;
    }
    return true;
}

run_end run_relay(line& ln) {
    try {
        line_relay(ln);
    } catch (const run_end& end) {
        return end;
    }
    return {exit_ok, "ok a>b=" + std::to_string(ln.ends[0].received) +
                         " b>a=" + std::to_string(ln.ends[1].received)};
}

// After a role has ended, the tool may still read the echoes of its last bytes: the line
// stays open until the tool closes it, at most close_grace_ns (without limit for --loop).
// Returns 0, or the status of a signal that came meanwhile.
int wait_for_close(line& ln, bool loop) {
    ln.timeout_armed = false;
    for (int e = 0; e < ln.end_count; ++e) {
        const pty_end& side = ln.ends[e];
        if (side.master < 0 || side.closed) {
            continue;
        }
        try {
            if (!line_idle(ln, loop ? INT64_MAX : clock_ns() + close_grace_ns)) {
                log_line("line: still open %d s after the end",
                         static_cast<int>(close_grace_ns / 1'000'000'000));
            }
        } catch (const run_end& end) {
            return end.status;
        }
    }
    return 0;
}

int run(const options& opt) {
    role_job job{opt.role, opt.file, {}, opt.faults};
    std::string error;
    if (!role_prepare(job, error)) {
        std::fprintf(stderr, "handheld-sim: %s\n", error.c_str());
        return exit_usage;
    }
    if (!log_open(opt.log_path)) {
        std::fprintf(stderr, "handheld-sim: cannot create %s\n", opt.log_path.c_str());
        return exit_usage;
    }
    if (!signals_install()) {
        std::fprintf(stderr, "handheld-sim: cannot set up the signal handlers\n");
        return exit_usage;
    }
    bool relay = opt.role == "relay";
    line ln;
    if (!line_open(ln, opt.set, relay, error)) {
        std::fprintf(stderr, "handheld-sim: %s\n", error.c_str());
        line_shutdown(ln);
        return exit_usage;
    }
    int status = exit_ok;
    for (;;) {
        run_end result = relay ? run_relay(ln) : role_run(ln, job);
        bool interrupted = result.status >= 128;
        if (!interrupted && result.status != exit_timeout && !relay) {
            wait_for_close(ln, false);
        }
        line_report_idle(ln);
        line_report_garble(ln);
        log_line("result: %s", result.text.c_str());
        status = result.status;
        if (!opt.loop || interrupted || result.status == exit_timeout) {
            break;
        }
        int signal_status = relay ? 0 : wait_for_close(ln, true);
        if (signal_status != 0) {
            status = signal_status;
            break;
        }
        if (!line_renew(ln, error)) {
            std::fprintf(stderr, "handheld-sim: %s\n", error.c_str());
            status = exit_usage;
            break;
        }
    }
    line_shutdown(ln);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    options opt;
    if (!parse_options(argc, argv, opt)) {
        return exit_usage;
    }
    if (opt.help) {
        print_usage(stdout);
        return exit_ok;
    }
    return run(opt);
}
