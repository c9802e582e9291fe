/*
 * Turns fuzz input bytes into line items (bytes, silences, keys, refused writes) and plays them to
 * the code under test through the fake driver, while model_line reads the same items by rules of
 * its own. decode_input makes the items, start_line resets the fake and hooks up the feed, and
 * from then on an empty line pulls in what comes next. The targets compare how many items each
 * side took, so a change to how one side consumes an item needs its match on the other.
 * follow_echo_script comes after start_line, which would otherwise overwrite its peer. line_writer
 * goes the other way and writes the bytes that decode_input reads.
 */
#include "tests/fuzz/fuzz_line.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tests/fakes/fake_dos.h"
#include "toolkit/answer_timer.h"
#include "toolkit/link.h"
#include "toolkit/settings.h"
#include "toolkit/waits.h"

namespace {

// Points at the caller's items, not a copy: the vector given to start_line must outlive the run
// and any later show_run.
const std::vector<line_item>* feed_items = nullptr;
std::size_t feed_taken = 0;

// The pause that makes the tty_get_byte now waiting give up exactly once: it noted the clock when
// it began, and the clock has not moved since, so the pause ends on the read where the seconds
// count has moved by 3. The silence begins in the last step of its second, so that a wait for
// quiet that meets it instead, however few of its empty reads are left, ends in the next second:
// a tty_get_byte after that wait gives up a second after the silence ends, and passes the rest.
int32_t pause_until_timeout() {
    // With dos_seconds() at 5 and a step of 50 ms, the silence begins at 5950 and is due to end at
    // 8000, so the pause is 2050 ms.
    int64_t second_starts = int64_t{dos_seconds()} * 1000;
    int64_t late = second_starts + 1000 - fake.empty_read_step_ms;
    // The clock only moves forward: if it is already past the last step's start, it stays where it
    // is.
    fake.clock_ms = std::max(fake.clock_ms, late);
    int64_t due = second_starts + 3000;
    int64_t step = fake.empty_read_step_ms;
    // Rounded up to whole steps; rounding down could end the pause before the seconds count has
    // moved by 3, and the read would not time out.
    return static_cast<int32_t>((due - fake.clock_ms + step - 1) / step * step);
}

// The fake's peer: puts the next item on the empty line.
void feed(const fake_event& event) {
    if (event.kind != fake_event_kind::line_empty) {
        // Any other event, a written byte for one, drops what is left of a silence, so that it
        // does not run on into the next read.
        end_left_silence();
        return;
    }
    // Only a refuse item goes round again; the others put one thing on the line and return. Once
    // the items run out nothing is added, and input_ends, set in start_line, lets the run end.
    while (feed_taken < feed_items->size()) {
        // Counted before it acts, as in model_line, so that an item that ends the run is in both
        // counts.
        const line_item& item = (*feed_items)[feed_taken++];
        switch (item.kind) {
            case item_kind::byte:
            case item_kind::raw:
                fake_send_value(item.value);
                return;
            case item_kind::timeout:
                fake_pause(pause_until_timeout());
                return;
            case item_kind::key:
                fake.key_after_checks = fake.key_checks;
                fake_pause(fake.empty_read_step_ms);  // tty_get_byte looks at the keyboard next
                return;
            case item_kind::refuse:
                fake.refuse_puts = item.value;
                break;  // nothing on the line yet: the next item follows
        }
    }
}

struct echo_script {
    const uint8_t* bytes = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;

    // Leaves *byte alone when the script is used up; echo_of relies on that for its default value.
    bool next(uint8_t* byte) {
        if (at == size) {
            return false;
        }
        *byte = bytes[at++];
        return true;
    }
};

echo_script script;

// Queues the echo of one written byte as the next script byte says: below 0x80 exact, 0x80 to 0xBF
// changed, 0xC0 to 0xDF lost, from 0xE0 foreign bytes first. Past the script's end each echo is
// exact.
void echo_of(uint8_t written) {
    uint8_t c = 0;
    if (!script.next(&c) || c < 0x80) {
        fake.echoes.push_back(written);
        return;
    }
    if (c < 0xC0) {
        // The complement is sure to differ from the written byte; it stands unless the script has
        // a byte to replace it, which may happen to equal the written one.
        uint8_t changed = static_cast<uint8_t>(written ^ 0xFF);
        script.next(&changed);
        fake.echoes.push_back(changed);
        return;
    }
    if (c < 0xE0) {
        return;
    }
    // The low three bits give one to eight foreign bytes, and bit 3 drops the true echo after
    // them: 0xE9 brings two foreign bytes and no echo. A script that ends early brings fewer.
    for (int i = 0; i < (c & 7) + 1; i++) {
        uint8_t foreign = 0;
        if (script.next(&foreign)) {
            fake.echoes.push_back(foreign);
        }
    }
    if ((c & 8) == 0) {
        fake.echoes.push_back(written);
    }
}

// Adds the values as byte items, so one equal to line_escape is plain data here. A frame that
// meets max_line_items is cut short there.
void add_frame_bytes(std::vector<line_item>& line, const std::vector<uint8_t>& bytes) {
    for (uint8_t byte : bytes) {
        if (line.size() < max_line_items) {
            line.push_back({item_kind::byte, byte});
        }
    }
}

}  // namespace

