#pragma once
// The serial ports of this system as the host can tell them: for the ports program's listing,
// and for a tool's message when a port will not open. Looking only: nothing here opens a port,
// so nothing here can raise a modem line or send a byte.
//
// Linux reads sysfs (/sys/class/tty), /dev/serial/by-id and /proc; root names a tree that
// stands in for "/" (a test's fake one), "" the system's own. Windows lists the COM ports of
// the registry and their friendly names, and ignores root.

#include <string>
#include <vector>

struct serial_port {
    std::string device;         // the name a tool's IRDEVICE takes: "/dev/ttyUSB0", "COM3"
    std::string stable_name;    // a name that survives replugging (/dev/serial/by-id/...), or ""
    std::string driver;         // "8250", "ftdi_sio", "cp210x", "cdc_acm", ..., or ""
    std::string uart;           // a UART's kind and address ("16550A at 0x3F8"), or ""
    std::string usb_id;         // the USB parent's "vendor:product" ("0403:6001"), or ""
    std::string product;        // the USB product or the system's friendly name, or ""
    bool present = true;        // false: a UART slot with nothing behind it
    int trigger_bytes = -1;     // a UART's receive FIFO trigger in bytes; -1 none known
    int latency_timer_ms = -1;  // a USB adapter's latency timer; -1 none known
    bool tunable = false;       // the tools can bring the trigger or the timer down while they run
    bool may_open = true;       // this user may open the device for reading and writing
    std::string group;          // when not: the group whose members may, or ""
    std::string holders;        // programs that have it open ("minicom (pid 812)"), or ""
    bool access_known = true;   // false: the host cannot tell may_open without opening the port
    bool holders_known = true;  // false: the host cannot tell which programs hold it
};

// Every serial port under root, ordered by device name; UARTs with nothing behind them are
// included, present false. Empty when the host has none or cannot tell.
std::vector<serial_port> ports_list(const std::string& root);

// The programs that have device open, as "name (pid N)" joined by ", "; "" when none is seen
// (a host that cannot tell, or other users' programs that this user may not look at).
std::string ports_holders(const std::string& root, const std::string& device);

// The stable name (/dev/serial/by-id/...) of the port that device is or leads to, or "".
std::string ports_stable_name(const std::string& root, const std::string& device);

// Whether this user may open device for reading and writing and, when not, the group whose
// members may ("" when none can be named). Sets may_open and group of port.
void ports_access(const std::string& root, serial_port& port);
