// line-probe: what this host adds to one echo round trip on a paced pseudo-terminal, whatever
// the tool. Two processes that do nothing else play the two ends: one writes a byte to the slave
// and waits in poll(2) for its echo; the other reads it from the master, sleeps until one byte
// time has passed since it read it, and writes it back, as handheld-sim does on a paced line.
// Prints the round trip beyond the byte time in microseconds (mean, median, 90th percentile):
// the least that each byte a tool must see echoed before it writes the next costs on this host.
//
//   line-probe [--baud N] [--count N]

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

int64_t clock_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1 && (p.revents & POLLIN) != 0;
}

// The master's end: echoes count bytes, each one byte time after it was read.
void echo_side(int master, int count, int64_t byte_ns) {
#ifdef __linux__
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    for (int i = 0; i < count; i++) {
        uint8_t byte = 0;
        if (!wait_readable(master) || read(master, &byte, 1) != 1) {
            _exit(1);
        }
        int64_t due = clock_ns() + byte_ns;
        for (int64_t now = clock_ns(); now < due; now = clock_ns()) {
            timespec wait{0, static_cast<long>(due - now)};
            ppoll(nullptr, 0, &wait, nullptr);
        }
        if (write(master, &byte, 1) != 1) {
            _exit(1);
        }
    }
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    long baud = 9600, count = 2000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--baud") == 0) {
            baud = std::strtol(argv[i + 1], nullptr, 10);
        } else if (std::strcmp(argv[i], "--count") == 0) {
            count = std::strtol(argv[i + 1], nullptr, 10);
        }
    }
    if (baud < 300 || count < 10 || count > 1'000'000) {
        std::fprintf(stderr, "usage: line-probe [--baud N (>= 300)] [--count N (10-1000000)]\n");
        return 2;
    }
    int64_t byte_ns = 10'000'000'000LL / baud;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("line-probe: pseudo-terminal");
        return 2;
    }
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    termios raw{};
    if (slave < 0 || tcgetattr(slave, &raw) != 0) {
        std::perror("line-probe: pseudo-terminal");
        return 2;
    }
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    pid_t echo = fork();
    if (echo == 0) {
        close(slave);
        echo_side(master, static_cast<int>(count), byte_ns);
    }
    std::vector<int64_t> excess;
    for (long i = 0; i < count; i++) {
        uint8_t byte = 'x';
        int64_t sent = clock_ns();
        if (write(slave, &byte, 1) != 1 || !wait_readable(slave) || read(slave, &byte, 1) != 1) {
            std::fprintf(stderr, "line-probe: the echo did not come\n");
            kill(echo, SIGKILL);
            return 1;
        }
        excess.push_back(clock_ns() - sent - byte_ns);
    }
    int status = 0;
    waitpid(echo, &status, 0);
    std::sort(excess.begin(), excess.end());
    double sum = 0;
    for (int64_t e : excess) {
        sum += static_cast<double>(e);
    }
    size_t n = excess.size();
    std::printf("excess_us mean=%.1f median=%.1f p90=%.1f count=%zu\n",
                sum / 1e3 / static_cast<double>(n), static_cast<double>(excess[n / 2]) / 1e3,
                static_cast<double>(excess[n * 9 / 10]) / 1e3, n);
    return 0;
}