fuzz_input decode_input(const uint8_t* data, std::size_t size, std::size_t header_size) {
    fuzz_input input;
    std::size_t at = 0;
    for (std::size_t i = 0; i < header_size; i++) {
        // Header bytes past the input's end read as 0, so callers can index the whole header
        // whatever the size.
        input.header.push_back(at < size ? data[at++] : 0);
    }
    std::vector<line_item>& line = input.line;
    // at never passes size, so the subtraction cannot wrap.
    auto has = [&](std::size_t n) { return size - at >= n; };
    while (at < size && line.size() < max_line_items) {
        uint8_t byte = data[at++];
        if (byte != line_escape) {
            line.push_back({item_kind::byte, byte});
            continue;
        }
        if (!has(1)) {
            break;
        }
        uint8_t op = data[at++];
        // Tested before the op is reduced modulo 8: a doubled escape is one plain byte, whatever
        // op its value would make.
        if (op == line_escape) {
            line.push_back({item_kind::byte, line_escape});
            continue;
        }
        bool cut = false;
        switch (op % 8) {
            case 0:
                line.push_back({item_kind::timeout, 0});
                break;
            case 1:
                line.push_back({item_kind::key, 0});
                break;
            case 2:
                // The upper five bits carry the count less one: op 18 gives 18 / 8 + 1 = 3.
                line.push_back({item_kind::refuse, static_cast<uint16_t>(op / 8 + 1)});
                break;
            case 3:
                cut = !has(2);
                if (!cut) {
                    line.push_back(
                        {item_kind::raw, static_cast<uint16_t>(data[at] | data[at + 1] << 8)});
                    at += 2;
                }
                break;
            case 4:
                cut = !has(1);
                if (!cut) {
                    add_frame_bytes(line, {0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0x82, data[at++]});
                }
                break;
            case 5: {
                cut = !has(4);
                if (cut) {
                    break;
                }
                uint8_t block_low = data[at];
                uint8_t block_high = data[at + 1];
                uint16_t n = static_cast<uint16_t>(data[at + 2] | data[at + 3] << 8);
                at += 4;
                // The op supplies the frame's opening, length and checksum, so the input need only
                // hold block, n and data to make a frame that passes its checks.
                std::vector<uint8_t> frame = {0x00, 0x00,      0x00,       0x00, 0x00, 0x96, 0x81,
                                              0x10, block_low, block_high, 0x01, 0x40, 0xFE};
                frame.push_back(static_cast<uint8_t>(n & 0xFF));
                frame.push_back(static_cast<uint8_t>(n >> 8));
                uint16_t sum = 0;
                // n can be 65535, so the item limit bounds the work too. Data missing from the
                // input is filled with zeros, which leave the sum unchanged.
                for (uint32_t i = 0; i < n && frame.size() < max_line_items; i++) {
                    uint8_t value = at < size ? data[at++] : 0;
                    frame.push_back(value);
                    sum = static_cast<uint16_t>(sum + value);
                }
                frame.push_back(static_cast<uint8_t>(sum & 0xFF));
                frame.push_back(static_cast<uint8_t>(sum >> 8));
                add_frame_bytes(line, frame);
                break;
            }
            default:
                break;
        }
        // A break inside the switch leaves only the switch; cut carries the missing operands out
        // here, where they end the line.
        if (cut) {
            break;
        }
    }
    return input;
}

// The last header byte is the script's length, so header_size must be at least 1. The length is
// held to what is left: 10 bytes with a header of 7 and a length of 200 give a script of 3, and at
// becomes 10.
scripted_input decode_scripted_input(const uint8_t* data, std::size_t size, std::size_t header_size,
                                     bool line_follows) {
    scripted_input start;
    for (; start.at < header_size; start.at++) {
        start.header.push_back(start.at < size ? data[start.at] : 0);
    }
    std::size_t left = size > header_size ? size - header_size : 0;
    start.script = data + (size > header_size ? header_size : size);
    start.script_size = std::min<std::size_t>(start.header.back(), left);
    start.at = std::min(header_size + start.script_size, size);
    if (line_follows) {
        start.rest = decode_input(data + start.at, size - start.at, 0);
    }
    return start;
}

