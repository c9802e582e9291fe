#include "toolkit/port.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dos.h"
#include "platform/mcd_interface.h"
#include "toolkit/answer_timer.h"
#include "toolkit/settings.h"

int16_t tty_handle = -1;
far_address mcd_entry[mcd_entry_count];
echo_record tty_echo;

namespace {

constexpr uint16_t max_payload = mcd_entries_payload;
constexpr int32_t receive_timeout_seconds = 3;
// A byte the port holds longer than this costs a whole restore more than a few seconds.
constexpr int16_t hold_warning_ms = 2;

uint8_t identification[mcd_id_size];
uint8_t line_parameters[mcd_line_size];  // speed, 8, 1, 1, 0, 0
char port_name[256];                     // cut short if longer: it only names the port in messages
int16_t hold_ms = 0;                     // what the bound port holds a received byte for

// Held bytes, a ring: the oldest at held_first.
uint8_t held_bytes[tty_held_size];
int16_t held_first = 0;
int16_t held_count = 0;
uint32_t bytes_heard = 0;  // taken from the line since the port was opened; wraps

uint16_t call_entry(int entry, const uint16_t* words, int count) {
    return far_call(mcd_entry[entry], words, count);
}

// One line when the port hands over received bytes late, since every echo turn waits for it.
void warn_of_hold(const char* name, int16_t speed, int16_t held) {
    hold_ms = held > 0 ? held : 0;
    if (held <= hold_warning_ms || speed <= 0) {
        return;
    }
    std::fprintf(stderr,
                 "%s: %s holds received bytes for %d ms; a restore will take about %.2f times "
                 "its line time; see LATENCY in the manual\n",
                 program_name, name, held, restore_time_factor(held, speed));
}

// Where the tool now waits, how to end it and how to find the right port.
void tell_of_auxiliary_device() {
    std::fprintf(stderr,
                 "%s: using the auxiliary device %s (AUXDEVICE) instead; a key or Ctrl-C ends "
                 "the wait\n",
                 program_name, dos_aux_name().c_str());
    std::fprintf(stderr, "%s: to find your port, run %s and set IRDEVICE to it\n", program_name,
                 ports_program_name().c_str());
}

bool is_name(const char* name, const char* upper) {
    std::size_t n = std::strlen(upper);
    if (std::strlen(name) != n) {
        return false;
    }
    for (std::size_t i = 0; i < n; i++) {
        if (std::toupper(static_cast<unsigned char>(name[i])) != upper[i]) {
            return false;
        }
    }
    return true;
}

void check_keyboard() {
    if (dos_key_waiting() != 0) {
        dos_exit_on_key();
    }
}

}  // namespace

int16_t mcd_request(int16_t handle, uint16_t function, uint8_t* payload, uint16_t n) {
    uint8_t request[2 + max_payload];
    if (n > max_payload) {
        return 0;
    }
    put_word(request, function);
    std::memcpy(request + 2, payload, n);
    if (dos_ioctl_read(handle, request, static_cast<uint16_t>(n + 2)) == 0) {
        return 0;
    }
    std::memcpy(payload, request + 2, n);
    return 1;
}

int16_t mcd_get_id(int16_t handle) {
    uint8_t payload[mcd_id_payload] = {};
    // Cleared first, so that a signature left by an earlier port cannot pass for this driver's
    // answer.
    std::memset(identification, 0, sizeof identification);
    put_far(payload + 2, far_pointer(identification, sizeof identification));
    if (mcd_request(handle, mcd_function_id, payload, sizeof payload) == 0) {
        return 0;
    }
    return std::memcmp(identification, mcd_signature, sizeof mcd_signature) == 0 ? 1 : 0;
}

int16_t mcd_get_entries(int16_t handle) {
    uint8_t payload[mcd_entries_payload] = {};
    if (mcd_request(handle, mcd_function_entries, payload, sizeof payload) == 0) {
        return 0;
    }
    // The answer starts with a far pointer to a table of 16-bit offsets, followed by the one
    // segment that all entries share. mcd_entry is written only after the table proves readable,
    // so a failure leaves it unchanged.
    const uint8_t* table = far_memory(get_far(payload), mcd_entry_count * 2);
    if (table == nullptr) {
        return 0;  // a table outside the driver's memory cannot be read
    }
    uint16_t segment = get_word(payload + 4);
    for (int i = 0; i < mcd_entry_count; i++) {
        mcd_entry[i] = {get_word(table + 2 * i), segment};
    }
    return 1;
}

