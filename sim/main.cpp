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

#include "clock.h"
#include "faults.h"
#include "help.h"
#include "line.h"
#include "log.h"
#include "role_file.h"
#include "roles.h"
#include "signals.h"

namespace {

constexpr int64_t close_grace_ns = 5'000'000'000;  // how long a finished role waits for the close

// What the command line asks for; r stays null when parsing stops early at --help or --version.
struct options {
    line_settings set;
    std::string log_path;
    bool loop = false;
    bool help = false;
    bool version = false;
    const role* r = nullptr;
    std::string file;
    std::vector<fault> faults;
};

// Returns false so that a parser can report and fail in one return statement.
bool bad_usage(const std::string& text) {
    std::fprintf(stderr,
                 "handheld-sim: %s\nusage: handheld-sim [options] ROLE [FILE]\n(try handheld-sim "
                 "--help)\n",
                 text.c_str());
    return false;
}

// Takes a whole decimal number within low and high, both included. strtol itself would skip a
// leading space and accept a sign, so these are refused first. out may be overwritten even when
// the result is false.
bool parse_long(const std::string& text, long low, long high, long& out) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    out = std::strtol(text.c_str(), &end, 10);
    // errno catches a number too large for long, and the check of *end refuses trailing text such
    // as "12x".
    return errno == 0 && *end == '\0' && out >= low && out <= high;
}

bool parse_seconds(const std::string& text, double& out) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        return false;
    }
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    // strtod also reads "inf" and "nan" and turns an overflow into infinity; isfinite refuses them
    // all. Zero is refused too.
    return *end == '\0' && std::isfinite(out) && out > 0 && out <= 1e7;
}

// Fills opt from left to right, then checks what depends on several arguments together, so options
// may stand before or after the role. On false the message has already been printed.
bool parse_options(int argc, char** argv, options& opt) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Ends parsing at once: whatever follows is not checked, but a mistake further left has
        // already been reported.
        if (arg == "-h" || arg == "--help" || arg == "--version") {
            opt.help = arg != "--version";
            opt.version = !opt.help;
            return true;
        }
        if (arg.empty() || arg[0] != '-') {
            words.push_back(arg);
            continue;
        }
        if (arg.compare(0, 2, "--") != 0) {
            return bad_usage(arg + " is not an option; for a file of that name write ./" + arg);
        }
        std::string name = arg;
        std::string value;
        bool has_value = false;
        // Split at the first '=', so a value may contain more of them: --log=a=b names the file
        // "a=b".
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
        // Checked before a value is fetched, so a misspelt last option is called unknown rather
        // than short of a value. A new option with a value needs both an entry here and a branch
        // below.
        bool known = name == "--link" || name == "--link2" || name == "--baud" || name == "--log" ||
                     name == "--rx-dump" || name == "--tx-dump" || name == "--fault" ||
                     name == "--timeout" || name == "--latency" || name == "--fifo";
        if (!known) {
            return bad_usage(name + " is not an option");
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                return bad_usage(name + " needs a value");
            }
            // The next argument is taken whatever it looks like: "--log --loop" logs to a file
            // named --loop.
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
        } else if (name == "--latency") {
            if (!parse_long(value, 0, 1000, opt.set.latency_ms)) {
                return bad_usage("--latency takes a number of milliseconds from 0 to 1000");
            }
        } else if (name == "--fifo") {
            if (!parse_long(value, 0, 64, opt.set.fifo_trigger)) {
                return bad_usage("--fifo takes a trigger level of bytes from 0 to 64");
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
            // Only --fault gets here, as the list of known names let nothing else through. It may
            // be repeated, and the faults keep their order.
            fault f{};
            std::string error;
            if (!fault_parse(value, f, error)) {
                return bad_usage(error);
            }
            opt.faults.push_back(f);
        }
    }
    if (opt.set.latency_ms > 0 && opt.set.fifo_trigger > 0) {
        return bad_usage("--latency and --fifo are two adapters: give one");
    }
    if (words.empty()) {
        return bad_usage("no role given");
    }
    opt.r = role_find(words[0]);
    if (opt.r == nullptr) {
        return bad_usage("unknown role " + words[0]);
    }
    // Counts the role's own name as well: 2 is the role and its file, 1 the role alone.
    size_t want = opt.r->takes_file ? 2 : 1;
    if (words.size() != want) {
        return bad_usage(want == 2 ? "role " + words[0] + " needs one FILE"
                                   : "role " + words[0] + " takes no FILE");
    }
    if (want == 2) {
        opt.file = words[1];
    }
    // A role without a run function is the relay, the one role with two ends and so with a use for
    // a second link.
    if (!opt.set.links[1].empty() && opt.r->run != nullptr) {
        return bad_usage("--link2 is for the relay only");
    }
    std::string error;
    if (!faults_check(opt.faults, opt.r->name, opt.r->bit, error)) {
        return bad_usage(error);
    }
    // This fault and the noise below act on the line itself, so they are copied into its settings;
    // for this one, block holds the number of bytes still echoed.
    if (const fault* f = fault_any(opt.faults, fault_kind::noecho_after)) {
        opt.set.noecho_after = f->block;
    }
    const fault* noise = fault_any(opt.faults, fault_kind::garble);
    // One noise setting serves the whole line, so mangle is looked up only when there is no
    // garble.
    if (noise == nullptr) {
        noise = fault_any(opt.faults, fault_kind::mangle);
    }
    if (noise != nullptr) {
        opt.set.garble_rate = noise->value;
        opt.set.garble_seed = noise->seed;
        opt.set.garble_text = noise->text;
        // Only mangle may lose or add bytes; this also switches on the second line of
        // line_report_garble.
        opt.set.garble_slips = noise->kind == fault_kind::mangle;
    }
    return true;
}

