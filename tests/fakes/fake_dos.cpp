/*
 * Simulates DOS and the MCD driver over the one global `fake`, so that a test decides what the
 * handheld sends, when a call fails and how time passes. Opening a device gives a handle; its
 * IOCTL requests lead to the entry table, through which bytes go out and come in. A byte sent is
 * recorded, echoed into a queue and shown to the peer hook, which may script the reply; entry 8
 * then hands out echoes and scripted items. Time moves in fixed steps on empty reads and idling,
 * so no real waiting takes place. Runs that could not go on end by throwing program_end.
 */
#include "tests/fakes/fake_dos.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/mcd_interface.h"

fake_state fake;

namespace {

constexpr uint16_t driver_version = 0x0101;
constexpr uint16_t unresolvable_segment = 0x0042;  // below every data segment of the far model

// Static, because its far address is handed to the caller and has to stay valid after driver_ioctl
// has returned.
uint16_t entry_offsets[mcd_entry_count];

void log_event(const char* what, uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "%s %02X", what, byte);
    if (!fake.events.empty()) {
        fake.events += ' ';
    }
    fake.events += text;
}

// The hook may change `fake` while it runs, for instance by queueing bytes, so callers look at the
// queues again afterwards.
void tell_peer(fake_event_kind kind, uint8_t byte) {
    if (fake.peer) {
        fake.peer({kind, byte});
    }
}

// A byte has left the PC on the line or the auxiliary device: record it, echo it on the same
// device, let the peer react.
void byte_written(std::vector<uint8_t>& record, std::deque<uint8_t>& echoes, uint8_t byte) {
    record.push_back(byte);
    log_event("W", byte);
    // The byte is already recorded, so size() - 1 is its index from 0. Comparing the address of
    // the record limits lost and replaced echoes to the line; the auxiliary device echoes
    // unchanged.
    bool lost = &record == &fake.wire && fake.echo_lost.count(record.size() - 1) != 0;
    if (fake.echo && !lost) {
        // A test may have the echo of one byte on the line come back changed.
        auto replaced = &record == &fake.wire ? fake.echo_replaced.find(record.size() - 1)
                                              : fake.echo_replaced.end();
        echoes.push_back(replaced != fake.echo_replaced.end() ? replaced->second : byte);
    }
    // Told last, so that the peer finds the byte in the record and its echo already queued. On the
    // auxiliary device, which has one input queue, a reply thus follows the echo.
    tell_peer(fake_event_kind::written, byte);
}

// An item with pause_ms of 0 or less counts as a byte; a pause in front gives way to the echoes.
bool line_byte_first() {
    return fake.line_ahead && !fake.line.empty() && fake.line.front().pause_ms <= 0;
}

// Thrown as an exception rather than exiting, so exit_status_of can catch it and give the test
// status 99.
[[noreturn]] void input_used_up() {
    throw program_end{99, "input used up"};
}

// Entry 8 found nothing: the clock moves on, and a silence too long for any test ends the run.
uint16_t nothing_received() {
    fake.clock_ms += fake.empty_read_step_ms;
    fake.silent_ms += fake.empty_read_step_ms;
    // The comparison is strict: with the default step of 100 ms and limit of 3,600,000 ms, 36,000
    // empty reads in a row pass and the next one throws.
    if (fake.silent_ms > fake.silence_limit_ms) {
        throw program_end{98, "line silent too long"};
    }
    return mcd_none;
}

// The call is recorded before its checks, so refused ones show up in entry_calls too. words[1] and
// words[2] are the far address of the parameter block; with fewer than three words there is no
// address to read, and the answer is 0.
uint16_t configure_line(const uint16_t* words, int count) {
    fake.entry_calls.push_back({mcd_entry_configure, std::vector<uint16_t>(words, words + count)});
    if (count < 3) {
        return 0;
    }
    far_address parameters{words[1], words[2]};
    fake.resolved.push_back(parameters);
    const uint8_t* p = far_memory(parameters, mcd_line_size);
    if (p == nullptr) {
        return 0;
    }
    fake.line_words.clear();
    for (int i = 0; i < mcd_line_words; i++) {
        fake.line_words.push_back(get_word(p + 2 * i));
    }
    return 1;
}

