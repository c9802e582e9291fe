#pragma once
// A small tree that stands in for the system's "/" where the ports listing reads: sysfs,
// /dev and /proc, with one port of each kind the listing tells apart.
//
//   ttyS0    8250, a 16550A at 0x3F8 with a receive trigger of 8 bytes
//   ttyS3    8250, an "unknown" UART at 0x2E8: nothing behind it
//   ttyUSB0  ftdi_sio, USB 0403:6001 "FT232R USB UART", latency timer 16 ms, a by-id name
//   ttyACM0  cdc_acm, USB 2341:0043 "Uno", open in process 812 (minicom)
//   tty1     a virtual terminal (no device behind it): never listed
// Its /dev files are mode 0660, owner root, group dialout (group 20 where there is no dialout).

#include <string>

// The by-id name the tree gives ttyUSB0.
inline const std::string fake_sysfs_by_id =
    "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A9X1-if00-port0";

// Builds the tree in the folder root (which must exist).
void fake_sysfs_make(const std::string& root);
