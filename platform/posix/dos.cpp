// DOS services on a POSIX host: devices are paths, the keyboard is standard input, the clock is
// time(2), and SIGINT, SIGTERM, SIGHUP and SIGQUIT count as a key press.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "platform/dos.h"
#include "platform/posix/host.h"

namespace {

volatile std::sig_atomic_t end_requested = 0;

std::map<int, std::string> device_names;

bool keyboard_saved = false;
termios keyboard_settings{};
bool keyboard_pollable = false;  // standard input can wake a wait (terminal, pipe, socket)
bool keyboard_readable = false;  // standard input can bring a key at all (not /dev/null, not EOF)

int aux_fd = -1;
uint8_t aux_buffer[256];
int aux_length = 0;
int aux_position = 0;

void on_signal(int) {
    end_requested = 1;
}

void install_signals() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a wait returns at once
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaction(signal, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);  // a lost line is seen as a write error instead
    std::signal(SIGXFSZ, SIG_IGN);  // a file-size limit is seen as a failed write instead
}

void open_missing_std_streams() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) < 0) {
            int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null_fd >= 0 && null_fd != fd) {
                dup2(null_fd, fd);
                close(null_fd);
            }
        }
    }
}

// A tool started in the background must not touch its terminal (SIGTTOU would stop it), and the
// keys typed there are the shell's, not the tool's.
bool in_background() {
    pid_t foreground = tcgetpgrp(0);
    return foreground >= 0 && foreground != getpgrp();
}

void setup_keyboard() {
    struct stat st {};
    if (fstat(0, &st) != 0) {
        return;
    }
    if (isatty(0) && in_background()) {
        return;
    }
    if (isatty(0) && tcgetattr(0, &keyboard_settings) == 0) {
        termios raw = keyboard_settings;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(0, TCSANOW, &raw) == 0) {
            keyboard_saved = true;
        }
        keyboard_pollable = true;
    } else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        keyboard_pollable = true;
    }
    keyboard_readable = keyboard_pollable || S_ISREG(st.st_mode);
}

int bytes_waiting_on_stdin() {
    int n = 0;
    if (!keyboard_readable || ioctl(0, FIONREAD, &n) != 0) {
        return 0;
    }
    return n;
}

void open_aux() {
    if (aux_fd >= 0) {
        return;
    }
    const char* name = std::getenv("AUXDEVICE");
    if (name == nullptr || *name == '\0') {
        name = "/dev/ttyS0";
    }
    int fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        throw program_end{1, std::string("cannot open the auxiliary device ") + name + ": " +
                                 std::strerror(errno)};
    }
    if (isatty(fd)) {
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            throw program_end{
                1, std::string("auxiliary device ") + name + " is in use by another program"};
        }
        termios settings{};
        if (tcgetattr(fd, &settings) == 0) {
            speed_t in = cfgetispeed(&settings);
            speed_t out = cfgetospeed(&settings);
            cfmakeraw(&settings);
            settings.c_cflag |= CLOCAL | CREAD;
            cfsetispeed(&settings, in);
            cfsetospeed(&settings, out);
            tcsetattr(fd, TCSANOW, &settings);
        }
    }
    device_names[fd] = name;
    aux_fd = fd;
}

}  // namespace

std::string host_device_name(int fd) {
    auto it = device_names.find(fd);
    return it == device_names.end() ? std::string("the port") : it->second;
}

void host_line_lost(int fd, int error) {
    std::string why = error != 0 ? std::strerror(error) : "closed by the other side";
    throw program_end{1, "lost the line on " + host_device_name(fd) + " (" + why + ")"};
}

bool host_key_waiting() {
    if (end_requested != 0) {
        return true;
    }
    return bytes_waiting_on_stdin() > 0;
}

