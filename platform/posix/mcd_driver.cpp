// The MCD driver stand-in, bound to a terminal device: a serial port, a USB serial adapter or a
// pseudo-terminal. It answers the identification and entry-table requests and serves entries 1
// (configure the line), 8 (take one received byte) and 9 (send one byte) through the far model.
// Entry 8 reads whatever has come into a buffer of its own; while the echoes of a batch it has
// written are still crossing the line, it sleeps by line time instead of waking for each byte.
// Entry 9 gathers the bytes of a run of sends and writes them in one go before anything reads,
// waits or ends.
//
// Every echo turn of the protocol waits for one byte, so the port must hand over each byte as it
// comes: entry 1 asks a UART for a receive FIFO trigger of one byte and a USB adapter for low
// latency, reads back what the port now holds, and the release puts both back.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#ifdef __linux__
#include <linux/serial.h>
#include <sys/sysmacros.h>
#endif

#include "platform/dos.h"
#include "platform/far.h"
#include "platform/line_pace.h"
#include "platform/mcd_interface.h"
#include "platform/mcd_requests.h"
#include "platform/posix/host.h"

namespace {

constexpr int receive_wait_ms = 20;  // entry 8 waits this long at most before "none has come"
constexpr int send_wait_ms = 20;
constexpr int ending_wait_ms = 1000;  // at the end, a port that takes nothing this long is left

int bound_fd = -1;
bool exclusive = false;
bool low_latency_added = false;  // the driver set the flag, so the release clears it
std::string trigger_path;        // the UART's rx_trig_bytes, when the driver changed it
int saved_trigger = 0;
int hold_ms = 0;  // what the port still holds a received byte for, as read back

uint8_t receive_buffer[1024];
int receive_length = 0;
int receive_position = 0;
line_pace pace;

uint8_t send_buffer[1024];
int send_length = 0;

struct line_speed {
    uint16_t bits_per_second;
    speed_t constant;
};

constexpr line_speed speeds[] = {
    {300, B300},   {1200, B1200},   {2400, B2400},   {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600},
};

// The speed asked for, or 9600 bit/s for one the driver does not offer.
line_speed speed_for(uint16_t bits_per_second) {
    for (const line_speed& speed : speeds) {
        if (speed.bits_per_second == bits_per_second) {
            return speed;
        }
    }
    return {9600, B9600};
}

int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A read that does not wait: the byte count, 0 when none has come. Ends the program when the
// line is gone.
ssize_t read_waiting(short ready) {
    ssize_t n = read(bound_fd, receive_buffer, sizeof receive_buffer);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if ((ready & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            host_line_lost(bound_fd, EIO);  // would wake every wait at once: a spin
        }
        return 0;
    }
    if (n <= 0) {
        host_line_lost(bound_fd, n == 0 ? 0 : errno);
    }
    return n;
}

// Sets (on) or clears the serial driver's low-latency flag; true when this changed it. A
// pseudo-terminal refuses, which is no matter.
bool change_low_latency([[maybe_unused]] int fd, [[maybe_unused]] bool on) {
#ifdef __linux__
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0 || ((serial.flags & ASYNC_LOW_LATENCY) != 0) == on) {
        return false;
    }
    if (on) {
        serial.flags |= ASYNC_LOW_LATENCY;
    } else {
        serial.flags &= ~ASYNC_LOW_LATENCY;
    }
    return ioctl(fd, TIOCSSERIAL, &serial) == 0;
#else
    return false;
#endif
}

// The number in a small sysfs file, or -1 when it cannot be read.
int read_number(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    char text[16] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0 || text[0] < '0' || text[0] > '9') {
        return -1;
    }
    return std::atoi(text);
}

bool write_number(const std::string& path, int value) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;  // not root, or no such file: the port keeps its setting
    }
    char text[16];
    int length = std::snprintf(text, sizeof text, "%d\n", value);
    bool written = write(fd, text, static_cast<size_t>(length)) == length;
    close(fd);
    return written;
}

// The sysfs folder of the terminal device behind fd ("" for none, as for a pseudo-terminal).
std::string sysfs_folder([[maybe_unused]] int fd) {
#ifdef __linux__
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        return "";
    }
    std::string folder = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                         std::to_string(minor(st.st_rdev)) + "/";
    return access(folder.c_str(), F_OK) == 0 ? folder : "";
#else
    return "";  // no sysfs: the port keeps its settings and nothing is reported
#endif
}

// A UART below its trigger level holds bytes until its time-out of four characters; a USB
// adapter holds them for its latency timer. Sets hold_ms to what the port holds them for now.
void request_fastest_receive(int fd, uint16_t bits_per_second) {
    hold_ms = 0;
    std::string folder = sysfs_folder(fd);
    if (folder.empty()) {
        return;
    }
    std::string trigger = folder + "rx_trig_bytes";
    int before = read_number(trigger);
    if (before > 1 && write_number(trigger, 1)) {
        trigger_path = trigger;
        saved_trigger = before;
    }
    int now = read_number(trigger);
    if (now > 1) {
        hold_ms = (4 * 10 * 1000 + bits_per_second / 2) / bits_per_second;
        return;
    }
    int latency = read_number(folder + "device/latency_timer");
    if (latency > 0) {
        hold_ms = latency;
    }
}

