/*
 * Plays a serial line over one pseudo-terminal, or two for the relay, in a single thread driven by
 * poll. Bytes from the tool (read_end) and from the handheld (line_send) become events with a due
 * time on one shared line clock; deliver hands them on, through garbling and the adapter model, to
 * the handheld's rx queue or a side's out buffer, and flush writes that buffer. Nothing moves
 * unless pump runs, so the waiting functions call it in a loop. line_open comes first and
 * line_shutdown last; time-out and signal leave pump as a thrown run_end.
 */
#include "line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "log.h"
#include "signals.h"

namespace {

constexpr int64_t config_check_ns = 10'000'000;  // how often to look at the slave's termios
// Means no deadline: as the largest value it loses every std::min in pump, and if it is left at
// the end ppoll gets no time limit.
constexpr int64_t no_limit = INT64_MAX;
// Bounds one call of read_end to 16 reads of up to 4096 bytes, 65536 in all, so that a tool
// writing without pause cannot keep deliver and flush from their turn.
constexpr int max_reads_per_pass = 16;

const char* side_name(const line& ln, int e) {
    if (!ln.relay) {
        return "line";
    }
    return e == 0 ? "line a" : "line b";
}

// Points path at target, replacing an earlier symlink but nothing else.
bool make_link(const std::string& path, const std::string& target, std::string& error) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        error = path + " exists and is not a symlink";
        return false;
    }
    // The link is made under a second name and renamed over path in one step, so that a tool
    // looking for path finds the old link or the new one, but no gap. The unlink clears a leftover
    // of that name, on which symlink would fail.
    std::string fresh = path + ".new";
    unlink(fresh.c_str());
    if (symlink(target.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), path.c_str()) != 0) {
        error = "cannot make the symlink " + path + ": " + std::strerror(errno);
        unlink(fresh.c_str());
        return false;
    }
    return true;
}

// Removes path if it is still our symlink to target.
void remove_link(const std::string& path, const std::string& target) {
    char buf[PATH_MAX];
    // readlink writes no terminator, so one byte of the buffer is kept back for it.
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) {
        return;
    }
    buf[n] = '\0';
    if (target == buf) {
        unlink(path.c_str());
    }
}

bool make_pty(pty_end& end, std::string& error) {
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
    // ptsname returns a static buffer that its next call overwrites, and the relay makes two
    // pseudo-terminals, so the name is copied at once.
    end.slave = name;
    // read_end reads until EAGAIN and flush writes as much as fits; with a blocking master either
    // could stall the whole loop.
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

// Setting the descriptors to -1 lets this run again on the same end without closing a number that
// has since been reused. The slave name stays, as remove_link still needs it.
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
    // The steps go in separate loops so that every pseudo-terminal and symlink exists before the
    // first PTY line is printed: whoever reads that line can use the link at once.
    for (int e = 0; e < ln.end_count; ++e) {
        if (!make_pty(ln.ends[e], error)) {
            return false;
        }
    }
    for (int e = 0; e < ln.end_count; ++e) {
        if (!ln.set.links[e].empty() && !make_link(ln.set.links[e], ln.ends[e].slave, error)) {
            return false;
        }
    }
    for (int e = 0; e < ln.end_count; ++e) {
        std::printf("PTY %s\n", ln.ends[e].slave.c_str());
    }
    // Standard output to a pipe or file is buffered in blocks, and a script waiting for the PTY
    // line would not get it without this.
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
        // Has to follow garble_start, which resets the whole stream, slips included.
        ln.garble[way].slips = ln.set.garble_slips;
    }
    return true;
}

bool end_waits_for_config(const pty_end& end) {
    return end.master >= 0 && !end.configured && !end.closed;
}

bool out_pending(const pty_end& end) {
    return end.out_done < end.out.size();
}