int16_t mcd_open(const char* name) {
    int16_t handle = dos_open(name);
    if (handle < 0) {
        std::string why = dos_open_failure(name);
        std::fprintf(stderr, "Can't open %s\n", name);
        std::fprintf(stderr, "%s: %s: %s\n", program_name, name, why.c_str());
        return -1;
    }
    if (mcd_get_id(handle) == 0) {
        dos_close(handle);
        std::fprintf(stderr, "Can't get MCD-ID\n");
        std::fprintf(stderr, "%s: %s is not a serial port\n", program_name, name);
        return -1;
    }
    return handle;
}

// Line time shrinks as speed grows, while the echo delay does not, so a faster line suffers more
// from the same delay. With 16 ms at 9600 bit/s, 3084 turns add 49.3 s to 476 s, a factor of 1.10;
// with -s or a trace, 30069 turns add 481 s, a factor of 2.01.
double restore_time_factor(double delay_ms, int16_t speed) {
    if (delay_ms <= 0 || speed <= 0) {
        return 1.0;
    }
    double line_seconds = restore_line_seconds * 9600.0 / speed;
    // -s and a trace wait for the echo of every byte that is not a data byte.
    double turns =
        slow_mode != 0 || debug_level != 0 ? restore_byte_echo_turns : restore_echo_turns;
    return 1.0 + turns * delay_ms / 1000.0 / line_seconds;
}

// The folder is cut off first, so a dash in it cannot be taken for the name's own:
// /my-tools/backup gives "ports". What follows the last dash of the name is replaced, and a null
// program name counts as empty.
std::string ports_program_name() {
    std::string name = program_name != nullptr ? program_name : "";
    std::size_t folder = name.find_last_of("/\\");
    if (folder != std::string::npos) {
        name.erase(0, folder + 1);
    }
    std::size_t dash = name.rfind('-');
    return (dash == std::string::npos ? std::string() : name.substr(0, dash + 1)) + "ports";
}

void tty_open(int16_t speed) {
    const char* name = std::getenv("IRDEVICE");
    if (name == nullptr) {
        name = "IR";
    }
    int16_t bound = tty_bind(name, speed);
    if (bound == tty_held) {
        dos_exit(1);  // the auxiliary device would only be the wrong port
    }
    if (bound == tty_not_bound) {
        tell_of_auxiliary_device();
    }
}

int16_t tty_bind(const char* name, int16_t speed) {
    std::snprintf(port_name, sizeof port_name, "%s", name);
    tty_reset_line();
    hold_ms = 0;
    tty_handle = mcd_open(name);
    if (tty_handle < 0) {
        std::fprintf(stderr, "%s: cannot open tty %s\n", program_name, name);
        if (dos_open_in_use() != 0) {
            std::fprintf(stderr, "%s: close the program that holds %s and try again\n",
                         program_name, name);
            return tty_held;
        }
        return tty_not_bound;
    }
    if (mcd_get_entries(tty_handle) == 0) {
        // The device stays open and idle; its entries were not fetched, so the auxiliary
        // device carries the bytes, whatever the name.
        bool aux_or_com = is_name(name, "AUX") || is_name(name, "COM");
        tty_handle = -1;
        if (aux_or_com) {
            return tty_aux_named;
        }
        std::fprintf(stderr, "%s: tty %s is not COM, AUX, nor a kind of MCD\n", program_name, name);
        return tty_not_bound;
    }
    const uint16_t words[mcd_line_words] = {static_cast<uint16_t>(speed), 8, 1, 1, 0, 0};
    for (int i = 0; i < mcd_line_words; i++) {
        put_word(line_parameters + 2 * i, words[i]);
    }
    far_address parameters = far_pointer(line_parameters, sizeof line_parameters);
    const uint16_t arguments[3] = {mcd_configure_line, parameters.offset, parameters.segment};
    call_entry(mcd_entry_configure, arguments, 3);
    int16_t held = dos_receive_hold_ms(tty_handle);
    warn_of_hold(name, speed, held);
    answer_timer_start(tty_timer, held, speed);
    return tty_bound;
}

int16_t tty_put_byte(int16_t byte) {
    check_keyboard();
    // Drops the sign extension: a byte of -1 goes out as 00FF, not FFFF.
    uint16_t value = static_cast<uint16_t>(byte & 0xFF);
    if (tty_handle >= 0) {
        return call_entry(mcd_entry_send, &value, 1) != 0 ? 1 : 0;
    }
    dos_aux_output(static_cast<uint8_t>(value));
    return 1;
}