uint16_t configure_line(const uint16_t* words, int count) {
    if (count < 3 || bound_fd < 0) {
        return 0;
    }
    const uint8_t* parameters = far_memory({words[1], words[2]}, mcd_line_size);
    if (parameters == nullptr) {
        return 0;
    }
    termios settings{};
    if (tcgetattr(bound_fd, &settings) != 0) {
        return 0;
    }
    cfmakeraw(&settings);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    line_speed speed = speed_for(get_word(parameters));
    cfsetispeed(&settings, speed.constant);
    cfsetospeed(&settings, speed.constant);
    tcsetattr(bound_fd, TCSANOW, &settings);
    pace_configure(pace, speed.bits_per_second);
    exclusive = ioctl(bound_fd, TIOCEXCL) == 0;
    low_latency_added = change_low_latency(bound_fd, true);
    request_fastest_receive(bound_fd, speed.bits_per_second);
    return 1;
}

// Writes the gathered bytes, waiting until the port has taken them all. ending: the program
// ends (perhaps for a key press, which stays waiting), so keys are not looked at, and a port
// that takes nothing for ending_wait_ms is given up on.
void write_gathered(bool ending) {
    int done = 0;
    int stalled_ms = 0;
    while (done < send_length) {
        ssize_t n = write(bound_fd, send_buffer + done, static_cast<size_t>(send_length - done));
        if (n > 0) {
            int64_t now = monotonic_ns();
            for (ssize_t i = 0; i < n; i++) {
                pace_sent(pace, now);
            }
            done += static_cast<int>(n);
            stalled_ms = 0;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            send_length = 0;
            if (ending) {
                return;  // the program is ending anyway
            }
            host_line_lost(bound_fd, errno);
        }
        if (ending) {
            if (stalled_ms >= ending_wait_ms) {
                break;
            }
            pollfd out{bound_fd, POLLOUT, 0};
            poll(&out, 1, send_wait_ms);
            stalled_ms += send_wait_ms;
            continue;
        }
        if (host_key_waiting()) {
            send_length = 0;
            dos_exit_on_key();
        }
        host_wait(bound_fd, POLLOUT, send_wait_ms);
    }
    send_length = 0;
}

uint16_t take_byte(const uint16_t*, int) {
    if (bound_fd < 0) {
        return mcd_none;
    }
    write_gathered(false);
    if (receive_position >= receive_length) {
        ssize_t n = read_waiting(0);
        bool gathered = false;
        if (n == 0) {
            int64_t now = monotonic_ns();
            pace_empty(pace, now);
            int milliseconds = static_cast<int>(pace_gather_ns(pace, now) / 1'000'000);
            if (milliseconds > 0) {
                // Bytes still on the line that cannot come sooner: sleep until they nearly have.
                host_wait(-1, 0, milliseconds);
                gathered = true;
                n = read_waiting(0);
            } else {
                short ready = host_wait(bound_fd, POLLIN, receive_wait_ms);
                if (ready == 0) {
                    return mcd_none;
                }
                n = read_waiting(ready);
            }
        }
        pace_received(pace, n, monotonic_ns(), gathered);
        if (n == 0) {
            return mcd_none;
        }
        receive_length = static_cast<int>(n);
        receive_position = 0;
    }
    return receive_buffer[receive_position++];
}

uint16_t send_byte(const uint16_t* words, int count) {
    if (count < 1 || bound_fd < 0) {
        return 0;
    }
    if (send_length == static_cast<int>(sizeof send_buffer)) {
        write_gathered(false);
    }
    send_buffer[send_length++] = static_cast<uint8_t>(words[0] & 0xFF);
    return 1;
}

constexpr mcd_entry_table entry_routines = mcd_entries(configure_line, take_byte, send_byte);

}  // namespace

int16_t mcd_driver_ioctl(int fd, uint8_t* buffer, uint16_t count) {
    uint16_t answered = mcd_answer_request(buffer, count, entry_routines);
    if (answered == mcd_function_entries) {
        bound_fd = fd;
        receive_length = 0;
        receive_position = 0;
        send_length = 0;
        pace_configure(pace, 0);
    }
    return answered != 0 ? 1 : 0;
}

void mcd_driver_expect(int fd, uint16_t count) {
    if (fd != bound_fd) {
        return;
    }
    int held = receive_length - receive_position;
    pace_expect(pace, count > held ? count - held : 0);
}

void mcd_driver_flush() {
    if (bound_fd >= 0) {
        write_gathered(false);
    }
}

int16_t mcd_driver_hold_ms(int fd) {
    return fd == bound_fd ? static_cast<int16_t>(hold_ms) : 0;
}

void mcd_driver_release() {
    // Bytes already written stay queued in the kernel; the port's own settings are put back and
    // the exclusive use is given back, so that the next tool can open the port.
    if (bound_fd < 0) {
        return;
    }
    write_gathered(true);
    if (!trigger_path.empty()) {
        tcdrain(bound_fd);  // a new trigger level empties both FIFOs, the last bytes with them
        write_number(trigger_path, saved_trigger);
        trigger_path.clear();
    }
    if (low_latency_added) {
        change_low_latency(bound_fd, false);
        low_latency_added = false;
    }
    if (exclusive) {
        ioctl(bound_fd, TIOCNXCL);
        exclusive = false;
    }
}
