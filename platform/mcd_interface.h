#pragma once
// The MCD driver interface: the numbers that the port and every driver stand-in (POSIX, Windows,
// the unit tests' fake) must agree on, named once.
//
// The port binds to a driver with two IOCTL requests, each a 16-bit function code followed by a
// payload that the driver overwrites in place, and then moves bytes through three of the
// driver's twenty far entry points. Nothing else of the driver is used, so any driver that
// answers these numbers carries the link.

#include <array>
#include <cstdint>

#include "platform/far.h"

// Identification: payload bytes 2 to 5 hold the far address of a buffer of mcd_id_size bytes,
// into which the driver writes its signature, "MCD" and a zero byte.
inline constexpr uint16_t mcd_function_id = 9;
inline constexpr uint16_t mcd_id_payload = 6;
inline constexpr uint16_t mcd_id_size = 10;
inline constexpr uint8_t mcd_signature[4] = {'M', 'C', 'D', 0};

// Entry table: the driver answers the far address of its table of mcd_entry_count 16-bit
// offsets (payload bytes 0 to 3) and the segment that all entries share (bytes 4 and 5).
inline constexpr uint16_t mcd_function_entries = 21;
inline constexpr uint16_t mcd_entries_payload = 8;
inline constexpr int mcd_entry_count = 20;

// Entry 1, configure the line: the words mcd_configure_line and the far address of the line
// parameters, mcd_line_words 16-bit words (speed, 8, 1, 1, 0, 0). Its result is not looked at.
inline constexpr int mcd_entry_configure = 1;
inline constexpr uint16_t mcd_configure_line = 1;
inline constexpr int mcd_line_words = 6;
inline constexpr uint16_t mcd_line_size = 2 * mcd_line_words;
// Entry 8, take one received byte: the byte, or a negative 16-bit result when none has come.
inline constexpr int mcd_entry_receive = 8;
inline constexpr uint16_t mcd_none = 0xFFFF;
// Entry 9, send one byte (the word 0 to 255): non-zero when it has been taken.
inline constexpr int mcd_entry_send = 9;

using mcd_entry_table = std::array<far_routine, mcd_entry_count>;

// A driver's table of entries: the three routines in their places, none anywhere else.
constexpr mcd_entry_table mcd_entries(far_routine configure, far_routine receive,
                                      far_routine send) {
    mcd_entry_table table{};
    table[mcd_entry_configure] = configure;
    table[mcd_entry_receive] = receive;
    table[mcd_entry_send] = send;
    return table;
}