// Entry 8: echoes first, then the handheld's queue; an empty line costs one clock step.
uint16_t take_byte(const uint16_t*, int) {
    fake.entry8_calls++;
    // The peer is asked before the queues are examined, so what it queues here can be returned by
    // this same read.
    if (fake.echoes.empty() && fake.line.empty()) {
        tell_peer(fake_event_kind::line_empty, 0);
    }
    if (!fake.echoes.empty() && !line_byte_first()) {
        uint8_t byte = fake.echoes.front();
        fake.echoes.pop_front();
        log_event("R", byte);
        // silent_ms is left alone: an endless exchange of echoes must not hide that the handheld
        // has gone quiet.
        return byte;
    }
    if (fake.line.empty()) {
        if (fake.input_ends) {
            input_used_up();
        }
        return nothing_received();
    }
    fake_line_item& item = fake.line.front();
    // The pause shrinks by one step per read and is dropped on the read that uses it up. With
    // steps of 100 ms, a pause of 250 goes to 150, 50 and -50: three empty reads, and the clock is
    // 300 ms on.
    if (item.pause_ms > 0) {
        item.pause_ms -= fake.empty_read_step_ms;
        if (item.pause_ms <= 0) {
            fake.line.pop_front();
        }
        return nothing_received();
    }
    // Copied out first, since pop_front destroys the item that the reference names.
    uint16_t value = item.value;
    fake.line.pop_front();
    fake.silent_ms = 0;
    // The log keeps the low byte while the caller gets the full word: 0x1234 is logged as "R 34".
    log_event("R", static_cast<uint8_t>(value & 0xFF));
    return value;
}

uint16_t send_byte(const uint16_t* words, int count) {
    fake.entry_calls.push_back({mcd_entry_send, std::vector<uint16_t>(words, words + count)});
    if (count < 1) {
        return 0;
    }
    // A refused offer stays in entry_calls but does not reach the wire, so it has no echo and the
    // peer hears nothing of it.
    if (fake.refuse_puts > 0) {
        fake.refuse_puts--;
        return 0;
    }
    byte_written(fake.wire, fake.echoes, static_cast<uint8_t>(words[0] & 0xFF));
    return 1;
}

constexpr mcd_entry_table entry_routines = mcd_entries(configure_line, take_byte, send_byte);

// Goes from handle to name to device, and gives null when either step fails, as for a closed
// handle.
const fake_device* device_of(int16_t handle) {
    auto open = fake.handles.find(handle);
    if (open == fake.handles.end()) {
        return nullptr;
    }
    auto device = fake.devices.find(open->second);
    return device == fake.devices.end() ? nullptr : &device->second;
}

// The buffer starts with the function word, and the payload follows at byte 2. Answers are written
// back over the payload; 1 means done, and 0 covers refusals, short buffers and unknown functions
// alike.
int16_t driver_ioctl(const fake_device& device, uint8_t* buffer, uint16_t count) {
    if (count < 2) {
        return 0;
    }
    uint16_t function = get_word(buffer);
    uint8_t* payload = buffer + 2;
    if (function == mcd_function_id && count >= 2 + mcd_id_payload) {
        if (device.id_refused) {
            return 0;
        }
        // The identification goes to the caller's own memory, named by the far address at payload
        // byte 2; only the version comes back in the payload.
        far_address where = get_far(payload + 2);
        fake.resolved.push_back(where);
        uint8_t* identification = far_memory(where, mcd_id_size);
        if (identification == nullptr) {
            return 0;
        }
        std::memcpy(identification, device.signature, sizeof device.signature);
        put_word(payload, driver_version);
        return 1;
    }
    if (function == mcd_function_entries && count >= 2 + mcd_entries_payload) {
        if (device.entries_refused) {
            return 0;
        }
        fake.code_segment = far_code_segment(entry_routines.data(), mcd_entry_count);
        // Filled in anew on each request, before the table's address is given out.
        for (int i = 0; i < mcd_entry_count; i++) {
            entry_offsets[i] = static_cast<uint16_t>(i * far_code_step);
        }
        far_address table = far_pointer(entry_offsets, sizeof entry_offsets);
        if (device.table_unreadable) {
            table = {0, unresolvable_segment};
        }
        put_far(payload, table);
        put_word(payload + 4, fake.code_segment);
        put_word(payload + 6, 0xA5A5);  // not read by the caller
        return 1;
    }
    return 0;
}

}  // namespace

void fake_reset() {
    // Replaces the entire state, so a peer hook, open handles and counters from an earlier test go
    // as well.
    fake = fake_state{};
}

void fake_send(const std::vector<uint8_t>& bytes) {
    for (uint8_t byte : bytes) {
        fake.line.push_back({byte, 0});
    }
}

void fake_send_value(uint16_t value) {
    fake.line.push_back({value, 0});
}

// ms must be above 0: an item with no pause time is handed out as a byte of value 0.
void fake_pause(int32_t ms) {
    fake.line.push_back({0, ms});
}

std::vector<uint8_t> fake_line_left() {
    std::vector<uint8_t> left;
    for (const fake_line_item& item : fake.line) {
        if (item.pause_ms <= 0) {
            left.push_back(static_cast<uint8_t>(item.value & 0xFF));
        }
    }
    return left;
}

// The DOS services.

void dos_start() {
    fake.start_calls++;
}

void dos_stop() {
    fake.stop_calls++;
}

int16_t dos_open(const char* name) {
    // Noted even when the open fails, since dos_open_in_use judges by the last name given here.
    fake.opened.push_back(name);
    if (fake.devices.find(name) == fake.devices.end()) {
        return -1;
    }
    int16_t handle = fake.next_handle++;
    fake.handles[handle] = name;
    return handle;
}

void dos_close(int16_t handle) {
    fake.closed.push_back(handle);
    fake.handles.erase(handle);
}