// Drops what was queued for the side, since nobody is left to read it, and logs the close once.
// The master stays open until close_end; pump just leaves it out of the poll.
void mark_closed(line& ln, int e) {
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
void check_config(line& ln, int64_t now) {
    if (now < ln.next_config_check) {
        return;
    }
    ln.next_config_check = now + config_check_ns;
    for (int e = 0; e < ln.end_count; ++e) {
        pty_end& end = ln.ends[e];
        if (!end_waits_for_config(end)) {
            continue;
        }
        struct termios t;
        // Raw here means that both ICANON and ECHO are off; one of them still set keeps the side
        // waiting. A failing tcgetattr also ends the wait.
        bool raw = tcgetattr(end.master, &t) != 0 || (t.c_lflag & (ICANON | ECHO)) == 0;
        if (!raw) {
            continue;
        }
        end.configured = true;
        // From now on the tool alone holds the slave, so its close reaches the master as a
        // hang-up. With the holder left open, the sim would not notice the tool leaving.
        close(end.holder);
        end.holder = -1;
        ln.quiet_since = now;
        // Idle time is counted from the moment the tool is ready, not from the start of the sim.
        ln.line_free = std::max(ln.line_free, now);
        log_line("%s: ready", side_name(ln, e));
    }
}

// A byte comes to a free line: the time since it was free counts as waiting for that side.
void note_idle(line& ln, int64_t now, int64_t& idle_ns, long long& times) {
    if (ln.line_free > 0 && now > ln.line_free) {
        idle_ns += now - ln.line_free;
        ++times;
    }
}

void log_relay_frame(int from, const frame& f) {
    const char* dir = from == 0 ? "a>b" : "b>a";
    if (f.skipped > 0) {
        log_line("%s NOISE n=%zu", dir, f.skipped);
    }
    log_line("%s %s", dir, frame_text(f, true).c_str());
}

const char* const way_names[3] = {"to the handheld", "of the echo", "to the PC"};

// The bytes that arrive on the far side of the line for one sent (0, 1 or 2 under garble or
// mangle); a garbled, lost or added one is logged.
int cross(line& ln, line_way way, uint8_t byte, uint8_t out[2]) {
    garble_stream& g = ln.garble[way];
    int n = garble_cross(g, byte, out);
    const char* text = ln.set.garble_text.c_str();
    if (n == 0) {
        log_line("fault: %s: byte %lld %s %02X was lost", text, g.seen, way_names[way], byte);
    } else if (n == 2) {
        log_line("fault: %s: byte %lld %s %02X was followed by %02X", text, g.seen, way_names[way],
                 byte, out[1]);
    } else if (out[0] != byte) {
        log_line("fault: %s: byte %lld %s %02X became %02X", text, g.seen, way_names[way], byte,
                 out[0]);
    }
    return n;
}

// The same, appended to to.
template <typename bytes>
void cross(line& ln, line_way way, uint8_t byte, bytes& to) {
    uint8_t out[2];
    int n = cross(ln, way, byte, out);
    to.insert(to.end(), out, out + n);
}

bool adapter_modelled(const line& ln) {
    return ln.set.latency_ms > 0 || ln.set.fifo_trigger > 0;
}

void release_held(pty_end& end) {
    end.out.insert(end.out.end(), end.held.begin(), end.held.end());
    end.held.clear();
}

// A byte that has crossed to the PC's side, through the adapter model if there is one.
void to_pc(line& ln, pty_end& end, uint8_t byte, int64_t now) {
    if (!adapter_modelled(ln)) {
        end.out.push_back(byte);
        return;
    }
    if (end.held.empty() && ln.set.latency_ms > 0) {
        int64_t tick = ln.set.latency_ms * 1'000'000;
        // The next multiple of the period on the clock itself, whenever the byte came: with 16 ms,
        // a byte at 35 ms leaves at 48 ms, and one at exactly 32 ms also waits until 48.
        end.held_release = (now / tick + 1) * tick;
    }
    end.held.push_back(byte);
    end.held_last = now;
    size_t full =
        ln.set.latency_ms > 0 ? adapter_packet_bytes : static_cast<size_t>(ln.set.fifo_trigger);
    if (end.held.size() >= full) {
        release_held(end);
    }
}

// When the adapter model hands on what it holds on side e (no_limit: it holds nothing).
int64_t held_due(const line& ln, const pty_end& end) {
    if (end.held.empty()) {
        return no_limit;
    }
    if (ln.set.latency_ms > 0) {
        return end.held_release;
    }
    // Counted from the last byte, so each new one puts the deadline off, whereas the latency tick
    // stays where the first held byte set it.
    return end.held_last + fifo_quiet_chars * ln.char_ns;
}

void release_due(line& ln, int64_t now) {
    for (int e = 0; e < ln.end_count; ++e) {
        if (held_due(ln, ln.ends[e]) <= now) {
            release_held(ln.ends[e]);
        }
    }
}

// Hands on every event whose deadline has come.
void deliver(line& ln, int64_t now) {
    // Looking at the front is enough, because bytes are queued in the order they fall due: paced
    // ones from both directions take their time from the same line_free.
    while (!ln.events.empty() && ln.events.front().due <= now) {
        line_event ev = ln.events.front();
        ln.events.pop_front();
        if (ev.from == from_handheld) {
            if (!ln.ends[0].closed) {
                uint8_t out[2];
                int n = cross(ln, way_to_pc, ev.byte, out);
                for (int i = 0; i < n; i++) {
                    to_pc(ln, ln.ends[0], out[i], now);
                }
            }
            // The dump gets the byte as the handheld sent it, before any garbling, and also when
            // the tool has already closed the line.
            if (ln.tx_dump != nullptr) {
                std::fputc(ev.byte, ln.tx_dump);
            }
            if (ev.activity) {
                ln.quiet_since = std::max(ln.quiet_since, now);
            }
            continue;
        }
        pty_end& src = ln.ends[ev.from];
        bool echo = ln.set.echo && (ln.set.noecho_after < 0 || src.echoed < ln.set.noecho_after);
        if (echo && !src.closed) {
            uint8_t out[2];
            int n = cross(ln, way_echo, ev.byte, out);
            for (int i = 0; i < n; i++) {
                to_pc(ln, src, out[i], now);
            }
            ++src.echoed;
        }
        if (!ln.relay) {
            // Drawn separately from the echo above, so the handheld may take a byte wrongly that
            // the tool sees echoed correctly.
            cross(ln, way_to_handheld, ev.byte, ln.rx);
            continue;
        }
        pty_end& dst = ln.ends[1 - ev.from];
        if (dst.closed || dst.master < 0) {
            ++ln.relay_dropped;
        } else {
            to_pc(ln, dst, ev.byte, now);
        }
        frame f;
        // The decoder serves the log alone: the bytes of a frame have been passed on one by one
        // before it is complete.
        if (decoder_feed(ln.relay_decoders[ev.from], ev.byte, f)) {
            log_relay_frame(ev.from, f);
        }
    }
    // Runs even if no event was due, since the deadline of a held byte can come by itself.
    release_due(ln, now);
    if (ln.tx_dump != nullptr) {
        std::fflush(ln.tx_dump);
    }
}

// Writes what each configured side has waiting, as far as the tool takes it.
void flush(line& ln) {
    for (int e = 0; e < ln.end_count; ++e) {
        pty_end& end = ln.ends[e];
        // Output for a side not yet in raw mode stays queued: a terminal in its default mode would
        // edit the bytes and echo them back to the master as if the tool had sent them.
        if (!end.configured || end.closed || !out_pending(end)) {
            continue;
        }
        ssize_t n = write(end.master, end.out.data() + end.out_done, end.out.size() - end.out_done);
        if (n > 0) {
            // After a partial write out_done marks where to go on: with 6 of 10 bytes taken, the
            // next call starts at the seventh.
            end.out_done += static_cast<size_t>(n);
            if (end.out_done == end.out.size()) {
                end.out.clear();
                end.out_done = 0;
            }
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            mark_closed(ln, e);
        }
    }
}

// Takes what the tool on side e has written, each byte an event on the line clock.
void read_end(line& ln, int e, int64_t now) {
    pty_end& end = ln.ends[e];
    uint8_t buf[4096];
    for (int pass = 0; pass < max_reads_per_pass; ++pass) {
        ssize_t n = read(end.master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n <= 0) {
            // EIO (or end of file): the last slave fd is gone.
            mark_closed(ln, e);
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            int64_t due = now;
            if (ln.byte_ns > 0) {
                note_idle(ln, now, ln.idle_for_pc_ns, ln.idle_for_pc);
                // Each byte starts when the one before it ends. At 9600 bit/s two bytes read
                // together at time 0 fall due at 1041666 and 2083332 ns. line_send moves the same
                // line_free, which makes the line half duplex.
                due = std::max(now, ln.line_free) + ln.byte_ns;
                ln.line_free = due;
            }
            ln.events.push_back({due, buf[i], static_cast<uint8_t>(e), true});
        }
        // Without the relay e is 0, so the tool's bytes go to rx_dump and tx_dump is left to
        // deliver.
        FILE* dump = e == 0 ? ln.rx_dump : ln.tx_dump;
        if (dump != nullptr) {
            std::fwrite(buf, 1, static_cast<size_t>(n), dump);
            std::fflush(dump);
        }
        end.received += n;
        ln.quiet_since = now;
    }
}

// flush comes last so that bytes just delivered, also to a side that became ready in this pass, go
// out without another wait.
void process(line& ln) {
    int64_t now = clock_ns();
    check_config(ln, now);
    deliver(ln, now);
    flush(ln);
}

// One pass of the loop: waits in poll() for the tool, the next deadline (at most `until`) or a
// signal, takes what came and hands on what is due. Ends the run on time-out or signal.
void pump(line& ln, int64_t until) {
    int64_t now = clock_ns();
    int64_t timeout_ns = static_cast<int64_t>(ln.set.timeout_s * 1e9);
    bool timing = ln.timeout_armed && timeout_ns > 0;
    int64_t wake = until;
    if (!ln.events.empty()) {
        wake = std::min(wake, ln.events.front().due);
    }
    for (int e = 0; e < ln.end_count; ++e) {
        if (end_waits_for_config(ln.ends[e])) {
            wake = std::min(wake, ln.next_config_check);
        }
        wake = std::min(wake, held_due(ln, ln.ends[e]));
    }
    if (timing) {
        wake = std::min(wake, ln.quiet_since + timeout_ns);
    }
    // Nanoseconds, not milliseconds: at 9600 bit/s a byte lasts 1.04 ms, and rounding each wait
    // up to whole milliseconds would delay every echo by almost a byte.
    timespec wait_for{};
    timespec* wait_limit = nullptr;
    if (wake != no_limit) {
        // A deadline already past becomes a wait of 0; ppoll rejects a negative time.
        int64_t wait_ns = std::max<int64_t>(0, wake - now);
        wait_for.tv_sec = static_cast<time_t>(wait_ns / 1'000'000'000);
        wait_for.tv_nsec = static_cast<long>(wait_ns % 1'000'000'000);
        wait_limit = &wait_for;
    }
    struct pollfd fds[3];
    int side_of[3] = {-1, -1, -1};
    nfds_t count = 0;
    for (int e = 0; e < ln.end_count; ++e) {
        const pty_end& end = ln.ends[e];
        // A hung-up master would report POLLHUP at every poll and turn the loop into a busy one.
        if (end.master < 0 || end.closed) {
            continue;
        }
        short want = POLLIN;
        // Asked for only while output waits, as a writable master would otherwise wake the poll at
        // once each time.
        if (end.configured && out_pending(end)) {
            want = static_cast<short>(want | POLLOUT);
        }
        fds[count] = {end.master, want, 0};
        side_of[count++] = e;
    }
    fds[count++] = {signal_fd(), POLLIN, 0};
    int ready = ppoll(fds, count, wait_limit, nullptr);
    if (ready < 0 && errno != EINTR) {
        throw run_end{exit_usage, std::string("poll: ") + std::strerror(errno)};
    }
    if (signal_caught() != 0) {
        int sig = signal_caught();
        throw run_end{128 + sig, std::string("interrupted by signal ") + std::to_string(sig)};
    }
    // Read again after the wait, or the new bytes would be stamped with the time before the sleep.
    now = clock_ns();
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
        // A hang-up leads to a read as well: what the tool wrote before closing is taken first,
        // and the read that then fails marks the side closed.
        if (side_of[i] >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            read_end(ln, side_of[i], now);
        }
    }
    process(ln);
    // Tested after reading, with quiet_since perhaps just moved on, so a byte that came at the
    // last moment prevents the time-out.
    if (timing && clock_ns() - ln.quiet_since >= timeout_ns) {
        throw run_end{exit_timeout, "timeout"};
    }
}

bool handheld_pending(const line& ln) {
    for (const line_event& ev : ln.events) {
        if (ev.from == from_handheld) {
            return true;
        }
    }
    // Bytes the adapter model holds have crossed: the handheld does not wait for them.
    return out_pending(ln.ends[0]);
}

bool pc_pending(const line& ln) {
    for (const line_event& ev : ln.events) {
        if (ev.from == from_a) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool line_open(line& ln, const line_settings& set, bool relay, std::string& error) {
    ln.set = set;
    ln.relay = relay;
    ln.end_count = relay ? 2 : 1;
    ln.byte_ns = set.baud > 0 ? 10'000'000'000LL / set.baud : 0;
    // The FIFO model needs a character time even on an unpaced line, and takes that of 9600 bit/s,
    // 1041666 ns.
    ln.char_ns = set.baud > 0 ? ln.byte_ns : 10'000'000'000LL / 9600;
#ifdef __linux__
    if (ln.byte_ns > 0 || adapter_modelled(ln)) {
        // Paced bytes are handed on when due: the default 50 us of timer slack would add to
        // every echo.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    }
#endif
    // The dump files are opened here and not in make_ends, so that line_renew keeps them open and
    // later runs add to the same files.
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

// Needs the current slave names, so it has to come before line_renew, where make_pty clears them.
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

void line_report_idle(line& ln) {
    if (ln.byte_ns > 0) {
        log_line(
            "line: idle %.6f s waiting for the PC (%lld times), %.6f s for the handheld "
            "(%lld times)",
            static_cast<double>(ln.idle_for_pc_ns) / 1e9, ln.idle_for_pc,
            static_cast<double>(ln.idle_for_handheld_ns) / 1e9, ln.idle_for_handheld);
    }
    // Cleared even on an unpaced line, so that each report covers the time since the last one.
    ln.idle_for_pc_ns = ln.idle_for_handheld_ns = 0;
    ln.idle_for_pc = ln.idle_for_handheld = 0;
}

void line_report_garble(const line& ln) {
    if (ln.set.garble_rate <= 0) {
        return;
    }
    const garble_stream* g = ln.garble;
    log_line(
        "fault: %s: changed %lld of %lld bytes to the handheld, %lld of %lld echoes, %lld of "
        "%lld bytes to the PC",
        ln.set.garble_text.c_str(), g[way_to_handheld].changed, g[way_to_handheld].seen,
        g[way_echo].changed, g[way_echo].seen, g[way_to_pc].changed, g[way_to_pc].seen);
    if (ln.set.garble_slips) {
        log_line("fault: %s: lost %lld, %lld and %lld, added %lld, %lld and %lld (the same ways)",
                 ln.set.garble_text.c_str(), g[way_to_handheld].lost, g[way_echo].lost,
                 g[way_to_pc].lost, g[way_to_handheld].added, g[way_echo].added,
                 g[way_to_pc].added);
    }
}

void line_wait_ready(line& ln) {
    while (!ln.ends[0].configured) {
        pump(ln, no_limit);
    }
}

bool line_send(line& ln, const std::vector<uint8_t>& bytes, bool activity) {
    if (ln.ends[0].closed) {
        return false;
    }
    int64_t now = clock_ns();
    for (uint8_t b : bytes) {
        int64_t due = now;
        if (ln.byte_ns > 0) {
            note_idle(ln, now, ln.idle_for_handheld_ns, ln.idle_for_handheld);
            due = std::max(now, ln.line_free) + ln.byte_ns;
            ln.line_free = due;
        }
        ln.events.push_back({due, b, from_handheld, activity});
    }
    return true;
}

bool line_drain(line& ln) {
    for (;;) {
        // Tested before the close, so a tool that leaves right after the last byte was written
        // still counts as served.
        if (!handheld_pending(ln)) {
            return true;
        }
        if (ln.ends[0].closed) {
            return false;
        }
        pump(ln, no_limit);
    }
}

// A close alone is not enough: on a paced line the tool's last bytes may still be events or lie in
// rx, and the handheld has to get them first.
bool line_is_closed(const line& ln) {
    return ln.ends[0].closed && ln.rx.empty() && !pc_pending(ln);
}

int line_take_byte(line& ln, int64_t until) {
    for (;;) {
        // Comes before both other tests, so a byte already there is returned even with until in
        // the past or the line closed.
        if (!ln.rx.empty()) {
            uint8_t b = ln.rx.front();
            ln.rx.pop_front();
            return b;
        }
        if (line_is_closed(ln)) {
            return line_closed;
        }
        if (clock_ns() >= until) {
            return line_silent;
        }
        pump(ln, until);
    }
}

// Bytes that come meanwhile stay in rx for a later line_take_byte. True means the tool closed,
// false that the time ran out.
bool line_idle(line& ln, int64_t until) {
    for (;;) {
        if (ln.ends[0].closed) {
            return true;
        }
        if (clock_ns() >= until) {
            return false;
        }
        pump(ln, until);
    }
}

// Closes at once, without waiting for queued bytes; a caller who wants them sent calls line_drain
// first. The flag is set by hand because no read on the closed master will report it.
void line_hang_up(line& ln) {
    close_end(ln.ends[0]);
    ln.ends[0].closed = true;
    log_line("line: hung up by the handheld");
}

void line_relay(line& ln) {
    while (!(ln.ends[0].closed && ln.ends[1].closed)) {
        pump(ln, no_limit);
    }
    if (ln.relay_dropped > 0) {
        log_line("line: %lld bytes dropped for a closed side", ln.relay_dropped);
    }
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
    // With the pointers cleared and the descriptors at -1, a second call closes nothing twice.
    ln.rx_dump = nullptr;
    ln.tx_dump = nullptr;
}
