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
#include "platform/received_file.h"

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

void on_signal(int signal) {
    end_requested = signal;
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
            dos_exit_on_key();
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
            dos_exit_on_key();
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

std::string dos_end_signal() {
    switch (end_requested) {
        case 0:
            return "";
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGQUIT:
            return "SIGQUIT";
        default:
            return "a signal";
    }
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

// The file system's part of a receiving tool's file (platform/received_file.h).

int16_t look(const char* name, received_found& found) {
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
        found.kind = received_other;
        return 1;
    }
    if (!exists) {
        found.kind = received_none;
        return 1;
    }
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
        found.target = real;
        std::free(real);
    }
    found.kind = received_plain;
    found.size = static_cast<int64_t>(st.st_size);
    found.mode = static_cast<uint32_t>(st.st_mode);
    found.owner = static_cast<uint32_t>(st.st_uid);
    found.group = static_cast<uint32_t>(st.st_gid);
    return 1;
}

int16_t open_stream(const char* path, dos_output& out) {
    out.stream = std::fopen(path, "wb");
    return out.stream != nullptr ? 1 : 0;
}

// Never an existing file or a link planted there; private until its mode is set: the old
// file's, or the default one under the umask.
int16_t create(const std::string& path, const received_found& found, dos_output& out) {
    bool old = found.kind == received_plain;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                  old ? 0600 : 0666);
    if (fd < 0) {
        return errno == EEXIST ? received_taken : received_refused;
    }
    if (old) {
        // Ownership as the old file had it where the tool may give it (root), else its group
        // where the user belongs to it; the mode without set-id bits. A group that stays the
        // user's own gets none of the old group's rights.
        mode_t mode = static_cast<mode_t>(found.mode) & 0777;
        auto group = static_cast<gid_t>(found.group);
        if (geteuid() == 0) {
            if (fchown(fd, static_cast<uid_t>(found.owner), group) != 0) {
                mode &= ~static_cast<mode_t>(070);
            }
        } else if (group != getegid() && fchown(fd, static_cast<uid_t>(-1), group) != 0) {
            mode &= ~static_cast<mode_t>(070);
        }
        fchmod(fd, mode);
    }
    out.stream = fdopen(fd, "wb");
    if (out.stream == nullptr) {
        int error = errno;
        close(fd);
        unlink(path.c_str());
        errno = error;
        return received_not_opened;
    }
    return received_created;
}

int16_t is_directory(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int16_t make_link(const std::string& from, const std::string& to) {
    if (link(from.c_str(), to.c_str()) == 0) {
        return received_linked;
    }
    if (errno == EEXIST) {
        return received_link_taken;
    }
    bool no_links = errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK || errno == ENOSYS ||
                    errno == EXDEV;
    return no_links ? received_no_links : received_link_failed;
}

int16_t rename_file(const std::string& from, const std::string& to) {
    return rename(from.c_str(), to.c_str()) == 0 ? 1 : 0;
}

void remove_file(const std::string& path) {
    unlink(path.c_str());
}

int64_t size_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int16_t sync_file(std::FILE* stream) {
    struct stat st {};
    if (fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode) && fsync(fileno(stream)) != 0) {
        return 0;  // devices and pipes have nothing to commit
    }
    return 1;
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

uint64_t name_seed() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
           (static_cast<uint64_t>(getpid()) << 40);
}

constexpr received_host file_system = {look,      open_stream,    create,      is_directory,
                                       make_link, rename_file,    remove_file, size_of,
                                       sync_file, sync_directory, name_seed};

}  // namespace

int16_t dos_output_open(const char* name, dos_output& out) {
    return received_open(name, out, file_system);
}

int16_t dos_output_commit(dos_output& out) {
    mcd_driver_flush();  // an answer already sent goes out before the disk is waited for
    return received_commit(out, file_system);
}

int16_t dos_output_abandon(dos_output& out) {
    return received_abandon(out, file_system);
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
    // The answer is a line as the shell would read it; the keyboard's own mode comes back after.
    // The mode is set before the question shows, so that an answer typed at once is echoed.
    termios now{};
    bool known = tcgetattr(0, &now) == 0;
    termios asking = keyboard_saved ? keyboard_settings : now;
    asking.c_lflag |= ICANON | ECHO;
    if (known) {
        tcsetattr(0, TCSANOW, &asking);
    }
    std::fputs(question, stderr);
    std::fflush(stderr);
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