namespace {

// within_ms: 0 when no byte has come for that many milliseconds (0: only the receive time-out).
int16_t get_line_byte(uint8_t* byte, uint32_t within_ms) {
    int32_t start = dos_seconds();
    uint32_t start_ms = dos_milliseconds();
    for (;;) {
        check_keyboard();
        int16_t got = tty_handle >= 0
                          ? static_cast<int16_t>(call_entry(mcd_entry_receive, nullptr, 0))
                          : static_cast<int16_t>(dos_aux_input());
        if (got >= 0) {
            *byte = static_cast<uint8_t>(got & 0xFF);
            bytes_heard++;
            return 1;
        }
        if (within_ms > 0 && dos_milliseconds() - start_ms >= within_ms) {
            return 0;
        }
        int32_t passed = static_cast<int32_t>(static_cast<uint32_t>(dos_seconds()) -
                                              static_cast<uint32_t>(start));
        if (passed >= receive_timeout_seconds) {
            return 0;
        }
        if (passed < 0) {
            start = dos_seconds();  // the clock was set back: time the wait from now
        }
    }
}

}  // namespace

int16_t tty_get_line_byte(uint8_t* byte) {
    return get_line_byte(byte, 0);
}

int16_t tty_poll_line_byte(uint8_t* byte) {
    check_keyboard();
    if (tty_handle < 0) {
        return 0;  // DOS's auxiliary input cannot be asked without waiting for a byte
    }
    int16_t got = static_cast<int16_t>(call_entry(mcd_entry_receive, nullptr, 0));
    if (got < 0) {
        check_keyboard();  // a key pressed during the driver's wait ends the program here too
        return 0;
    }
    *byte = static_cast<uint8_t>(got & 0xFF);
    bytes_heard++;
    return 1;
}

uint32_t tty_bytes_heard() {
    return bytes_heard;
}

void tty_expect(uint16_t count) {
    if (tty_handle >= 0) {
        // The bytes the port holds for the reader are on their way no more.
        uint16_t held = static_cast<uint16_t>(held_count);
        // With 4 held, 10 expected become 6; with 12 held the result is 0, where the bare
        // subtraction would wrap to 65534.
        dos_expect_bytes(tty_handle, count > held ? static_cast<uint16_t>(count - held) : 0);
    }
}

namespace {

// The caller makes sure that held_count is above 0. The keyboard is checked here too, so a run of
// held bytes does not delay a key press.
int16_t take_held(uint8_t* byte) {
    check_keyboard();
    *byte = held_bytes[held_first];
    held_first = static_cast<int16_t>((held_first + 1) % tty_held_size);
    held_count--;
    return 1;
}

}  // namespace

int16_t tty_get_byte(uint8_t* byte) {
    return held_count > 0 ? take_held(byte) : tty_get_line_byte(byte);
}

int16_t tty_get_byte_within(uint8_t* byte, int32_t ms) {
    return held_count > 0 ? take_held(byte)
                          : get_line_byte(byte, ms > 0 ? static_cast<uint32_t>(ms) : 0);
}

int16_t tty_poll_byte(uint8_t* byte) {
    return held_count > 0 ? take_held(byte) : tty_poll_line_byte(byte);
}

int16_t tty_held_count() {
    return held_count;
}

int16_t tty_hold_byte(uint8_t byte) {
    if (held_count >= tty_held_size) {
        return 0;
    }
    // Writes behind the newest byte: with held_first 126 and 3 held, 129 wraps to slot 1. The test
    // above keeps a full ring from overwriting its oldest byte.
    held_bytes[(held_first + held_count) % tty_held_size] = byte;
    held_count++;
    return 1;
}

int16_t tty_hold_ms() {
    return tty_handle >= 0 ? hold_ms : 0;
}

const char* tty_port_name() {
    return port_name;
}

void tty_reset_line() {
    held_first = 0;
    held_count = 0;
    tty_echo = echo_record{};
    tty_timer = answer_timer{};
}

void tty_reset_port() {
    tty_handle = -1;
    for (far_address& entry : mcd_entry) {
        entry = far_address{};
    }
    port_name[0] = '\0';
    tty_reset_line();
}

// As the clock counts whole seconds, a pause of 2 lasts between 1 and 2 seconds. If the clock is
// set back, the whole pause starts again from the new time.
void tty_delay(int16_t seconds) {
    if (seconds <= 0) {
        return;
    }
    int32_t start = dos_seconds();
    for (;;) {
        check_keyboard();
        int32_t passed = static_cast<int32_t>(static_cast<uint32_t>(dos_seconds()) -
                                              static_cast<uint32_t>(start));
        if (passed >= seconds) {
            return;
        }
        if (passed < 0) {
            start = dos_seconds();
        }
        dos_idle();
    }
}

void tty_check_keyboard() {
    check_keyboard();
}

uint32_t tty_milliseconds() {
    return dos_milliseconds();
}
