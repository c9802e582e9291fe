/*
 * Builds a miniature /sys, /dev and /proc from ordinary folders, text files and symbolic links.
 * Small helpers each write one attribute, link, tty or /dev entry, and the builder calls them port
 * by port. Links inside sys carry root in their targets, so root must be an absolute path; it must
 * also be fresh, since create_symlink throws on a name that exists.
 */
#include "tests/fakes/fake_sysfs.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text << "\n";
}

void link(const fs::path& path, const std::string& target) {
    fs::create_directories(path.parent_path());
    fs::create_symlink(target, path);
}

// A tty folder under a device folder, its "device" link and the class entry that leads to it.
fs::path tty(const fs::path& root, const fs::path& device, const std::string& name) {
    fs::path folder = device / "tty" / name;
    fs::create_directories(folder);
    // Resolved from device/tty/name, where the link sits, two steps up is the device folder
    // itself.
    link(folder / "device", "../..");
    link(root / "sys/class/tty" / name, folder.string());
    return folder;
}

void device_file(const fs::path& root, const std::string& name) {
    fs::path path = root / "dev" / name;
    put(path, "");
    const group* dialout = getgrnam("dialout");
    if (chown(path.c_str(), 0, dialout != nullptr ? dialout->gr_gid : 20) != 0) {
        // Not root: the file stays this user's, which the listing then says it may open.
    }
    chmod(path.c_str(), 0660);
}

}  // namespace

void fake_sysfs_make(const std::string& root_text) {
    fs::path root = root_text;
    fs::path sys = root / "sys";
    fs::path drivers = sys / "bus";

    fs::path uart = tty(root, sys / "devices/pnp0/00:01", "ttyS0");
    put(uart / "type", "4");
    put(uart / "port", "0x3F8");
    put(uart / "rx_trig_bytes", "8");
    // The driver folder is never created, so this link dangles and only its text, ending in
    // "serial", can be read.
    link(sys / "devices/pnp0/00:01/driver", (drivers / "pnp/drivers/serial").string());

    fs::path empty = tty(root, sys / "devices/platform/serial8250", "ttyS3");
    put(empty / "type", "0");
    put(empty / "port", "0x2E8");

    fs::path usb = sys / "devices/pci0000:00/0000:00:14.0/usb1";
    put(usb / "1-2/idVendor", "0403");
    put(usb / "1-2/idProduct", "6001");
    put(usb / "1-2/product", "FT232R USB UART");
    // The device link lands two levels below the USB attributes here (1-2:1.0/ttyUSB0), but one
    // level below them for ttyACM0 (1-3:1.0).
    fs::path ftdi = usb / "1-2/1-2:1.0/ttyUSB0";
    put(ftdi / "latency_timer", "16");
    link(ftdi / "driver", (drivers / "usb-serial/drivers/ftdi_sio").string());
    tty(root, ftdi, "ttyUSB0");

    put(usb / "1-3/idVendor", "2341");
    put(usb / "1-3/idProduct", "0043");
    put(usb / "1-3/product", "Uno");
    link(usb / "1-3/1-3:1.0/driver", (drivers / "usb/drivers/cdc_acm").string());
    tty(root, usb / "1-3/1-3:1.0", "ttyACM0");

    fs::create_directories(sys / "devices/virtual/tty/tty1");
    link(sys / "class/tty/tty1", (sys / "devices/virtual/tty/tty1").string());

    for (const char* name : {"ttyS0", "ttyS3", "ttyUSB0", "ttyACM0", "tty1"}) {
        device_file(root, name);
    }
    // Without substr(1) the path would be absolute, and joining it would discard root and aim at
    // the real /dev.
    link(root / fake_sysfs_by_id.substr(1), "../../ttyUSB0");

    put(root / "proc/812/comm", "minicom");
    // The target leaves root out, so it reads as a path on the running system, not in the tree.
    link(root / "proc/812/fd/3", "/dev/ttyACM0");
    link(root / "proc/812/fd/0", "/dev/pts/0");
    put(root / "proc/self-not-a-pid/comm", "ignored");
}
