#pragma once
// Port access: chooses the port once (an MCD driver named by IRDEVICE, else the DOS auxiliary
// device) and moves single bytes. It is the only place that looks at the keyboard, and a key
// waiting there ends the program with status 1.

#include <cstdint>
#include <string>

#include "platform/far.h"
#include "platform/mcd_interface.h"

extern int16_t tty_handle;  // the MCD driver's handle, or -1 for the auxiliary device
extern far_address mcd_entry[mcd_entry_count];  // the driver entry table

// What the link's echo has shown since the port was opened; the frame writer's, kept here so
// that every open starts afresh.
struct echo_record {
    bool heard = false;         // a run of bytes written has come back whole as its echo
    bool absence_told = false;  // the user has been told that no echo came
    bool written = false;       // a byte has been written
    int32_t first_written = 0;  // when (dos_seconds)
    int32_t changed = 0;        // echoes that came back changed
    int32_t missing = 0;        // echoes that never came
};
extern echo_record tty_echo;

// Bytes read from the line that the port holds for the frame reader: at most this many.
inline constexpr int16_t tty_held_size = 128;

// Chooses, opens and configures the port; reports its own problems. When no driver binds, it
// says which auxiliary device the tool now waits on and how to find the port, and returns; a
// port that another program holds was the right one, so it ends the program (status 1) instead.
void tty_open(int16_t speed);

// What tty_bind did.
inline constexpr int16_t tty_bound = 1;      // the driver's entries carry the bytes
inline constexpr int16_t tty_not_bound = 0;  // no driver: why has been written; tty_handle -1
inline constexpr int16_t tty_aux_named = 2;  // AUX or COM without entries: the auxiliary device
inline constexpr int16_t tty_held = 3;       // another program holds it: named, and to close it
// Opens the device name, binds its driver and configures the line as tty_open does with
// IRDEVICE, with the same messages, but says nothing of the auxiliary device.
int16_t tty_bind(const char* name, int16_t speed);
// Sends one byte: 1 taken, 0 not taken (offer it again). Ends the program on a key press.
int16_t tty_put_byte(int16_t byte);
// Takes one byte: 1 stored, 0 the receive time-out (2 to 3 seconds) passed. Ends on a key press.
int16_t tty_get_byte(uint8_t* byte);
// tty_get_byte, but 0 as soon as no byte has come for ms milliseconds (0 or less: the receive
// time-out alone). The auxiliary device waits as long as tty_get_byte.
int16_t tty_get_byte_within(uint8_t* byte, int32_t ms);
// Takes a byte only if one comes within the driver's short wait (tens of milliseconds): 1
// stored, 0 none. Always 0 on the auxiliary device, whose input cannot be asked without waiting
// for a byte. Ends on a key press.
int16_t tty_poll_byte(uint8_t* byte);
// How many bytes have been taken from the line (echoes included, held bytes counted once); it
// wraps, so only differences count.
uint32_t tty_bytes_heard();
// count bytes from the other side are on their way (0: none known): the driver may sleep
// while they cross the line rather than wake for each. Nothing on the auxiliary device.
void tty_expect(uint16_t count);
// Pauses that many seconds of the clock; at once for 0 or less. Ends on a key press.
void tty_delay(int16_t seconds);
// Ends the program with status 1 when a key has been pressed (the host also reports a signal
// so), as every wait of the port does.
void tty_check_keyboard();
// The host's millisecond clock, for waits measured on the line; it wraps.
uint32_t tty_milliseconds();

// Holds a byte read from the line for the frame reader: tty_get_byte and tty_poll_byte hand out
// held bytes first, in the order held. 1 held, 0 the port already holds tty_held_size bytes.
int16_t tty_hold_byte(uint8_t byte);
// How many bytes the port holds for the frame reader.
int16_t tty_held_count();
// tty_get_byte and tty_poll_byte for the frame writer's echoes, passing over held bytes: those
// came before the bytes just written and so before their echoes.
int16_t tty_get_line_byte(uint8_t* byte);
int16_t tty_poll_line_byte(uint8_t* byte);
// How long the bound port holds a received byte before handing it over, in milliseconds (0 for
// none known, and on the auxiliary device).
int16_t tty_hold_ms();
// The name of the device the port was opened on (IRDEVICE, or "IR").
const char* tty_port_name();
// Drops the held bytes and forgets what the echo has shown and the answer timer learned, as
// tty_open does.
void tty_reset_line();
// Forgets the port as a whole, as at program start: no handle (-1), no entry table, no name, and
// tty_reset_line. For tty_reset_link (toolkit/link.h).
void tty_reset_port();
// A full restore at 9600 bit/s: the line time its bytes take, and the echo turns the frame
// writer waits through on the way: 771 blocks of 4 turns each when every frame is written in one
// go, its echoes read after it; 39 each when every byte but a data byte waits for its echo (-s, a
// trace).
inline constexpr double restore_line_seconds = 476.0;
inline constexpr double restore_echo_turns = 771.0 * 4;
inline constexpr double restore_byte_echo_turns = 771.0 * 39;
// About how many times its line time a full restore takes at speed when every echo turn waits
// delay_ms beyond the bytes' own line time: 1 + turns x delay / line time (1 for no delay).
double restore_time_factor(double delay_ms, int16_t speed);

// The ports program under the name the tools go by here, from program_name: "ombrix-ports"
// beside ombrix-backup, "ports" beside backup.
std::string ports_program_name();

int16_t mcd_open(const char* name);       // the device handle, or -1 (messages written)
int16_t mcd_get_id(int16_t handle);       // 1 the driver signs "MCD" and a zero byte, else 0
int16_t mcd_get_entries(int16_t handle);  // 1 entry table fetched, 0 refused (table unchanged)
// One IOCTL request; 1 answered (payload overwritten), 0 refused (payload unchanged).
int16_t mcd_request(int16_t handle, uint16_t function, uint8_t* payload, uint16_t n);
