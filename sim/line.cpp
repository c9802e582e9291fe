/*
 * Moves bytes between the pseudo-terminals, the shared line clock and the handheld's side, with
 * one poll loop, pump, behind each call that waits. A byte read from the tool becomes an event
 * with a deadline; once it has crossed, the handheld finds it in rx, while bytes for the tool
 * collect in an end's out until flush writes them. line_send only adds events, so they move when a
 * later waiting call runs pump. A time-out, a signal or a failed poll leaves such a wait as a
 * thrown run_end.
 */
#include "line.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "line_parts.h"
#include "log.h"
#include "signals.h"

namespace {

// Bounds one visit to a side to 16 x 4096 = 65536 bytes, so that a tool that writes without pause
// cannot keep the loop from due events, signals and the time-out.
constexpr int max_reads_per_pass = 16;

bool out_pending(const pty_end& end) {
    return end.out_done < end.out.size();
}

// A byte comes to a free line: the time since it was free counts as waiting for that side.
void note_idle(line& ln, int64_t now, int64_t& idle_ns, long long& times) {
    // line_free is 0 until the first paced byte, so the time before it is not counted. In a burst
    // only the first byte can count, as it moves line_free past now.
    if (ln.line_free > 0 && now > ln.line_free) {
        idle_ns += now - ln.line_free;
        ++times;
    }
}

// Writes what each configured side has waiting, as far as the tool takes it.
void flush(line& ln) {
    for (int e = 0; e < ln.end_count; ++e) {
        pty_end& end = ln.ends[e];
        if (!end.configured || end.closed || !out_pending(end)) {
            continue;
        }
        ssize_t n = write(end.master, end.out.data() + end.out_done, end.out.size() - end.out_done);
        if (n > 0) {
            end.out_done += static_cast<size_t>(n);
            // After a partial write the buffer stays and out_done marks the place: of 100 bytes
            // with 60 taken, the next pass offers the last 40.
            if (end.out_done == end.out.size()) {
                end.out.clear();
                end.out_done = 0;
            }
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            line_mark_closed(ln, e);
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
            line_mark_closed(ln, e);
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            int64_t due = now;
            // Bytes read together are spread out again: three at 9600 bit/s fall due about 1.04,
            // 2.08 and 3.12 ms from now, or later if the line is still busy. line_send moves the
            // same line_free, which makes the line half duplex.
            if (ln.byte_ns > 0) {
                note_idle(ln, now, ln.idle_for_pc_ns, ln.idle_for_pc);
                due = std::max(now, ln.line_free) + ln.byte_ns;
                ln.line_free = due;
            }
            ln.events.push_back({due, buf[i], static_cast<uint8_t>(e), true});
        }
        FILE* dump = e == 0 ? ln.rx_dump : ln.tx_dump;
        if (dump != nullptr) {
            std::fwrite(buf, 1, static_cast<size_t>(n), dump);
            std::fflush(dump);
        }
        end.received += n;
        ln.quiet_since = now;
    }
}

void process(line& ln) {
    int64_t now = clock_ns();
    // The order lets one pass do it all: a side found configured here can be written to below, and
    // bytes that delivery adds to out are flushed without another wait.
    line_check_config(ln, now);
    line_deliver(ln, now);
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
        if (line_waits_for_config(ln.ends[e])) {
            wake = std::min(wake, ln.next_config_check);
        }
        wake = std::min(wake, line_held_due(ln, ln.ends[e]));
    }
    if (timing) {
        wake = std::min(wake, ln.quiet_since + timeout_ns);
    }
    // Nanoseconds, not milliseconds: at 9600 bit/s a byte lasts 1.04 ms, and rounding each wait
    // up to whole milliseconds would delay every echo by almost a byte.
    timespec wait_for{};
    // Stays null when there is no deadline at all, which makes ppoll wait until a descriptor or a
    // signal wakes it.
    timespec* wait_limit = nullptr;
    if (wake != no_limit) {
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
        if (end.master < 0 || end.closed) {
            continue;
        }
        short want = POLLIN;
        // Asked for only while bytes wait; a terminal that can take more is ready at once, and the
        // loop would spin.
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
    now = clock_ns();
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
        if (side_of[i] >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            read_end(ln, side_of[i], now);
        }
    }
    process(ln);
    // The clock is read again because read_end may just have moved quiet_since: a byte that comes
    // at the last moment prevents the time-out.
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

void line_report_idle(line& ln) {
    if (ln.byte_ns > 0) {
        log_line(
            "line: idle %.6f s waiting for the PC (%lld times), %.6f s for the handheld "
            "(%lld times)",
            static_cast<double>(ln.idle_for_pc_ns) / 1e9, ln.idle_for_pc,
            static_cast<double>(ln.idle_for_handheld_ns) / 1e9, ln.idle_for_handheld);
    }
    ln.idle_for_pc_ns = ln.idle_for_handheld_ns = 0;
    ln.idle_for_pc = ln.idle_for_handheld = 0;
}

void line_wait_ready(line& ln) {
    while (!ln.ends[0].configured) {
        pump(ln, no_limit);
    }
}

// Nothing is written here. Paced, an 8-byte command at 9600 bit/s falls due byte by byte over
// about 8.3 ms; unpaced, all of it is due now.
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
        // Tested before closed, so a tool that closes after the last byte was written still counts
        // as served.
        if (!handheld_pending(ln)) {
            return true;
        }
        if (ln.ends[0].closed) {
            return false;
        }
        pump(ln, no_limit);
    }
}

bool line_is_closed(const line& ln) {
    return ln.ends[0].closed && ln.rx.empty() && !pc_pending(ln);
}

int line_take_byte(line& ln, int64_t until) {
    for (;;) {
        // A byte already in rx is returned even when the deadline has passed; with rx empty, a
        // past deadline gives line_silent without running pump.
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

void line_relay(line& ln) {
    while (!(ln.ends[0].closed && ln.ends[1].closed)) {
        pump(ln, no_limit);
    }
    if (ln.relay_dropped > 0) {
        log_line("line: %lld bytes dropped for a closed side", ln.relay_dropped);
    }
}
