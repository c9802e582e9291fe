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
#include <string>

#include "platform/dos.h"
#include "platform/ports.h"
#include "platform/posix/host.h"

namespace {

volatile std::sig_atomic_t end_requested = 0;

std::map<int, std::string> device_names;

bool keyboard_saved = false;
termios keyboard_settings{};
bool keyboard_pollable = false;  // standard input can wake a wait (terminal, pipe, socket)
bool keyboard_readable = false;  // standard input can bring a key at all (not /dev/null, not EOF)
// The port is asked for every byte, most of them already in the driver's buffer: standard input
// is looked at after every wait (which a key ends at once) and every so many looks between.
constexpr int looks_between_waits = 64;
bool waited_since_look = true;
int looks_without_wait = 0;

int open_error = 0;  // errno of the last dos_open that failed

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
    std::string aux_name = dos_aux_name();
    const char* name = aux_name.c_str();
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
    if (!waited_since_look && ++looks_without_wait < looks_between_waits) {
        return false;
    }
    waited_since_look = false;
    looks_without_wait = 0;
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
    waited_since_look = true;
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
    open_error = 0;
    int fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        open_error = errno;
        return -1;
    }
    if (fd > 32767) {
        close(fd);
        open_error = EMFILE;
        return -1;
    }
    // Two tools must never share a port: an advisory lock holds for root too.
    if (isatty(fd) && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        open_error = errno = EBUSY;
        return -1;
    }
    device_names[fd] = name;
    return static_cast<int16_t>(fd);
}

std::string dos_open_failure(const char* name) {
    std::string why = std::strerror(open_error);
    if (open_error == EBUSY) {
        // Held under another tool's lock, or in exclusive use (TIOCEXCL) by some other program.
        char* real = realpath(name, nullptr);  // the path a holder's /proc link names
        std::string holders = ports_holders("", real != nullptr ? real : name);
        std::free(real);
        why = "in use by another program";
        if (!holders.empty()) {
            why += ": " + holders;
        }
    } else if (open_error == EACCES) {
        serial_port port;
        port.device = name;
        ports_access("", port);
        if (!port.group.empty()) {
            why += " (the members of group " + port.group + " may open it)";
        }
    }
    return why;
}

int16_t dos_open_in_use() {
    return open_error == EBUSY ? 1 : 0;
}

std::string dos_aux_name() {
    const char* name = std::getenv("AUXDEVICE");
    return name == nullptr || *name == '\0' ? "/dev/ttyS0" : name;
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
    mcd_driver_flush();
    host_wait(-1, 0, 50);
}

int16_t dos_receive_hold_ms(int16_t handle) {
    return mcd_driver_hold_ms(handle);
}

void dos_expect_bytes(int16_t handle, uint16_t count) {
    mcd_driver_expect(handle, count);
}

namespace {

// A name beside base that no file has: base and six letters or digits.
std::string fresh_name(const std::string& base) {
    static uint64_t state = 0;
    if (state == 0) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        state = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
                (static_cast<uint64_t>(getpid()) << 40) ^ 0x9E3779B97F4A7C15u;
    }
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name = base;
    for (int i = 0; i < 6; i++) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        name += letters[state % 62];
    }
    return name;
}

// Creates a new file of its own beside base: never an existing file or a link planted there.
int create_beside(const std::string& base, mode_t mode, std::string& path) {
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string name = fresh_name(base);
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                      mode);
        if (fd >= 0) {
            path = name;
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

std::string directory_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A rename is on the disk once its directory is.
void sync_directory(const std::string& path) {
    int fd = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);  // some file systems cannot sync a directory; the rename stands either way
        close(fd);
    }
}

// Makes target~ the old target while the target itself stays: a second link, renamed over
// target~ in one step. Where the file system has no hard links, the target itself is moved
// (moved set). 1 done, 0 failed (errno).
int16_t keep_old_target(const std::string& target, bool& moved) {
    moved = false;
    std::string kept = target + "~";
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string link_name = fresh_name(kept + ".");
        if (link(target.c_str(), link_name.c_str()) == 0) {
            if (rename(link_name.c_str(), kept.c_str()) == 0) {
                return 1;
            }
            int error = errno;
            unlink(link_name.c_str());
            errno = error;
            return 0;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK && errno != ENOSYS &&
        errno != EXDEV) {
        return 0;
    }
    if (rename(target.c_str(), kept.c_str()) != 0) {
        return 0;
    }
    moved = true;
    return 1;
}

int16_t open_in_place(const char* name, dos_output& out) {
    out.stream = std::fopen(name, "wb");
    if (out.stream == nullptr) {
        return 0;
    }
    out.way = output_in_place;
    out.target = name;
    return 1;
}

int64_t size_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

}  // namespace