void start_line(uint8_t settings, const std::vector<line_item>& items) {
    // Runs once per process, since a fuzzer calls start_line for input after input.
    static const bool quiet = [] {
        // Trace lines are not looked at; the fuzzer's own output goes to the standard error.
        unsetenv("IRDEVICE");
        return std::freopen("/dev/null", "w", stdout) != nullptr;
    }();
    check(quiet, "stdout goes to /dev/null");
    fake_reset();
    echo_enabled = (settings & 1) != 0 ? 0 : 1;
    slow_mode = (settings & 2) != 0 ? 1 : 0;
    // Bits 2 and 3 hold the level, with 3 taken as 2: settings 0x0D means no echo, no slow mode,
    // level 2.
    int level = (settings >> 2) & 3;
    debug_level = static_cast<int16_t>(level > 2 ? 2 : level);
    slow_option_offered = 0;
    program_name = "fuzz";
    fake.echo = echo_enabled != 0;
    fake.devices["IR"] = fake_device{};
    tty_reset_link();  // whatever the last input's end left in the link
    tty_open(9600);
    check(tty_handle >= 0, "the port opens on the fake driver");
    fake.input_ends = true;
    fake.silence_limit_ms = INT64_MAX / 2;  // the input's end bounds every run instead
    wait_silence_seconds = INT32_MAX;       // and every silence of the handheld too
    answer_timer_learns = false;            // the models know the fixed waits only
    feed_items = &items;
    // Zeroed after the port is open, so the count covers the run alone.
    feed_taken = 0;
    fake.peer = feed;
}

// Keeps the pointer, so the bytes must outlive the run. With echo_enabled at 0 the script is not
// consumed at all.
void follow_echo_script(const uint8_t* bytes, std::size_t size) {
    script = {bytes, size, 0};
    fake.echo = false;  // the script's instead
    fake.peer = [](const fake_event& event) {
        if (event.kind == fake_event_kind::written && echo_enabled != 0) {
            echo_of(event.byte);
        }
        feed(event);
    };
}

std::size_t line_items_taken() {
    return feed_taken;
}

void end_left_silence() {
    // The feed only adds to an empty line, so a pause still queued is a time-out item's.
    if (!fake.line.empty() && fake.line.front().pause_ms > 0) {
        fake.line.pop_front();
    }
}

// Gives the next byte, or -1 for a time-out; with until_quiet, -1 also after quiet_polls empty
// reads within the call. A key or the end of the items throws model_end.
int model_line::next(bool until_quiet) {
    // A wait for quiet that ended on a time-out leaves part of that silence: another such wait
    // ends in it at once and takes no item, while an ordinary read passes it.
    if (silence_left_ && until_quiet) {
        return -1;
    }
    silence_left_ = false;
    int empty = 0;
    for (;;) {
        if (at_ == items_.size()) {
            throw model_end{status_used_up};
        }
        const line_item& item = items_[at_++];
        switch (item.kind) {
            case item_kind::byte:
                return item.value;
            case item_kind::raw:
                // The high bit means "no byte"; otherwise the low byte counts, so 0x1241 reads as
                // 0x41.
                if (item.value < 0x8000) {
                    return item.value & 0xFF;
                }
                if (until_quiet && ++empty == quiet_polls) {
                    return -1;
                }
                break;  // "no byte" at once, with no time passing: asked again
            case item_kind::timeout:
                timeouts_++;
                silence_left_ = until_quiet;
                return -1;
            case item_kind::key:
                throw model_end{status_key};
            case item_kind::refuse:
                break;  // the writer offers again; the reader sees nothing
        }
    }
}

// Waits through time-outs, so only a byte or a thrown model_end gets out of it; read_frame_char
// gives up on the first time-out instead.
uint8_t model_line::read_char() {
    for (;;) {
        int byte = next();
        if (byte >= 0) {
            return static_cast<uint8_t>(byte);
        }
    }
}

uint16_t model_line::read_word() {
    uint8_t low = read_char();
    uint8_t high = read_char();
    return static_cast<uint16_t>(high << 8 | low);
}

int model_line::read_frame_char() {
    return next();
}

// Low byte first: 34 12 gives 0x1234. *word is set only when both bytes came.
bool model_line::read_frame_word(uint16_t* word) {
    int low = read_frame_char();
    if (low < 0) {
        return false;
    }
    int high = read_frame_char();
    if (high < 0) {
        return false;
    }
    *word = static_cast<uint16_t>(high << 8 | low);
    return true;
}

int model_line::read_unless_quiet() {
    return next(true);
}

