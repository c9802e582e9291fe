/*
 * Turns an asynchronous signal into a readable descriptor: signals_install makes the pipe before
 * the handlers that write to it, and signal_caught gives the number that the last of them stored.
 */
#include "signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

namespace {

volatile sig_atomic_t caught = 0;
int signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
    caught = sig;
    char c = 0;
    ssize_t n = write(signal_pipe[1], &c, 1);
    (void)n;
}

}  // namespace

bool signals_install() {
    if (pipe(signal_pipe) != 0) {
        return false;
    }
    for (int fd : signal_pipe) {
        // Non-blocking, so that a full pipe cannot hang the handler; the byte lost then does not
        // matter, as the pipe is readable already.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, &sa, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
    return true;
}

int signal_fd() {
    return signal_pipe[0];
}

int signal_caught() {
    return caught;
}
