#pragma once
// The link: port access, frame reader and frame writer.
//
// Port access chooses the port once (an MCD driver named by IRDEVICE, else the DOS auxiliary
// device) and moves single bytes; it is the only place that looks at the keyboard, and a key
// waiting there ends the program with status 1. The reader and writer build frames on the two
// one-byte routines:
//
//   preamble   00 00 00 00 00 96 (a reader takes a 96 after at least three zeros)
//   command    preamble 82 code
//   data       preamble 81 10 block(2) 01 40 FE length(2) data(length) checksum(2)
//
// Every 16-bit value travels low byte first; the checksum is the sum of the data bytes. The reader
// keeps no state between calls: what a routine leaves unread stays in the port for the next hunt.
// Trace lines of debug_level go to the standard output stream.

#include <cstdint>

#include "platform/far.h"

inline constexpr uint16_t block_size = 512;
inline constexpr uint16_t last_block = 0xFFFF;

inline constexpr uint8_t kind_data = 0x81;
inline constexpr uint8_t kind_command = 0x82;
inline constexpr uint8_t abort_fa = 0xFA;
inline constexpr uint8_t abort_fe = 0xFE;

inline constexpr int16_t ENQ = 5;
inline constexpr int16_t ACK = 6;
inline constexpr int16_t NAK = 21;
inline constexpr int16_t SYN = 22;
inline constexpr int16_t CAN = 24;

inline bool is_abort_byte(uint8_t kind) {
    return kind == abort_fa || kind == abort_fe;
}

// Port access.
extern int16_t tty_handle;         // the MCD driver's handle, or -1 for the auxiliary device
extern far_address mcd_entry[20];  // the driver entry table

// Chooses, opens and configures the port; reports its own problems and always returns.
void tty_open(int16_t speed);
// Sends one byte: 1 taken, 0 not taken (offer it again). Ends the program on a key press.
int16_t tty_put_byte(int16_t byte);
// Takes one byte: 1 stored, 0 the receive time-out (2 to 3 seconds) passed. Ends on a key press.
int16_t tty_get_byte(uint8_t* byte);
// Takes a byte only if one comes within the driver's short wait (tens of milliseconds): 1
// stored, 0 none. Always 0 on the auxiliary device, whose input cannot be asked without waiting
// for a byte. Ends on a key press.
int16_t tty_poll_byte(uint8_t* byte);
// Pauses that many seconds of the clock; at once for 0 or less. Ends on a key press.
void tty_delay(int16_t seconds);

int16_t mcd_open(const char* name);       // the device handle, or -1 (messages written)
int16_t mcd_get_id(int16_t handle);       // 1 the driver signs "MCD" and a zero byte, else 0
int16_t mcd_get_entries(int16_t handle);  // 1 entry table fetched, 0 refused (table unchanged)
// One IOCTL request; 1 answered (payload overwritten), 0 refused (payload unchanged).
int16_t mcd_request(int16_t handle, uint16_t function, uint8_t* payload, uint16_t n);

// Frame reader. Inside a frame the bytes come back to back, so a receive time-out there means the
// frame was cut short; between frames the reader waits as long as needed.
//
// The line counts as quiet after this many polls in a row that bring no byte.
inline constexpr int quiet_polls = 3;

void tty_read_char(uint8_t* byte);                         // one byte, waiting as long as needed
void tty_read_word(uint16_t* word);                        // two bytes, low first
uint16_t tty_read_block(uint8_t* buffer, uint16_t count);  // count bytes; their 16-bit sum
// One byte of a frame: 1 read, 0 the receive time-out passed first (the frame was cut short).
int16_t tty_read_frame_char(uint8_t* byte);
int16_t tty_read_frame_word(uint16_t* word);  // the same for a 16-bit value, low byte first
// One byte unless the line falls quiet first: 1 read, 0 quiet.
int16_t tty_read_char_unless_quiet(uint8_t* byte);
// Reads and drops whatever comes until the line falls quiet: the rest of a refused frame.
void tty_settle();
// Consumes bytes up to a preamble: 1 found; 0 only with give_up set, at the first time-out.
int16_t tty_sync(int16_t give_up);
// Hunts for the next frame (as long as needed) and reads its kind byte and the byte at offset 7:
// 1 read, 0 the frame was cut short. An abort byte in the kind position ends the program.
int16_t tty_read_frame_start(uint8_t* kind, uint8_t* code);
// Reads a data frame's fields after offset 7: the block number, three untested fixed bytes and
// the data length. 1 read, 0 the frame was cut short.
int16_t tty_read_data_header(uint16_t* block_number, uint16_t* length);
// Reads the data bytes and the checksum of a data frame whose header gave length, into a
// 512-byte buffer: 0 the checksum matches, -1 it does not or the frame was cut short. A length
// over 512 gives -1 once its bytes have passed (or the line falls quiet), none stored past 512.
int16_t tty_read_data_body(uint8_t* buffer, uint16_t length);
// One data frame into a 512-byte buffer: 0 well formed with a matching checksum, -1 anything
// else. An abort byte ends the program.
int16_t tty_wait_data(uint8_t* buffer, uint16_t* length);

// Frame writer: every byte written has its echo consumed unless echo_enabled is off. The echo
// of a byte written on its own is looked for: the handheld's bytes that come ahead of it are
// passed over, and when the line falls quiet after such a byte the echo counts as lost. The
// batch echo of a frame's data bytes is read as it comes.
void tty_write_char(int16_t byte);
void tty_write_char_without_echo(int16_t byte);
void tty_write_word(uint16_t value);
void tty_write_block(const uint8_t* buffer, uint16_t count);
void tty_write_command(int16_t code);
void tty_write_data(uint16_t block_number, const uint8_t* buffer, uint16_t count);
// Sends the code (none when negative) and waits for a command frame with yes (1) or no (0),
// sending again after every time-out and every other frame; before it sends again after a
// frame, it lets the line fall quiet. An answer that crosses its own command on the line counts
// as well. An abort byte ends the program.
int16_t tty_wait_command(int16_t send, int16_t yes, int16_t no);
// Sends nothing and waits for a command frame with yes (1), no (0) or also (2): for an answer
// that the other side may have given already, lost on the line, and gone on from.
int16_t tty_wait_answer(int16_t yes, int16_t no, int16_t also);