void model_line::settle() {
    while (read_unless_quiet() >= 0) {
    }
}

// Finds a frame's opening: three or more zeros, then 0x96. A time-out keeps the zeros counted so
// far, so 00 00, a silence, 00 96 still opens a frame, while 00 00 96 starts the count afresh.
bool model_line::sync(bool give_up) {
    int zeros = 0;
    for (;;) {
        int byte = next();
        if (byte < 0) {
            if (give_up) {
                return false;
            }
        } else if (byte == 0x00) {
            zeros++;
        } else if (byte == 0x96 && zeros >= 3) {
            return true;
        } else {
            zeros = 0;
        }
    }
}

// False means the caller must look for a new frame; *kind may have been set by then, *code has
// not.
bool model_line::frame_start(uint8_t* kind, uint8_t* code) {
    sync(false);
    int got = read_frame_char();
    if (got < 0) {
        return false;
    }
    *kind = static_cast<uint8_t>(got);
    if (abort_byte(*kind)) {
        return false;
    }
    got = read_frame_char();
    if (got < 0) {
        return false;
    }
    *code = static_cast<uint8_t>(got);
    return true;
}

// 0xFA or 0xFE ends the run with status 1 when silence follows. When another byte follows, it was
// noise: that byte and the rest up to a quiet line are dropped, and the result is true.
bool model_line::abort_byte(int kind) {
    if (kind != 0xFA && kind != 0xFE) {
        return false;
    }
    // The reader polls until a byte comes or the clock moves: a "no byte" result takes no time,
    // and the rest of a time-out's silence, where a wait for quiet ended on one, moves it.
    if (silence_left_) {
        throw model_end{1};
    }
    for (;;) {
        if (at_ == items_.size()) {
            throw model_end{status_used_up};
        }
        const line_item& item = items_[at_++];
        bool byte =
            item.kind == item_kind::byte || (item.kind == item_kind::raw && item.value < 0x8000);
        if (byte) {
            settle();
            return true;
        }
        if (item.kind == item_kind::timeout) {
            timeouts_++;
            throw model_end{1};  // alone: the handheld stopped the transfer
        }
        if (item.kind == item_kind::key) {
            throw model_end{status_key};
        }
    }
}

// Aborts so that the fuzzer counts the input as a crash; the message goes to stderr because
// start_line sends stdout to /dev/null.
void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
        std::abort();
    }
}

void show_run(int status, std::size_t output_size) {
    static const bool show = std::getenv("OMBRIX_FUZZ_SHOW") != nullptr;
    if (show) {
        std::fprintf(stderr, "end %d, items %zu of %zu, written %zu, output %zu\n", status,
                     feed_taken, feed_items->size(), fake.wire.size(), output_size);
    }
}

// Appends without escaping, so it suits ops, their operands and header bytes; line bytes go
// through send, which doubles each escape.
line_writer& line_writer::raw_bytes(const std::vector<uint8_t>& plain) {
    bytes.insert(bytes.end(), plain.begin(), plain.end());
    return *this;
}

line_writer& line_writer::send(const std::vector<uint8_t>& line) {
    for (uint8_t byte : line) {
        bytes.push_back(byte);
        if (byte == line_escape) {
            bytes.push_back(line_escape);
        }
    }
    return *this;
}

line_writer& line_writer::timeout() {
    return raw_bytes({line_escape, 0});
}

line_writer& line_writer::key() {
    return raw_bytes({line_escape, 1});
}

// offers must be 1 to 32 to fit the op byte: 3 gives (3 - 1) * 8 + 2 = 18, which decode_input
// turns back into 3.
line_writer& line_writer::refuse(uint8_t offers) {
    return raw_bytes({line_escape, static_cast<uint8_t>((offers - 1) * 8 + 2)});
}

line_writer& line_writer::raw(uint16_t value) {
    return raw_bytes(
        {line_escape, 3, static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)});
}

line_writer& line_writer::command(uint8_t code) {
    return raw_bytes({line_escape, 4, code});
}

line_writer& line_writer::data(uint16_t block, const std::vector<uint8_t>& data) {
    return this->data(block, data, static_cast<uint16_t>(data.size()));
}

// n may differ from the data's size. If larger, the frame swallows the bytes written next, an
// escape included, or zeros at the input's end; if smaller, the surplus data is decoded as line
// items. The checksum is left to decode_input.
line_writer& line_writer::data(uint16_t block, const std::vector<uint8_t>& data, uint16_t n) {
    raw_bytes({line_escape, 5, static_cast<uint8_t>(block & 0xFF), static_cast<uint8_t>(block >> 8),
               static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)});
    return raw_bytes(data);
}