// Turns both ways out of line_relay into a result: a thrown run_end is passed on, and a normal
// return becomes a success with the byte counts. What end 0 received from its tool is what went
// from a to b.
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
    // The role is over, so a silent tool must no longer count as a timeout.
    ln.timeout_armed = false;
    for (int e = 0; e < ln.end_count; ++e) {
        const pty_end& side = ln.ends[e];
        if (side.master < 0 || side.closed) {
            continue;
        }
        try {
            // The deadline is taken anew for each side, so two open sides can take up to twice the
            // grace time.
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
    role_job job{opt.r, opt.file, {}, opt.faults};
    std::string error;
    // The file, the log and the signal handlers come before the line, so a failure in them is
    // reported before any PTY line invites a tool to connect.
    if (!role_file_prepare(job, error)) {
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
    bool relay = opt.r->run == nullptr;
    line ln;
    if (!line_open(ln, opt.set, relay, error)) {
        std::fprintf(stderr, "handheld-sim: %s\n", error.c_str());
        // Closes whatever line_open had managed to open before it failed.
        line_shutdown(ln);
        return exit_usage;
    }
    int status = exit_ok;
    for (;;) {
        run_end result = relay ? run_relay(ln) : role_run(ln, job);
        if (opt.loop) {
            // Removed as soon as the role ends, so a tool that waits for the link cannot open the
            // finished run's terminal by it.
            line_unlink(ln);  // made anew for the next run
        }
        // Statuses from 128 up stand for signals, by the shell's convention of 128 plus the signal
        // number.
        bool interrupted = result.status >= 128;
        // Gives the tool a few seconds to read the last echoes; after a signal or a timeout there
        // is no point in waiting.
        if (!interrupted && result.status != exit_timeout && !relay) {
            wait_for_close(ln, false);
        }
        // The reports must come before line_renew, which restarts the garble streams.
        line_report_idle(ln);
        line_report_garble(ln);
        log_line("result: %s", result.text.c_str());
        status = result.status;
        // Even with --loop a signal or a timeout ends the program; after another failure, such as
        // a protocol error, the next run still follows.
        if (!opt.loop || interrupted || result.status == exit_timeout) {
            break;
        }
        // A tool that outstayed the first wait is now waited for without limit, since line_renew
        // would close the terminal under it. Only a signal cuts this short, and its status then
        // replaces the role's.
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
    // Every way out of the loop passes here, so links, terminals and dump files are released once.
    line_shutdown(ln);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    options opt;
    if (!parse_options(argc, argv, opt)) {
        return exit_usage;
    }
    if (opt.help || opt.version) {
        opt.help ? print_usage(stdout) : print_version(stdout);
        return exit_ok;
    }
    return run(opt);
}
