/*
 * Sets up, watches and tears down the pseudo-terminals at the PC's ends of the line. line_open
 * stores the settings, derives the byte times and lets make_ends create the terminals and their
 * symlinks; line_renew closes the ends and runs make_ends again for another run. In between,
 * line_check_config polls each end until the tool has set raw mode, then gives up the sim's own
 * hold on the slave. A failed line_open leaves what it opened in ln, for line_shutdown to release.
 */
#include "line.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "line_parts.h"
#include "log.h"

namespace {

constexpr int64_t config_check_ns = 10'000'000;  // how often to look at the slave's termios

const char* side_name(const line& ln, int e) {
    if (!ln.relay) {
        return "line";
    }
    return e == 0 ? "line a" : "line b";
}

// Points path at target, replacing an earlier symlink but nothing else.
bool make_link(const std::string& path, const std::string& target, std::string& error) {
    struct stat st;
    // lstat looks at the link itself, so a symlink whose target is gone still counts as one and
    // may be replaced.
    if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        error = path + " exists and is not a symlink";
        return false;
    }
    std::string fresh = path + ".new";
    // A leftover from an interrupted run would make symlink fail; usually there is none, so the
    // result is ignored.
    unlink(fresh.c_str());
    // rename swaps the link in one step, so a tool opening path never finds it missing halfway.
    if (symlink(target.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), path.c_str()) != 0) {
        // The message is built before unlink, which may overwrite errno.
        error = "cannot make the symlink " + path + ": " + std::strerror(errno);
        unlink(fresh.c_str());
        return false;
    }
    return true;
}

// Removes path if it is still our symlink to target.
void remove_link(const std::string& path, const std::string& target) {
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) {
        return;
    }
    // readlink writes no terminator, hence the byte kept free above.
    buf[n] = '\0';
    // If another process has pointed the link elsewhere since, it is left alone.
    if (target == buf) {
        unlink(path.c_str());
    }
}

bool make_pty(pty_end& end, std::string& error) {
    // Wipes flags, queues and descriptors, so an earlier terminal must go through close_end first
    // or its descriptors leak.
    end = pty_end{};
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0) {
        error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    const char* name = nullptr;
    if (grantpt(m) != 0 || unlockpt(m) != 0 || (name = ptsname(m)) == nullptr) {
        error = std::string("cannot set up the pseudo-terminal: ") + std::strerror(errno);
        close(m);
        return false;
    }
    end.slave = name;
    // Non-blocking, so that a tool that does not read cannot stall the sim in a write.
    fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
    fcntl(m, F_SETFD, FD_CLOEXEC);
    end.master = m;
    // Holding the slave open keeps the master from reporting a hang-up before the tool came.
    end.holder = open(end.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (end.holder < 0) {
        error = "cannot open " + end.slave + ": " + std::strerror(errno);
        close(m);
        end.master = -1;
        return false;
    }
    return true;
}

// Setting the descriptors to -1 makes a second call harmless, as when line_shutdown follows
// line_hang_up.
void close_end(pty_end& end) {
    if (end.holder >= 0) {
        close(end.holder);
        end.holder = -1;
    }
    if (end.master >= 0) {
        close(end.master);
        end.master = -1;
    }
}

// Makes the pseudo-terminals, prints their PTY lines and points the symlinks at them.
bool make_ends(line& ln, std::string& error) {
    for (int e = 0; e < ln.end_count; ++e) {
        if (!make_pty(ln.ends[e], error)) {
            return false;
        }
    }
    // The links are in place before any PTY line is printed, so whoever waits for that line can
    // use them at once.
    for (int e = 0; e < ln.end_count; ++e) {
        if (!ln.set.links[e].empty() && !make_link(ln.set.links[e], ln.ends[e].slave, error)) {
            return false;
        }
    }
    for (int e = 0; e < ln.end_count; ++e) {
        std::printf("PTY %s\n", ln.ends[e].slave.c_str());
    }
    // Into a pipe stdout is buffered, and a reader would otherwise wait for the PTY lines.
    std::fflush(stdout);
    ln.events.clear();
    ln.rx.clear();
    ln.line_free = 0;
    ln.quiet_since = clock_ns();
    ln.timeout_armed = true;
    ln.next_config_check = 0;
    decoder_reset(ln.relay_decoders[0]);
    decoder_reset(ln.relay_decoders[1]);
    ln.relay_dropped = 0;
    for (unsigned way = 0; way < 3; ++way) {
        garble_start(ln.garble[way], ln.set.garble_rate, ln.set.garble_seed, way);
        ln.garble[way].slips = ln.set.garble_slips;
    }
    return true;
}

}  // namespace