int16_t dos_ioctl_read(int16_t handle, uint8_t* buffer, uint16_t count) {
    // Copied before the driver runs, because the answer overwrites the same buffer.
    fake.requests.push_back({std::vector<uint8_t>(buffer, buffer + count), count});
    const fake_device* device = device_of(handle);
    if (device == nullptr || device->kind != fake_device_kind::mcd) {
        return 0;  // a disk file or a closed handle: DOS refuses
    }
    return driver_ioctl(*device, buffer, count);
}

std::string dos_open_failure(const char*) {
    return fake.open_failure;
}

int16_t dos_open_in_use() {
    // As on a host: only a failed open can have been refused for want of the device.
    bool failed = !fake.opened.empty() && fake.devices.count(fake.opened.back()) == 0;
    return fake.open_in_use && failed ? 1 : 0;
}

std::string dos_aux_name() {
    return fake.aux_name;
}

void dos_aux_output(uint8_t byte) {
    byte_written(fake.aux_out, fake.aux_in, byte);
}

uint8_t dos_aux_input() {
    if (fake.aux_in.empty()) {
        // The peer gets one chance to supply input; the second check below sees whether it did.
        tell_peer(fake_event_kind::line_empty, 0);
    }
    if (fake.aux_in.empty()) {
        input_used_up();  // DOS would wait for ever
    }
    uint8_t byte = fake.aux_in.front();
    fake.aux_in.pop_front();
    log_event("R", byte);
    return byte;
}

int16_t dos_key_waiting() {
    // Each call counts as a look, numbered from 0: with key_after_checks at 2, the first two calls
    // say no and the third says yes.
    int look = fake.key_checks++;
    bool by_count = fake.key_after_checks >= 0 && look >= fake.key_after_checks;
    bool by_clock = fake.key_at_ms >= 0 && fake.clock_ms >= fake.key_at_ms;
    return by_count || by_clock ? 1 : 0;
}

std::string dos_end_signal() {
    return fake.end_signal;
}

int32_t dos_seconds() {
    int64_t ms = fake.clock_ms;
    // Rounds down below zero too, where plain division would round towards zero: -1 ms gives -1,
    // -1000 gives -1 and -1001 gives -2.
    int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    return static_cast<int32_t>(seconds);
}

uint32_t dos_milliseconds() {
    // Wraps modulo 2^32, so a clock of -1 reads as 4294967295.
    return static_cast<uint32_t>(fake.clock_ms);
}

void dos_idle() {
    fake.clock_ms += fake.idle_step_ms;
}

int16_t dos_receive_hold_ms(int16_t handle) {
    fake.hold_asked.push_back(handle);
    return fake.hold_ms;
}

void dos_expect_bytes(int16_t handle, uint16_t count) {
    fake.expected.push_back({handle, count});
}

// The file is written where it is named; the results of the seam are the test's.
int16_t dos_output_open(const char* name, dos_output& out) {
    out = dos_output{};
    out.target = name;
    if (fake.output_open_result != 1) {
        errno = fake.output_errno;
        return fake.output_open_result;
    }
    out.stream = std::fopen(name, "wb");
    if (out.stream == nullptr) {
        return 0;
    }
    out.way = fake.output_way;
    out.old_lost = fake.output_old_lost;
    out.error = fake.output_errno;
    return 1;
}

// Needs an open stream. Success turns the way into output_direct, so that a later abandon reports
// nothing kept; a failure leaves it as it was. errno is set after fclose, which could change it.
int16_t dos_output_commit(dos_output& out) {
    fake.commit_calls++;
    std::fclose(out.stream);
    out.stream = nullptr;
    if (fake.commit_result == 1) {
        out.way = output_direct;
    }
    errno = fake.output_errno;
    return fake.commit_result;
}

int16_t dos_output_abandon(dos_output& out) {
    fake.abandon_calls++;
    // Closing comes first because it flushes: the size measured below then includes bytes still
    // buffered in the stream.
    if (out.stream != nullptr) {
        std::fclose(out.stream);
        out.stream = nullptr;
    }
    if (out.way == output_direct) {
        return 0;
    }
    std::FILE* file = std::fopen(out.target.c_str(), "rb");
    long size = 0;
    if (file != nullptr && std::fseek(file, 0, SEEK_END) == 0) {
        size = std::ftell(file);
    }
    if (file != nullptr) {
        std::fclose(file);
    }
    out.kept = out.target;
    out.kept_bytes = size;
    return size > 0 ? 1 : 0;
}

std::FILE* dos_input_open(const char* name) {
    return std::fopen(name, "rb");
}

int16_t dos_ask_yes(const char* question) {
    // With no one to ask (-1), the question is neither recorded nor printed.
    if (fake.ask_answer >= 0) {
        fake.asked.push_back(question);
        std::fputs(question, stderr);
    }
    return fake.ask_answer;
}

int16_t dos_error_is_terminal() {
    return fake.error_terminal ? 1 : 0;
}
