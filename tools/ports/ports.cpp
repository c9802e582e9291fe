/*
 * Lists the serial ports with what delays or bars their use, or tests one port by timing the echo
 * of single bytes. ports_main reads the whole command line before it touches a port, then takes
 * one of two ways: test_port binds the device and test_bound_port measures it, or the records from
 * ports_list go through ports_text or ports_json to stdout. In a record a negative number or an
 * empty string means that nothing is known or there is nothing to tell; JSON writes null for it.
 */
#include "tools/ports/ports.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "toolkit/port.h"
#include "toolkit/settings.h"
#include "toolkit/tool_frame.h"

namespace {

// The test runs at this speed, and the hold and byte times are worked out from it: at ten bits to
// a character, one takes about 1.04 ms.
constexpr int16_t line_speed = 9600;
// An adapter's echo comes within milliseconds; a cable never sends one.
constexpr int echo_wait_ms = 2000;
// Before the test byte goes, the line is left this long to settle after its new settings (an
// adapter, a peer noticing them), and what it brings meanwhile is dropped; a line that brings
// more than stale_limit bytes is busy with something else.
constexpr int settle_ms = 100;
constexpr int stale_limit = 4096;
// Round trips measured; their median is the figure given.
constexpr int round_trips = 9;
// A UART below its trigger level hands a byte on after its time-out of four characters.
constexpr int uart_timeout_chars = 4;

// This is a printf format that takes the program's name twice: both callers must pass it two
// times, and a per cent sign added to the text has to be doubled.
const char* const usage =
    "usage: %s [-a] [--json]\n"
    "       %s DEVICE\n"
    "Lists the serial ports, or tests one: sends 0x00 bytes on DEVICE one after the other and\n"
    "says whether they come back (an infrared adapter) or not (a cable), and how fast.\n"
    "  -a ......... also the UARTs with nothing behind them\n"
    "  --json ..... the listing as JSON\n"
    "  -h, --help . this text; --version: the version\n";

// The caller writes its reason first, then returns this result as the exit status.
int wrong_command_line() {
    std::fprintf(stderr, usage, program_name, program_name);
    return 1;
}

// Where the system's port information is read: the system's own, or a test's tree.
std::string ports_root() {
    const char* root = std::getenv("OMBRIX_PORTS_ROOT");
    return root != nullptr ? root : "";
}

// The receive trigger is looked at before the latency timer, and only when both are negative is
// the latency called not known. A trigger of 8 bytes gives a hold of 4 ms; no trigger and a timer
// of 16 give "up to 16 ms".
std::string latency_text(const serial_port& port) {
    int hold = ports_hold_ms(port);
    if (port.trigger_bytes > 1) {
        return "holds a lone received byte " + std::to_string(hold) + " ms (receive trigger " +
               std::to_string(port.trigger_bytes) + " bytes); " +
               (port.tunable ? "the tools set the trigger to 1 while they run"
                             : "only root may set the trigger: see LATENCY in the manual");
    }
    if (port.trigger_bytes >= 0) {
        return "hands each received byte on at once (receive trigger 1 byte)";
    }
    if (port.latency_timer_ms > 1) {
        return "holds received bytes up to " + std::to_string(hold) + " ms (latency timer); " +
               (port.tunable ? "the tools ask for 1 ms while they run"
                             : "see LATENCY in the manual");
    }
    if (port.latency_timer_ms >= 0) {
        return "latency timer " + std::to_string(port.latency_timer_ms) + " ms";
    }
    return "receive latency not known";
}

// Called only when access_known is set; without that, a false may_open would read as a refusal.
std::string access_text(const serial_port& port) {
    if (port.may_open) {
        return "you may open it";
    }
    if (!port.group.empty()) {
        return "you may not open it: join the group " + port.group + " (sudo usermod -aG " +
               port.group + " $USER, then log in again)";
    }
    return "you may not open it: see the udev rule under LATENCY in the manual";
}

// The facts are gathered first and joined afterwards, so one that is missing leaves no stray
// separator. A UART with nothing behind it gets no word on latency, access or use.
std::string port_line(const serial_port& port) {
    std::vector<std::string> fields;
    if (!port.present) {
        fields.push_back("nothing behind it");
    }
    if (!port.stable_name.empty()) {
        fields.push_back("stable name " + port.stable_name);
    }
    if (!port.driver.empty()) {
        fields.push_back("driver " + port.driver +
                         (port.uart.empty() ? "" : " (" + port.uart + ")"));
    }
    if (!port.usb_id.empty()) {
        fields.push_back("USB " + port.usb_id + (port.product.empty() ? "" : " " + port.product));
    } else if (!port.product.empty()) {
        fields.push_back(port.product);
    }
    if (port.present) {
        fields.push_back(latency_text(port));
        if (port.access_known) {
            fields.push_back(access_text(port));
        }
        // An empty holders means "not in use" only when the holders could be found out, hence the
        // flag of its own.
        if (port.holders_known) {
            fields.push_back(port.holders.empty() ? "not in use" : "in use by " + port.holders);
        }
    }
    std::string line = port.device + ":";
    for (std::size_t i = 0; i < fields.size(); i++) {
        line += (i == 0 ? " " : "; ") + fields[i];
    }
    return line + "\n";
}

// Gives a quoted JSON string, or null for an empty text. A quote or backslash gets a backslash
// before it, and a control character becomes a four-digit escape, 0x09 ending in 0009; other
// bytes, UTF-8 ones among them, pass unchanged.
std::string json_string(const std::string& text) {
    if (text.empty()) {
        return "null";
    }
    std::string quoted = "\"";
    for (char c : text) {
        // Where char is signed, a byte from 0x80 up would be negative and count as a control
        // character without this cast.
        unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// Only negative values become null; 0 is a real figure and stays 0.
std::string json_number(int value) {
    return value < 0 ? "null" : std::to_string(value);
}

std::string json_bool(bool value) {
    return value ? "true" : "false";
}

// Sends one 0x00 byte and waits for its echo: 1 with the round trip in *ms, 0 none within
// echo_wait_ms, -1 the port did not take the byte. Other bytes meanwhile are counted in *other.
int round_trip(double* ms, int* other) {
    using clock = std::chrono::steady_clock;
    auto elapsed_ms = [](clock::time_point since) {
        return std::chrono::duration<double, std::milli>(clock::now() - since).count();
    };
    // The clock starts before the byte is handed over, so the time the port takes to accept it is
    // part of the trip, and both loops share the one limit of echo_wait_ms.
    clock::time_point start = clock::now();
    while (tty_put_byte(0x00) == 0) {
        if (elapsed_ms(start) > echo_wait_ms) {
            return -1;
        }
    }
    uint8_t byte = 0;
    while (elapsed_ms(start) < echo_wait_ms) {
        if (tty_poll_byte(&byte) == 0) {
            continue;
        }
        // The first 0x00 ends the trip; a 0x41 that comes before it is only counted, and the wait
        // goes on.
        if (byte == 0x00) {
            *ms = elapsed_ms(start);
            return 1;
        }
        (*other)++;
    }
    return 0;
}

// Measures the round trip of a 0x00 byte on a bound port, several times, and says what the line
// is. One trip alone lands anywhere in an adapter's latency period; the trips that follow it
// start where a tool's next frame would, right after an echo came.
int test_bound_port(const char* name) {
    using clock = std::chrono::steady_clock;
    auto elapsed_ms = [](clock::time_point since) {
        return std::chrono::duration<double, std::milli>(clock::now() - since).count();
    };
    uint8_t byte = 0;
    int stale = 0;
    clock::time_point bound = clock::now();
    // Reading the line empty before the first trip keeps a 0x00 that arrives in this time from
    // being taken for an echo.
    while (elapsed_ms(bound) < settle_ms) {
        if (tty_poll_byte(&byte) != 0 && ++stale >= stale_limit) {
            std::fprintf(stderr, "%s: %s keeps bringing bytes; is a handheld sending?\n",
                         program_name, name);
            return 1;
        }
    }
    int other = 0;
    std::vector<double> trips;
    for (int i = 0; i < round_trips; i++) {
        double ms = 0;
        int got = round_trip(&ms, &other);
        if (got < 0) {
            std::fprintf(stderr, "%s: %s does not take a byte\n", program_name, name);
            return 1;
        }
        // One missing echo ends the measuring, so a cable costs a single wait of 2 seconds instead
        // of nine. Trips already timed are kept and still give a median.
        if (got == 0) {
            break;  // an echo lost on a line that echoed, or none at all: a cable
        }
        trips.push_back(ms);
    }
    if (other > 0) {
        std::printf("%s: %d other bytes came meanwhile; a handheld may be sending\n", name, other);
    }
    // A line without echo is a result and not a failure, so the status is 0. Past this point trips
    // holds at least one value, which the median needs.
    if (trips.empty()) {
        std::printf("%s: no echo: a cable; give -ne to every tool\n", name);
        return 0;
    }
    // The stable name is preferred in the advice; the name given on the command line stands in
    // when there is none.
    std::string stable = ports_stable_name(ports_root(), name);
    std::printf("%s: echoes: an infrared adapter or a line with echo; use IRDEVICE=%s\n", name,
                stable.empty() ? name : stable.c_str());
    std::sort(trips.begin(), trips.end());
    std::size_t n = trips.size();
    // Nine trips give the fifth in order of size; eight, after a lost echo, give the mean of the
    // fourth and fifth. One slow trip hardly moves the figure.
    double median = n % 2 == 1 ? trips[n / 2] : (trips[n / 2 - 1] + trips[n / 2]) / 2;
    // The byte's own line time is part of the restore's line time; what comes on top of it
    // is what every echo turn adds.
    double byte_ms = 10 * 1000.0 / line_speed;
    std::printf(
        "%s: round trip %.1f ms (the median of %d); a full restore will take about %.2f times "
        "its line time here\n",
        name, median, static_cast<int>(n), restore_time_factor(median - byte_ms, line_speed));
    return 0;
}

int test_port(const char* name) {
    int16_t bound = tty_bind(name, line_speed);
    if (bound == tty_held) {
        return 1;  // the right port, only busy: tty_bind has said what to do
    }
    // Any other failure may come from a wrong name, so the message points to the listing.
    if (bound != tty_bound) {
        std::fprintf(stderr, "%s: nothing was sent; run %s alone to list the serial ports\n",
                     program_name, program_name);
        return 1;
    }
    return test_bound_port(name);
}

}  // namespace

// With a trigger above 1 the hold is the UART's time-out, whatever the trigger's size: (4 * 10 *
// 1000 + 4800) / 9600 gives 4 ms, the added half of line_speed rounding to the nearest. A trigger
// of 0 or 1 holds nothing. With no trigger known the latency timer is returned as it is, negative
// when that is not known either.
int ports_hold_ms(const serial_port& port) {
    if (port.trigger_bytes > 1) {
        return (uart_timeout_chars * 10 * 1000 + line_speed / 2) / line_speed;
    }
    if (port.trigger_bytes >= 0) {
        return 0;
    }
    return port.latency_timer_ms;
}

std::string ports_text(const std::vector<serial_port>& ports, bool all) {
    std::string text;
    int hidden = 0;
    for (const serial_port& port : ports) {
        if (port.present || all) {
            text += port_line(port);
        } else {
            hidden++;
        }
    }
    // Tested before the note on hidden UARTs is added: when three UARTs are all left out, the text
    // says that no ports were found and then that 3 were left out.
    if (text.empty()) {
        text = "no serial ports found\n";
    }
    if (hidden > 0) {
        text += "(" + std::to_string(hidden) + " UART" + (hidden == 1 ? "" : "s") +
                " with nothing behind left out; -a lists them)\n";
    }
    return text;
}

std::string ports_json(const std::vector<serial_port>& ports, bool all) {
    std::string text = "[";
    // Also remembers whether an object has been written: the comma appears only after the first
    // one, so none trails at the end, and the closing line can tell an empty list, which comes out
    // as a bare pair of brackets.
    const char* separator = "\n";
    for (const serial_port& p : ports) {
        if (!p.present && !all) {
            continue;
        }
        text += separator;
        separator = ",\n";
        // Null keeps "not known" apart from a real answer: hold_ms is null when ports_hold_ms
        // gives a negative value, and may_open is written as false only when access_known is set.
        text += "  {\"device\": " + json_string(p.device) +
                ", \"stable_name\": " + json_string(p.stable_name) +
                ", \"driver\": " + json_string(p.driver) + ", \"uart\": " + json_string(p.uart) +
                ", \"usb_id\": " + json_string(p.usb_id) +
                ", \"product\": " + json_string(p.product) +
                ", \"present\": " + json_bool(p.present) +
                ", \"receive_trigger_bytes\": " + json_number(p.trigger_bytes) +
                ", \"latency_timer_ms\": " + json_number(p.latency_timer_ms) +
                ", \"hold_ms\": " + json_number(ports_hold_ms(p)) +
                ", \"tunable\": " + json_bool(p.tunable) +
                ", \"may_open\": " + (p.access_known ? json_bool(p.may_open) : "null") +
                ", \"group\": " + json_string(p.group) +
                ", \"in_use_by\": " + json_string(p.holders) + "}";
    }
    return text + (separator[0] == ',' ? "\n]\n" : "]\n");
}

int ports_main(int argc, char** argv) {
    // Declared outside the try block, so the session still exists when the handler calls
    // tool_caught_end.
    tool_session session;
    program_name = argc > 0 && argv[0] != nullptr ? argv[0] : "ports";
    try {
        bool all = false, json = false;
        std::vector<const char*> devices;
        for (int i = 1; i < argc; i++) {
            const char* arg = argv[i];
            // Help and version act as soon as they are met: what follows them is not looked at,
            // while a wrong option before them ends the run first.
            if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
                std::printf(usage, program_name, program_name);
                return 0;
            } else if (std::strcmp(arg, "--version") == 0) {
                std::printf("Ombrix Ports Ver %s%s", tool_version, tool_copyright);
                return 0;
            } else if (std::strcmp(arg, "-a") == 0) {
                all = true;
            } else if (std::strcmp(arg, "--json") == 0) {
                json = true;
            } else if (arg[0] == '-') {
                // A lone "-" lands here too. The advice works because ./-x starts with a dot and
                // is then taken as a device.
                std::fprintf(stderr,
                             "%s: %s is not an option; for a device of that name write ./%s\n",
                             program_name, arg, arg);
                return wrong_command_line();
            } else {
                devices.push_back(arg);
            }
        }
        // Devices are all collected before they are judged, so the message can give their number:
        // three of them yield "3 devices", the first two names and dots.
        if (devices.size() > 1) {
            std::string how_many = devices.size() == 2 ? "two" : std::to_string(devices.size());
            std::fprintf(stderr, "%s: %s devices, %s and %s%s; give one\n", program_name,
                         how_many.c_str(), devices[0], devices[1],
                         devices.size() > 2 ? " ..." : "");
            return wrong_command_line();
        }
        const char* device = devices.empty() ? nullptr : devices[0];
        if (device != nullptr && (all || json)) {
            std::fprintf(stderr, "%s: -a and --json are for the listing, not with DEVICE\n",
                         program_name);
            return wrong_command_line();
        }
        if (device != nullptr) {
            int status = test_port(device);
            std::fflush(stdout);
            return status;
        }
        std::vector<serial_port> ports = ports_list(ports_root());
        std::fputs((json ? ports_json(ports, all) : ports_text(ports, all)).c_str(), stdout);
        // The listing is all that this way produces, so output that cannot be written out, as on a
        // full disk, makes the status 1.
        return std::fflush(stdout) == 0 ? 0 : 1;
    } catch (...) {
        return tool_caught_end();
    }
}