bool line_waits_for_config(const pty_end& end) {
    return end.master >= 0 && !end.configured && !end.closed;
}

// Only the first call for a side has an effect, so the closing is logged once.
void line_mark_closed(line& ln, int e) {
    pty_end& end = ln.ends[e];
    if (end.closed) {
        return;
    }
    end.closed = true;
    end.held.clear();
    end.out.clear();
    end.out_done = 0;
    log_line("%s: closed", side_name(ln, e));
}

// Notices the tool's raw mode on each side that waits for it.
void line_check_config(line& ln, int64_t now) {
    if (now < ln.next_config_check) {
        return;
    }
    ln.next_config_check = now + config_check_ns;
    for (int e = 0; e < ln.end_count; ++e) {
        pty_end& end = ln.ends[e];
        if (!line_waits_for_config(end)) {
            continue;
        }
        struct termios t;
        // On the master, tcgetattr reads the settings shared with the slave. A new terminal has
        // ICANON and ECHO on, and both must be off to count as raw; a failing call also ends the
        // wait.
        bool raw = tcgetattr(end.master, &t) != 0 || (t.c_lflag & (ICANON | ECHO)) == 0;
        if (!raw) {
            continue;
        }
        end.configured = true;
        // From here on the tool has the slave to itself, so its close reaches the master as a
        // hang-up.
        close(end.holder);
        end.holder = -1;
        // Silence and line time count from now, so the wait for the tool is not charged to it.
        ln.quiet_since = now;
        ln.line_free = std::max(ln.line_free, now);
        log_line("%s: ready", side_name(ln, e));
    }
}

bool line_open(line& ln, const line_settings& set, bool relay, std::string& error) {
    ln.set = set;
    ln.relay = relay;
    ln.end_count = relay ? 2 : 1;
    // Ten bits per byte (start, eight data, stop): 9600 bit/s gives 1,041,666 ns. A baud of 0
    // means no pacing.
    ln.byte_ns = set.baud > 0 ? 10'000'000'000LL / set.baud : 0;
    // Never 0, unlike byte_ns: the adapter's quiet time needs a character length even on an
    // unpaced line, and takes 9600 bit/s then.
    ln.char_ns = set.baud > 0 ? ln.byte_ns : 10'000'000'000LL / 9600;
#ifdef __linux__
    if (ln.byte_ns > 0 || line_adapter_modelled(ln)) {
        // Paced bytes are handed on when due: the default 50 us of timer slack would add to
        // every echo.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    }
#endif
    if (!set.rx_dump.empty() && (ln.rx_dump = std::fopen(set.rx_dump.c_str(), "wb")) == nullptr) {
        error = "cannot create " + set.rx_dump;
        return false;
    }
    if (!set.tx_dump.empty() && (ln.tx_dump = std::fopen(set.tx_dump.c_str(), "wb")) == nullptr) {
        error = "cannot create " + set.tx_dump;
        return false;
    }
    return make_ends(ln, error);
}

// Must run before line_renew, which replaces the slave names that the links are compared with.
void line_unlink(line& ln) {
    for (int e = 0; e < ln.end_count; ++e) {
        if (!ln.set.links[e].empty()) {
            remove_link(ln.set.links[e], ln.ends[e].slave);
        }
    }
}

bool line_renew(line& ln, std::string& error) {
    for (int e = 0; e < ln.end_count; ++e) {
        close_end(ln.ends[e]);
    }
    return make_ends(ln, error);
}

// Marking the end closed makes line_deliver drop further bytes for it and keeps wait_for_close
// from waiting on it.
void line_hang_up(line& ln) {
    close_end(ln.ends[0]);
    ln.ends[0].closed = true;
    log_line("line: hung up by the handheld");
}

void line_shutdown(line& ln) {
    for (int e = 0; e < ln.end_count; ++e) {
        if (!ln.set.links[e].empty()) {
            remove_link(ln.set.links[e], ln.ends[e].slave);
        }
        close_end(ln.ends[e]);
    }
    for (FILE* f : {ln.rx_dump, ln.tx_dump}) {
        if (f != nullptr) {
            std::fclose(f);
        }
    }
    ln.rx_dump = nullptr;
    ln.tx_dump = nullptr;
}
