// The simulated handheld's own view of the link's frames, kept apart from the tools' code so
// that a fault in one is not mirrored in the other.
//
// Every frame opens with a preamble: five 0x00 bytes and 0x96 (a reader accepts 0x96 after an
// unbroken run of at least three zeros). A kind byte follows: 0x82 opens a command frame, which
// carries one command code; 0x81 opens a data frame: 0x10, a block number, 0x01 0x40 0xFE, a
// length of 0 to 512, the data bytes and a checksum, the 16-bit sum of the data bytes. 16-bit
// values travel low byte first. 0xFA or 0xFE in place of a kind byte is an abort.
//
// The encoder builds whole frames as byte vectors. The decoder is fed one byte at a time and
// hands out each frame once its last byte has come; it holds at most 512 data bytes and never
// trusts a length field beyond that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint8_t kind_data = 0x81;
constexpr uint8_t kind_command = 0x82;
constexpr uint8_t abort_fa = 0xFA;
constexpr uint8_t abort_fe = 0xFE;

constexpr uint8_t cmd_enq = 5;
constexpr uint8_t cmd_ack = 6;
constexpr uint8_t cmd_nak = 21;
constexpr uint8_t cmd_syn = 22;
constexpr uint8_t cmd_can = 24;

constexpr size_t max_data = 512;
constexpr uint16_t last_block = 0xFFFF;

// The fixed bytes at offsets 7, 10, 11 and 12 of a data frame.
constexpr uint8_t data_fixed[4] = {0x10, 0x01, 0x40, 0xFE};

// The name of a command code ("ENQ", ...), or nullptr for a code that has none.
const char* command_name(uint8_t code);

// The sum of n bytes, modulo 65536.
uint16_t frame_sum(const uint8_t* data, size_t n);

// The six bytes of the preamble.
std::vector<uint8_t> encode_preamble();

// A command frame carrying code: 8 bytes.
std::vector<uint8_t> encode_command(uint8_t code);

// A data frame with the given block number and n data bytes: 17 + n bytes, its length field n
// and its checksum the sum of the data.
std::vector<uint8_t> encode_data(uint16_t block, const uint8_t* data, size_t n);

// A data frame whose length field and checksum are given rather than computed (for faults):
// the data bytes go out as they are, whatever the length field says.
std::vector<uint8_t> encode_data_raw(uint16_t block, const uint8_t* data, size_t n,
                                     uint16_t length_field, uint16_t checksum);

enum class frame_type {
    command,       // code holds the command code
    data,          // block, length, checksum, data; sum_ok and fixed_ok tell what held
    abort,         // code holds the abort byte
    unknown_kind,  // code holds the kind byte, which opens no known frame
    bad_length,    // a data frame whose length field exceeds 512; block and length are set
};

struct frame {
    frame_type type = frame_type::command;
    uint8_t code = 0;
    uint8_t fixed[4] = {0, 0, 0, 0};  // offsets 7, 10, 11, 12 as received
    uint16_t block = 0;
    uint16_t length = 0;
    uint16_t checksum = 0;  // as the frame carries it
    uint16_t sum = 0;       // of the data bytes received
    std::vector<uint8_t> data;
    size_t skipped = 0;  // bytes passed over before this frame's preamble
};

// True when the data frame carries the fixed bytes of the layout.
bool frame_fixed_ok(const frame& f);

// True when the data frame's checksum equals the sum of its data bytes.
bool frame_sum_ok(const frame& f);

// The log text of a frame: "CMD ENQ", "DATA blk=0001 len=512 sum=ABCD", "ABORT FA", ... For a
// received data frame (received true) " ok" or " BADSUM" follows, and " BADFIXED=.." when a
// fixed byte is wrong.
std::string frame_text(const frame& f, bool received);

struct frame_decoder {
    int state = 0;
    int zeros = 0;
    size_t hunted = 0;  // bytes consumed while hunting for a preamble
    size_t need = 0;
    uint16_t word = 0;
    frame cur;
};

// Forget any partial frame; the next byte starts a new hunt for a preamble.
void decoder_reset(frame_decoder& d);

// Feeds one byte. Returns true when it completed a frame (or an abort, an unknown kind byte or a
// refused length), which is then stored in out; false while a frame is still incomplete.
bool decoder_feed(frame_decoder& d, uint8_t byte, frame& out);