short host_wait(int fd, short events, int milliseconds) {
    pollfd fds[2];
    int n = 0;
    if (fd >= 0) {
        fds[n++] = {fd, events, 0};
    }
    int keyboard = -1;
    if (keyboard_pollable) {
        keyboard = n;
        fds[n++] = {0, POLLIN, 0};
    }
    if (end_requested != 0) {
        return 0;
    }
    int ready = poll(fds, static_cast<nfds_t>(n), milliseconds);
    if (ready <= 0) {
        return 0;
    }
    if (keyboard >= 0 && fds[keyboard].revents != 0 && bytes_waiting_on_stdin() == 0) {
        keyboard_pollable = false;  // end of input: it will never bring a key
        keyboard_readable = false;
    }
    return fd >= 0 ? fds[0].revents : 0;
}

void dos_start() {
    end_requested = 0;
    open_missing_std_streams();
    install_signals();
    setup_keyboard();
}

void dos_stop() {
    mcd_driver_release();
    if (keyboard_saved) {
        // Put into the background meanwhile (Ctrl-Z, bg), the tool still gives the mode back.
        struct sigaction ignore {};
        struct sigaction before {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGTTOU, &ignore, &before);
        tcsetattr(0, TCSANOW, &keyboard_settings);
        sigaction(SIGTTOU, &before, nullptr);
        keyboard_saved = false;
    }
}

int16_t dos_open(const char* name) {
    int fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    if (fd > 32767) {
        close(fd);
        return -1;
    }
    // Two tools must never share a port: an advisory lock holds for root too.
    if (isatty(fd) && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        errno = EBUSY;
        return -1;
    }
    device_names[fd] = name;
    return static_cast<int16_t>(fd);
}

void dos_close(int16_t handle) {
    device_names.erase(handle);
    close(handle);
}

int16_t dos_ioctl_read(int16_t handle, uint8_t* buffer, uint16_t count) {
    if (handle < 0 || !isatty(handle)) {
        return 0;  // as DOS refuses it for a disk file
    }
    return mcd_driver_ioctl(handle, buffer, count);
}

void dos_aux_output(uint8_t byte) {
    open_aux();
    for (;;) {
        if (host_key_waiting()) {
            dos_exit(1);
        }
        ssize_t n = write(aux_fd, &byte, 1);
        if (n == 1) {
            return;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            host_line_lost(aux_fd, errno);
        }
        host_wait(aux_fd, POLLOUT, 50);
    }
}

uint8_t dos_aux_input() {
    open_aux();
    while (aux_position >= aux_length) {
        if (host_key_waiting()) {
            dos_exit(1);
        }
        ssize_t n = read(aux_fd, aux_buffer, sizeof aux_buffer);
        if (n > 0) {
            aux_length = static_cast<int>(n);
            aux_position = 0;
            break;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            host_line_lost(aux_fd, n == 0 ? 0 : errno);
        }
        host_wait(aux_fd, POLLIN, 50);
    }
    return aux_buffer[aux_position++];
}

int16_t dos_key_waiting() {
    return host_key_waiting() ? 1 : 0;
}

int32_t dos_seconds() {
    return static_cast<int32_t>(std::time(nullptr));
}

uint32_t dos_milliseconds() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<uint64_t>(now.tv_nsec) / 1'000'000u);
}

void dos_idle() {
    host_wait(-1, 0, 50);
}

int16_t dos_receive_hold_ms(int16_t handle) {
    return mcd_driver_hold_ms(handle);
}

int16_t dos_commit(std::FILE* file) {
    int fd = fileno(file);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return 1;  // devices and pipes have nothing to commit
    }
    return fsync(fd) == 0 ? 1 : 0;
}

int16_t dos_keep_old_file(const char* name) {
    struct stat st {};
    if (stat(name, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        return 1;
    }
    int probe = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (probe < 0) {
        return 1;  // not ours to write: the open that follows refuses it as it always has
    }
    close(probe);
    char* real = realpath(name, nullptr);
    if (real == nullptr) {
        return 0;
    }
    std::string file = real;
    std::free(real);
    return std::rename(file.c_str(), (file + "~").c_str()) == 0 ? 1 : 0;
}

int16_t dos_is_directory(std::FILE* file) {
    struct stat st {};
    return fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}