int16_t dos_output_open(const char* name, dos_output& out) {
    out = dos_output{};
    out.target = name;
    struct stat st {};
    bool exists = stat(name, &st) == 0;
    if (!exists && errno != ENOENT) {
        return 0;
    }
    struct stat link_st {};
    bool is_link = lstat(name, &link_st) == 0 && S_ISLNK(link_st.st_mode);
    if ((exists && !S_ISREG(st.st_mode)) || (!exists && is_link)) {
        // A device or a fifo; a directory, which the open refuses; a link to nothing yet, which
        // the open creates.
        out.stream = std::fopen(name, "wb");
        out.way = output_direct;
        return out.stream != nullptr ? 1 : 0;
    }
    if (exists) {
        int probe = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (probe < 0) {
            return 0;  // a file the user may not write is not replaced either
        }
        close(probe);
        if (is_link) {
            char* real = realpath(name, nullptr);
            if (real == nullptr) {
                return 0;
            }
            out.target = real;
            std::free(real);
        }
        out.keep_old = st.st_size > 0;
    }
    if (out.keep_old) {
        struct stat kept {};
        if (lstat((out.target + "~").c_str(), &kept) == 0 && S_ISDIR(kept.st_mode)) {
            errno = EISDIR;
            return -1;
        }
    }
    // Private until its mode is set: the old file's, or the default one under the umask.
    int fd = create_beside(out.target + ".part.", exists ? 0600 : 0666, out.writing);
    if (fd < 0) {
        if (errno != EACCES && errno != EPERM && errno != ENAMETOOLONG) {
            return 0;
        }
        bool had_old = out.keep_old;
        int error = errno;
        if (open_in_place(name, out) == 0) {
            return 0;
        }
        out.old_lost = had_old;
        out.error = error;
        return 1;
    }
    if (exists) {
        // Ownership as the old file had it where the tool may give it (root), else its group
        // where the user belongs to it; the mode without set-id bits. A group that stays the
        // user's own gets none of the old group's rights.
        mode_t mode = st.st_mode & 0777;
        if (geteuid() == 0) {
            if (fchown(fd, st.st_uid, st.st_gid) != 0) {
                mode &= ~static_cast<mode_t>(070);
            }
        } else if (st.st_gid != getegid() && fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
            mode &= ~static_cast<mode_t>(070);
        }
        fchmod(fd, mode);
    }
    out.stream = fdopen(fd, "wb");
    if (out.stream == nullptr) {
        int error = errno;
        close(fd);
        unlink(out.writing.c_str());
        out.writing.clear();
        errno = error;
        return 0;
    }
    out.way = output_beside;
    return 1;
}

int16_t dos_output_commit(dos_output& out) {
    mcd_driver_flush();  // an answer already sent goes out before the disk is waited for
    std::FILE* stream = out.stream;
    out.stream = nullptr;
    struct stat st {};
    bool ok = std::fflush(stream) == 0;
    int error = errno;
    if (ok && fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode) &&
        fsync(fileno(stream)) != 0) {
        ok = false;  // devices and pipes have nothing to commit
        error = errno;
    }
    if (std::fclose(stream) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        errno = error;
        return 0;
    }
    if (out.way != output_beside) {
        return 1;
    }
    bool moved = false;
    if (out.keep_old && keep_old_target(out.target, moved) == 0) {
        return -1;
    }
    if (rename(out.writing.c_str(), out.target.c_str()) != 0) {
        error = errno;
        if (moved) {
            rename((out.target + "~").c_str(), out.target.c_str());
        }
        errno = error;
        return -2;
    }
    out.writing.clear();
    sync_directory(out.target);
    return 1;
}

int16_t dos_output_abandon(dos_output& out) {
    if (out.stream != nullptr) {
        std::fclose(out.stream);
        out.stream = nullptr;
    }
    if (out.way == output_direct) {
        return 0;
    }
    std::string path = out.way == output_in_place ? out.target : out.writing;
    if (path.empty()) {
        return 0;
    }
    int64_t size = size_of(path);
    if (size <= 0) {
        if (out.way == output_beside) {
            unlink(path.c_str());  // nothing received: nothing left behind
            out.writing.clear();
        }
        return 0;
    }
    out.kept = path;
    if (out.way == output_beside) {
        std::string part = out.target + ".part";
        if (rename(path.c_str(), part.c_str()) == 0) {
            out.kept = part;
            out.writing.clear();
        }
    }
    out.kept_bytes = size;
    return 1;
}

std::FILE* dos_input_open(const char* name) {
    std::FILE* file = std::fopen(name, "rb");
    struct stat st {};
    if (file != nullptr && fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(file);  // a directory opens as a stream here, but cannot be read
        errno = EISDIR;
        return nullptr;
    }
    return file;
}

int16_t dos_ask_yes(const char* question) {
    if (!isatty(0) || !isatty(STDERR_FILENO) || in_background()) {
        return -1;
    }
    std::fputs(question, stderr);
    std::fflush(stderr);
    // The answer is a line as the shell would read it; the keyboard's own mode comes back after.
    termios now{};
    bool known = tcgetattr(0, &now) == 0;
    termios asking = keyboard_saved ? keyboard_settings : now;
    asking.c_lflag |= ICANON | ECHO;
    if (known) {
        tcsetattr(0, TCSANOW, &asking);
    }
    char first = '\0';
    char c = 0;
    while (read(0, &c, 1) == 1 && c != '\n' && c != '\r') {
        if (first == '\0' && c != ' ' && c != '\t') {
            first = c;
        }
    }
    if (known) {
        tcsetattr(0, TCSANOW, &now);
    }
    return first == 'y' || first == 'Y' ? 1 : 0;
}

int16_t dos_error_is_terminal() {
    return isatty(STDERR_FILENO) ? 1 : 0;
}
