// The serial ports of a Linux host, read from sysfs, /dev/serial/by-id and /proc. Every path is
// taken under root, so that a test can hand in a tree of its own; other POSIX hosts have no
// sysfs and list nothing.

#include "platform/ports.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The first line of a small file, trailing blanks cut; "" when it cannot be read.
std::string first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return "";
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
        line.pop_back();
    }
    return line;
}

// The number at the start of a small file, or -1.
int number_in(const fs::path& path) {
    std::string text = first_line(path);
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) {
        return -1;
    }
    return std::atoi(text.c_str());
}

bool path_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// The serial core's names for the UART types of the 8250 driver that a PC may hold.
std::string uart_kind(int type) {
    static const char* const kinds[] = {"unknown", "8250",  "16450",   "16550", "16550A",
                                        "Cirrus",  "16650", "16650V2", "16750", "startech",
                                        "16C950",  "16654", "16850",   "RSA"};
    if (type >= 0 && type < static_cast<int>(sizeof kinds / sizeof kinds[0])) {
        return kinds[type];
    }
    return "type " + std::to_string(type);
}

// ttyS2 before ttyS10: names compared with their trailing numbers as numbers.
bool device_before(const serial_port& a, const serial_port& b) {
    auto split = [](const std::string& name) {
        std::size_t digits = name.size();
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) {
            digits--;
        }
        long number = digits < name.size() ? std::atol(name.c_str() + digits) : -1;
        return std::make_pair(name.substr(0, digits), number);
    };
    return split(a.device) < split(b.device);
}

// The by-id names of /dev, by the device they lead to ("ttyUSB0").
std::vector<std::pair<std::string, std::string>> stable_names(const std::string& root) {
    std::vector<std::pair<std::string, std::string>> names;
    std::error_code error;
    fs::path folder = root + "/dev/serial/by-id";
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        std::error_code link_error;
        fs::path target = fs::read_symlink(entry.path(), link_error);
        if (!link_error) {
            names.emplace_back(target.filename().string(),
                               "/dev/serial/by-id/" + entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The USB device above a tty's device folder: vendor:product and product name.
void read_usb_parent(const fs::path& device, const fs::path& sys, serial_port& port) {
    std::error_code error;
    fs::path folder = fs::canonical(device, error);
    if (error) {
        return;
    }
    for (; folder.has_relative_path() && folder != sys; folder = folder.parent_path()) {
        if (path_exists(folder / "idVendor")) {
            port.usb_id = first_line(folder / "idVendor") + ":" + first_line(folder / "idProduct");
            port.product = first_line(folder / "product");
            return;
        }
    }
}

std::string driver_of(const fs::path& device) {
    std::error_code error;
    fs::path driver = fs::read_symlink(device / "driver", error);
    return error ? "" : driver.filename().string();
}

}  // namespace

void ports_access(const std::string& root, serial_port& port) {
    std::string path = root + port.device;
    port.may_open = access(path.c_str(), R_OK | W_OK) == 0;
    port.group.clear();
    struct stat st {};
    if (port.may_open || stat(path.c_str(), &st) != 0 || (st.st_mode & 060) != 060) {
        return;
    }
    if (const group* owner = getgrgid(st.st_gid)) {
        port.group = owner->gr_name;
    }
}

std::string ports_holders(const std::string& root, const std::string& device) {
    std::string holders;
    std::error_code error;
    std::string own = std::to_string(getpid());
    for (const fs::directory_entry& process : fs::directory_iterator(root + "/proc", error)) {
        std::string pid = process.path().filename().string();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit) ||
            (root.empty() && pid == own)) {
            continue;
        }
        std::error_code fd_error;
        for (const fs::directory_entry& fd :
             fs::directory_iterator(process.path() / "fd", fd_error)) {
            std::error_code link_error;
            if (fs::read_symlink(fd.path(), link_error) == device && !link_error) {
                holders += (holders.empty() ? "" : ", ") + first_line(process.path() / "comm") +
                           " (pid " + pid + ")";
                break;
            }
        }
    }
    return holders;
}

std::string ports_stable_name(const std::string& root, const std::string& device) {
    std::error_code error;
    fs::path real = fs::canonical(device, error);
    if (error) {
        return "";
    }
    fs::path folder = root + "/dev/serial/by-id";
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        std::error_code link_error;
        if (fs::canonical(entry.path(), link_error) == real && !link_error) {
            names.push_back("/dev/serial/by-id/" + entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names.empty() ? "" : names.front();
}

std::vector<serial_port> ports_list(const std::string& root) {
    std::vector<serial_port> ports;
    fs::path sys = root + "/sys";
    std::vector<std::pair<std::string, std::string>> by_id = stable_names(root);
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(sys / "class/tty", error)) {
        fs::path tty = entry.path();
        fs::path device = tty / "device";
        if (!path_exists(device)) {
            continue;  // consoles, virtual terminals and the like: no hardware behind them
        }
        serial_port port;
        std::string name = tty.filename().string();
        port.device = "/dev/" + name;
        for (const auto& [target, stable] : by_id) {
            if (target == name && port.stable_name.empty()) {
                port.stable_name = stable;
            }
        }
        int type = number_in(tty / "type");
        if (type >= 0) {
            std::string address = first_line(tty / "port");
            port.uart = uart_kind(type) + (address.empty() ? "" : " at " + address);
            port.present = type != 0;
        }
        port.driver = type >= 0 && name.rfind("ttyS", 0) == 0 ? "8250" : driver_of(device);
        port.trigger_bytes = number_in(tty / "rx_trig_bytes");
        if (port.trigger_bytes >= 0) {
            port.tunable = access((tty / "rx_trig_bytes").c_str(), W_OK) == 0;
        }
        port.latency_timer_ms = number_in(device / "latency_timer");
        if (port.latency_timer_ms >= 0) {
            // The tools ask for low latency, which ftdi_sio turns into a 1 ms timer for any
            // user who may open the port.
            port.tunable =
                port.driver == "ftdi_sio" || access((device / "latency_timer").c_str(), W_OK) == 0;
        }
        read_usb_parent(device, sys, port);
        ports_access(root, port);
        port.holders = ports_holders(root, port.device);
        ports.push_back(port);
    }
    std::sort(ports.begin(), ports.end(), device_before);
    return ports;
}
