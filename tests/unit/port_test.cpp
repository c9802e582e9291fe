// Port access: choosing and opening the port, the driver requests, single bytes, the receive
// time-out, the pause and the key press.

#include <cstring>
#include <functional>

#include "tests/unit/unit_support.h"

namespace {

using port_test = link_test;

struct open_failure_case {
    const char* name;
    fake_device_kind kind;
    bool id_refused;
    // All four bytes matter: for "MCD" the fourth is the string's terminating null, and "MCD\x01"
    // differs in that byte alone.
    const char* signature;  // 4 bytes
    // A refused table request does not yet mean failure: the name then decides between the
    // auxiliary device taken silently and an error message.
    bool entries_refused;
    bool table_unreadable;
    std::string messages;  // "%s" stands for the name
    // Expected when the device opened but its identification failed. A device that never opened
    // has no handle to close, and the rows that fail at the entry table expect no close either.
    bool handle_closed;
};

// What follows every failure to bind a driver: where the tool now waits, and how to find the port.
const std::string fallback =
    "tool: using the auxiliary device AUXPORT (AUXDEVICE) instead; a key or Ctrl-C ends the "
    "wait\ntool: to find your port, run ports and set IRDEVICE to it\n";

// Puts the name in for each "%s", which occurs up to three times in a pattern. The extra step of p
// passes the "%" and the loop's own step the "s"; p[1] is at worst the terminating null.
std::string with_name(const std::string& pattern, const std::string& name) {
    std::string text;
    for (const char* p = pattern.c_str(); *p != '\0'; p++) {
        if (p[0] == '%' && p[1] == 's') {
            text += name;
            p++;
        } else {
            text += *p;
        }
    }
    return text;
}

TEST_F(port_test, every_failure_to_bind_a_driver_leaves_the_auxiliary_device) {
    const std::string absent =
        "Can't open %s\ntool: %s: No such device\ntool: cannot open tty %s\n" + fallback;
    const std::string not_mcd =
        "Can't get MCD-ID\ntool: %s is not a serial port\ntool: cannot open tty %s\n" + fallback;
    const std::string not_com = "tool: tty %s is not COM, AUX, nor a kind of MCD\n" + fallback;
    // The rows follow the order of the binding: the open, the identification, then the entry
    // table. At the last stage the name must match in full: "Aux" and "com" go to the auxiliary
    // device without a word, while "COM1", "AUX1" and "CO" get the message.
    const open_failure_case cases[] = {
        {"absent", fake_device_kind::mcd, false, "MCD", false, false, absent, false},
        {"disk_file", fake_device_kind::file, false, "MCD", false, false, not_mcd, true},
        {"id_refused", fake_device_kind::mcd, true, "MCD", false, false, not_mcd, true},
        {"other_4th", fake_device_kind::mcd, false, "MCD\x01", false, false, not_mcd, true},
        {"lower_mcd", fake_device_kind::mcd, false, "mcd", false, false, not_mcd, true},
        {"aux", fake_device_kind::mcd, false, "MCD", true, false, "", false},
        {"Aux", fake_device_kind::mcd, false, "MCD", true, false, "", false},
        {"com", fake_device_kind::mcd, false, "MCD", true, false, "", false},
        {"AUX", fake_device_kind::mcd, false, "MCD", true, false, "", false},
        {"COM1", fake_device_kind::mcd, false, "MCD", true, false, not_com, false},
        {"AUX1", fake_device_kind::mcd, false, "MCD", true, false, not_com, false},
        {"CO", fake_device_kind::mcd, false, "MCD", true, false, not_com, false},
        {"IR", fake_device_kind::mcd, false, "MCD", true, false, not_com, false},
        {"bad_table", fake_device_kind::mcd, false, "MCD", false, true, not_com, false},
    };
    for (const open_failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_reset();
        // A left-over handle from before, to show that a failed open itself puts tty_handle back
        // to -1. Otherwise later bytes would go to a driver that was not bound.
        tty_handle = 7;
        setenv("IRDEVICE", c.name, 1);
        // "absent" is not registered with the fake, so its open is the one that fails.
        if (std::strcmp(c.name, "absent") != 0) {
            fake_device device;
            device.kind = c.kind;
            device.id_refused = c.id_refused;
            // Copies four bytes and not a string, so that the fourth byte gets through whether it
            // is the null or 0x01.
            std::memcpy(device.signature, c.signature, 4);
            device.entries_refused = c.entries_refused;
            device.table_unreadable = c.table_unreadable;
            fake.devices[c.name] = device;
        }
        captured open = capture([] { tty_open(9600); });
        // A status of -1 means that the call returned: failing to bind a driver does not end the
        // tool.
        EXPECT_EQ(open.status, -1);
        EXPECT_EQ(open.err, with_name(c.messages, c.name));
        EXPECT_EQ(open.out, "");
        EXPECT_EQ(tty_handle, -1);
        // One attempt, with the name exactly as given; no other name is tried after a failure.
        EXPECT_EQ(fake.opened, std::vector<std::string>{c.name});
        EXPECT_EQ(fake.closed.size(), c.handle_closed ? 1u : 0u);
        EXPECT_TRUE(fake.entry_calls.empty());  // nothing configured, no entry called

        // The tool goes on over the auxiliary device, whatever the name.
        EXPECT_EQ(tty_put_byte(0x41), 1);
        // Queued after the put, so the echo of 0x41 is already ahead of it in the input.
        fake.aux_in.push_back(0x5A);
        uint8_t byte = 0;
        EXPECT_EQ(tty_get_byte(&byte), 1);
        EXPECT_EQ(byte, 0x41);  // the echo comes first
        EXPECT_EQ(tty_get_byte(&byte), 1);
        EXPECT_EQ(byte, 0x5A);
        EXPECT_EQ(fake.aux_out, std::vector<uint8_t>{0x41});
        EXPECT_TRUE(fake.wire.empty());
        EXPECT_EQ(fake.entry8_calls, 0);
    }
}

// A port that another program holds was the right one: the tool names the holder, says to close
// it and ends, rather than wait on the auxiliary device.
TEST_F(port_test, a_port_another_program_holds_ends_the_tool_with_what_to_do) {
    setenv("IRDEVICE", "/dev/ttyUSB0", 1);
    fake.open_failure = "in use by another program: minicom (pid 812)";
    fake.open_in_use = true;
    captured open = capture([] { tty_open(9600); });
    EXPECT_EQ(open.status, 1);
    EXPECT_EQ(open.err,
              "Can't open /dev/ttyUSB0\ntool: /dev/ttyUSB0: in use by another program: minicom "
              "(pid 812)\ntool: cannot open tty /dev/ttyUSB0\ntool: close the program that holds "
              "/dev/ttyUSB0 and try again\n");
    EXPECT_TRUE(fake.aux_out.empty());
    EXPECT_TRUE(fake.entry_calls.empty());
}

TEST_F(port_test, irdevice_unset_tries_ir_and_empty_tries_the_empty_name) {
    captured unset = capture([] { tty_open(9600); });
    EXPECT_EQ(fake.opened, std::vector<std::string>{"IR"});
    EXPECT_EQ(unset.err,
              "Can't open IR\ntool: IR: No such device\ntool: cannot open tty IR\n" + fallback);

    fake_reset();
    // A variable that is set but empty is not the same as one that is unset: the empty name is
    // tried as it stands, and "IR" is not put in its place.
    setenv("IRDEVICE", "", 1);
    captured empty = capture([] { tty_open(9600); });
    EXPECT_EQ(fake.opened, std::vector<std::string>{""});
    EXPECT_EQ(empty.err,
              "Can't open \ntool: : No such device\ntool: cannot open tty \n" + fallback);
}

TEST_F(port_test, binding_a_driver_sends_the_two_requests_and_configures_the_line) {
    setenv("IRDEVICE", "IRDA0", 1);
    fake.devices["IRDA0"] = fake_device{};
    captured open = capture([] { tty_open(9600); });
    EXPECT_EQ(open.err, "");
    ASSERT_EQ(fake.handles.size(), 1u);
    EXPECT_EQ(tty_handle, fake.handles.begin()->first);
    EXPECT_TRUE(fake.closed.empty());

    // Function code low byte first, then the payload; the count is the payload's length + 2.
    ASSERT_EQ(fake.requests.size(), 2u);
    // The first request identifies the driver. Its payload is 6 bytes, hence the count of 8.
    const fake_request& id = fake.requests[0];
    EXPECT_EQ(id.count, 8);
    EXPECT_EQ(id.bytes[0], 9);
    EXPECT_EQ(id.bytes[1], 0);
    // The address follows the function code and the payload's first word, 2 bytes each, and fills
    // the last 4 of the 8 bytes.
    far_address buffer = get_far(id.bytes.data() + 4);
    ASSERT_FALSE(fake.resolved.empty());
    // The first address that the fake driver looked up must be the one in the request, so the
    // answer was written into the tool's own buffer.
    EXPECT_EQ(fake.resolved[0].offset, buffer.offset);
    EXPECT_EQ(fake.resolved[0].segment, buffer.segment);
    EXPECT_NE(far_memory(buffer, 10), nullptr);  // the identification buffer holds 10 bytes
    // The table request comes second, after the identification was accepted. Its payload is 8
    // bytes, which makes the count 10.
    const fake_request& entries = fake.requests[1];
    EXPECT_EQ(entries.count, 10);
    EXPECT_EQ(entries.bytes[0], 21);
    EXPECT_EQ(entries.bytes[1], 0);

    // Entry i is the driver's segment with the table's i-th offset.
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(mcd_entry[i].segment, fake.code_segment);
        EXPECT_EQ(mcd_entry[i].offset, i * far_code_step);
    }

    ASSERT_EQ(fake.entry_calls.size(), 1u);
    EXPECT_EQ(fake.entry_calls[0].entry, 1);
    // Here the number of words and the first of them are fixed. The line settings themselves are
    // compared through line_words below, whose first value is the speed given to tty_open.
    ASSERT_EQ(fake.entry_calls[0].words.size(), 3u);
    EXPECT_EQ(fake.entry_calls[0].words[0], 1);
    EXPECT_EQ(fake.line_words, (std::vector<uint16_t>{9600, 8, 1, 1, 0, 0}));
}

TEST_F(port_test, a_port_that_holds_received_bytes_is_named_in_one_line_after_configuring) {
    // Frames in one go wait 4 times per restore block; with -s (or a trace) 39 times.
    struct hold_case {
        int16_t hold_ms;
        int16_t slow;
        const char* err;
    };
    // The message depends on the hold time and not on the factor: 4 ms without slow mode is
    // reported at 1.03, while 2 ms in slow mode, where the factor would be about 1.13, is not.
    const hold_case cases[] = {
        {0, 0, ""},
        {1, 0, ""},
        {2, 1, ""},
        {4, 1,
         "tool: IRDA0 holds received bytes for 4 ms; a restore will take about 1.25 times its "
         "line time; see LATENCY in the manual\n"},
        {16, 1,
         "tool: IRDA0 holds received bytes for 16 ms; a restore will take about 2.01 times its "
         "line time; see LATENCY in the manual\n"},
        {4, 0,
         "tool: IRDA0 holds received bytes for 4 ms; a restore will take about 1.03 times its "
         "line time; see LATENCY in the manual\n"},
        {16, 0,
         "tool: IRDA0 holds received bytes for 16 ms; a restore will take about 1.10 times its "
         "line time; see LATENCY in the manual\n"},
    };
    for (const hold_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hold_ms << " ms, slow " << c.slow);
        // Must be set before tty_open, which works out the factor in its message from it: 16 ms
        // gives 2.01 in slow mode and 1.10 otherwise.
        slow_mode = c.slow;
        fake_reset();
        setenv("IRDEVICE", "IRDA0", 1);
        fake.devices["IRDA0"] = fake_device{};
        fake.hold_ms = c.hold_ms;
        captured open = capture([] { tty_open(9600); });
        EXPECT_EQ(open.err, c.err);
        EXPECT_EQ(open.out, "");
        ASSERT_EQ(fake.entry_calls.size(), 1u);  // asked after the line was configured
        // Asked once, and of the very handle that was just bound.
        EXPECT_EQ(fake.hold_asked, std::vector<int16_t>{tty_handle});
    }

    // The auxiliary device is never configured, so nothing is asked of it.
    fake_reset();
    setenv("IRDEVICE", "AUX", 1);
    fake_device aux;
    // The refused table together with the name AUX leads to the auxiliary device without a
    // message.
    aux.entries_refused = true;
    fake.devices["AUX"] = aux;
    // On a bound driver this hold time would give a message, so the empty output below shows that
    // the question was not put.
    fake.hold_ms = 16;
    captured open = capture([] { tty_open(9600); });
    EXPECT_EQ(open.err, "");
    EXPECT_TRUE(fake.hold_asked.empty());
}

TEST_F(port_test, a_refused_request_leaves_the_payload_and_an_answer_overwrites_it) {
    fake.devices["disk"] = fake_device{fake_device_kind::file};
    fake.devices["IR"] = fake_device{};
    int16_t disk = dos_open("disk");
    int16_t driver = dos_open("IR");
    uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // A result of 0 reports the refusal, and the payload keeps what the caller put there. Code
    // that goes on after a 0 would take its own request for an answer.
    EXPECT_EQ(mcd_request(disk, 21, payload, 8), 0);
    EXPECT_EQ(payload[0], 1);
    EXPECT_EQ(payload[7], 8);
    // Same function, same payload, now to a driver: the answer is written over the request in
    // place, so the 5 and 6 at offset 4 give way to the code segment.
    EXPECT_EQ(mcd_request(driver, 21, payload, 8), 1);
    EXPECT_EQ(get_word(payload + 4), fake.code_segment);
    EXPECT_EQ(get_word(payload + 6), 0xA5A5);
    // The fake kept the bytes as they were sent, before the answer changed the payload: function
    // code 21 as 21, 0 and then the eight bytes.
    EXPECT_EQ(fake.requests.back().bytes,
              (std::vector<uint8_t>{21, 0, 1, 2, 3, 4, 5, 6, 7, 8}));  // the payload travelled

    far_address kept = mcd_entry[3];
    // Changed after the device was opened; the handle in use sees it at its next request.
    fake.devices["IR"].entries_refused = true;
    EXPECT_EQ(mcd_get_entries(driver), 0);
    EXPECT_EQ(mcd_entry[3].segment, kept.segment);  // the table stays as it was
    EXPECT_EQ(mcd_entry[3].offset, kept.offset);
}

// Clock start offsets within a second: the time-out needs the seconds count to move by 3.
const int64_t start_offsets[] = {0, 1, 450, 900, 999};

TEST_F(port_test, get_byte_times_out_between_two_and_three_seconds) {
    open_driver();
    for (int64_t offset : start_offsets) {
        SCOPED_TRACE(offset);
        // Worked through: from offset 0 the seconds count has moved by 3 after 3000 ms, from
        // offset 999 already after 2001 ms. That is why the wait has a range and not one value.
        fake.clock_ms = 1'000'000 + offset;
        // A marker value, so that a store on the time-out path would be noticed.
        uint8_t byte = 0x77;
        EXPECT_EQ(tty_get_byte(&byte), 0);
        int64_t waited = fake.clock_ms - 1'000'000 - offset;
        EXPECT_GE(waited, 2000);
        EXPECT_LE(waited, 3000);
        EXPECT_EQ(byte, 0x77);  // nothing stored
    }
}

TEST_F(port_test, a_clock_set_back_restarts_the_time_out_from_the_jump) {
    open_driver();
    // The wait begins in second 1000 and the jump leads to second 500. A time-out measured just
    // from the first reading would have to wait until second 1003, over 500 seconds more.
    fake.clock_ms = 1'000'500;
    int empty_reads = 0;
    int64_t jumped_to = 0;
    fake.peer = [&](const fake_event& event) {
        // The kind is tested first, so that other events do not count. The jump happens once, at
        // the tenth empty read, in the middle of the wait.
        if (event.kind == fake_event_kind::line_empty && ++empty_reads == 10) {
            // Back ten minutes, to a second boundary once this empty read has taken its step.
            fake.clock_ms = 500'000 - fake.empty_read_step_ms;
            jumped_to = 500'000;
        }
    };
    uint8_t byte = 0;
    EXPECT_EQ(tty_get_byte(&byte), 0);
    // Had the wait ended before ten empty reads, there would have been no jump, and the time
    // measured below would mean nothing.
    ASSERT_NE(jumped_to, 0);
    int64_t waited = fake.clock_ms - jumped_to;
    EXPECT_GE(waited, 2000);
    EXPECT_LE(waited, 3000);
}

TEST_F(port_test, get_byte_delivers_the_low_eight_bits_of_entry_8) {
    open_driver();
    // Set bits above the low eight must not disturb the result. 0x0100 has a low byte of zero and
    // still counts as a byte received, so the return value and not the byte tells whether
    // something came.
    fake_send_value(0x1234);
    fake_send_value(0x0100);
    fake_send({0xFF});
    uint8_t byte = 0;
    EXPECT_EQ(tty_get_byte(&byte), 1);
    EXPECT_EQ(byte, 0x34);
    EXPECT_EQ(tty_get_byte(&byte), 1);
    EXPECT_EQ(byte, 0x00);
    EXPECT_EQ(tty_get_byte(&byte), 1);
    EXPECT_EQ(byte, 0xFF);
    EXPECT_EQ(fake.clock_ms, 1'000'000);  // no waiting while bytes are there
}

// Bytes held for the reader come first, in their order, to tty_get_byte and tty_poll_byte, at
// once and with the keyboard still looked at; the echo reader's own reads pass over them.
TEST_F(port_test, held_bytes_come_first_except_to_the_echo_reader) {
    open_driver();
    fake.echo = false;
    // This byte is on the line before anything is held, which lets the first read below show that
    // tty_get_line_byte goes past a full store.
    fake_send({0x07});
    for (int i = 0; i < tty_held_size; i++) {
        EXPECT_EQ(tty_hold_byte(static_cast<uint8_t>(i)), 1);
    }
    EXPECT_EQ(tty_hold_byte(0xEE), 0);  // full: refused, nothing overwritten
    uint8_t byte = 0;
    EXPECT_EQ(tty_get_line_byte(&byte), 1);
    EXPECT_EQ(byte, 0x07);
    for (int i = 0; i < tty_held_size; i++) {
        // Both readers take turns on the same store. One of them passing over it, or keeping a
        // place of its own, would break the sequence.
        int16_t got = i % 2 == 0 ? tty_get_byte(&byte) : tty_poll_byte(&byte);
        ASSERT_EQ(got, 1);
        EXPECT_EQ(byte, static_cast<uint8_t>(i));
    }
    // The single call is the read of 0x07 from the line; no held byte cost a call to the driver.
    EXPECT_EQ(fake.entry8_calls, 1);
    EXPECT_EQ(fake.clock_ms, 1'000'000);
    EXPECT_EQ(tty_poll_byte(&byte), 0);  // the line itself, now empty

    EXPECT_EQ(tty_hold_byte(0x42), 1);
    // Makes the key appear at the very next look at the keyboard. With a byte held, tty_get_byte
    // could return at once, yet the key must still end the tool.
    fake.key_after_checks = fake.key_checks;
    EXPECT_EQ(exit_status_of([&] { tty_get_byte(&byte); }), 1);
    // Takes the key away again, since the calls that follow would otherwise end the same way.
    fake.key_after_checks = -1;
    tty_open(9600);  // a new open forgets what was held
    EXPECT_EQ(tty_poll_byte(&byte), 0);
}

// The driver is told only of the bytes still on the line: those the port holds for the reader
// have come already. Nothing is told on the auxiliary device.
TEST_F(port_test, the_driver_is_told_of_expected_bytes_less_those_held) {
    open_driver();
    for (uint8_t byte : {uint8_t{1}, uint8_t{2}, uint8_t{3}}) {
        ASSERT_EQ(tty_hold_byte(byte), 1);
    }
    // 514 less the 3 held is 511. For 2 the difference would be below zero and is passed on as 0.
    tty_expect(514);
    tty_expect(2);
    tty_expect(0);
    // An expectation of 0 is passed on as well and not dropped, so the driver learns that nothing
    // more is on its way.
    ASSERT_EQ(fake.expected.size(), 3u);
    EXPECT_EQ(fake.expected[0].handle, tty_handle);
    EXPECT_EQ(fake.expected[0].count, 511);
    EXPECT_EQ(fake.expected[1].count, 0);
    EXPECT_EQ(fake.expected[2].count, 0);

    fake.expected.clear();
    // From here on the port is the auxiliary device, to which the handle -1 directs the calls.
    tty_handle = -1;
    tty_expect(514);
    EXPECT_TRUE(fake.expected.empty());
}

TEST_F(port_test, put_byte_mirrors_entry_9) {
    open_driver();
    // The driver turns down the first put. tty_put_byte hands that back as 0 and does not try
    // again, so a repeat is left to its caller.
    fake.refuse_puts = 1;
    EXPECT_EQ(tty_put_byte(0x1C3), 0);
    EXPECT_EQ(tty_put_byte(0x1C3), 1);
    // Two puts, two calls to the driver: the refused one was a real attempt and not a check
    // beforehand.
    ASSERT_EQ(fake.entry_calls.size(), 2u);
    for (const fake_entry_call& call : fake.entry_calls) {
        EXPECT_EQ(call.entry, 9);
        EXPECT_EQ(call.words, std::vector<uint16_t>{0xC3});  // the byte as a value 0 to 255
    }
    // The byte is on the wire once, from the accepted put.
    EXPECT_EQ(fake.wire, std::vector<uint8_t>{0xC3});
    EXPECT_TRUE(fake.aux_out.empty());
}

TEST_F(port_test, the_auxiliary_device_carries_bytes_without_a_time_out) {
    tty_handle = -1;
    // With the echo on, the 0x99 sent below would come back and be read before 0x10.
    fake.echo = false;
    fake.aux_in = {0x10, 0x20};
    EXPECT_EQ(tty_put_byte(0x99), 1);
    uint8_t a = 0;
    uint8_t b = 0;
    EXPECT_EQ(tty_get_byte(&a), 1);
    EXPECT_EQ(tty_get_byte(&b), 1);
    EXPECT_EQ(a, 0x10);
    EXPECT_EQ(b, 0x20);
    EXPECT_EQ(fake.aux_out, std::vector<uint8_t>{0x99});
    EXPECT_EQ(fake.entry8_calls, 0);
    EXPECT_TRUE(fake.entry_calls.empty());
    // The clock did not move, so neither read waited.
    EXPECT_EQ(fake.clock_ms, 1'000'000);
}

TEST_F(port_test, delay_of_zero_or_less_returns_at_once_even_with_a_key_waiting) {
    // A key is waiting from the first look at the keyboard on. A delay that looked even once would
    // end with status 1 instead of -1.
    fake.key_after_checks = 0;
    // The last value is the smallest that int16_t can hold, which has no positive counterpart in
    // that type.
    for (int16_t seconds : {int16_t{0}, int16_t{-1}, int16_t{-32768}}) {
        EXPECT_EQ(exit_status_of([&] { tty_delay(seconds); }), -1);
    }
    EXPECT_EQ(fake.key_checks, 0);
    EXPECT_EQ(fake.clock_ms, 1'000'000);
}

TEST_F(port_test, delay_of_n_lasts_between_n_minus_one_and_n_seconds) {
    for (int16_t seconds : {int16_t{1}, int16_t{2}, int16_t{5}}) {
        for (int64_t offset : start_offsets) {
            SCOPED_TRACE(testing::Message() << seconds << " s from offset " << offset);
            int64_t start = 2'000'000 + offset;
            fake.clock_ms = start;
            tty_delay(seconds);
            // The delay counts changes of the second, not elapsed time: one second begun at offset
            // 999 is over after 1 ms, begun at offset 0 after 1000 ms. A caller that needs at
            // least n seconds must ask for n + 1.
            EXPECT_GE(fake.clock_ms - start, (seconds - 1) * 1000);
            EXPECT_LE(fake.clock_ms - start, seconds * 1000);
        }
    }
}

// A key, or a signal (which the host reports as a key), ends every wait with status 1 and a
// message that says which, for the run's main routine to write.
TEST_F(port_test, a_key_waiting_ends_every_wait_with_status_1_and_says_so) {
    open_driver();
    struct wait_case {
        const char* name;
        std::function<void()> wait;
        std::vector<int64_t> key_after_ms;  // 0: waiting at the call; later: while it waits
    };
    const wait_case waits[] = {
        {"put_byte", [] { tty_put_byte(0x41); }, {0}},
        {"get_byte",
         [] {
             uint8_t byte = 0;
             tty_get_byte(&byte);
         },
         {0, 1500}},
        {"delay", [] { tty_delay(5); }, {0, 1500}},
    };
    const std::pair<const char*, const char*> ends[] = {{"", "a key press ended the transfer"},
                                                        {"SIGTERM", "SIGTERM ended the transfer"}};
    for (const wait_case& w : waits) {
        SCOPED_TRACE(w.name);
        for (int64_t key_after_ms : w.key_after_ms) {
            for (const auto& [signal, message] : ends) {
                fake.wire.clear();
                fake.key_checks = 0;
                fake.key_at_ms = fake.clock_ms + key_after_ms;
                fake.end_signal = signal;
                int64_t start = fake.clock_ms;
                captured end = capture(w.wait);
                EXPECT_EQ(end.status, 1);
                EXPECT_EQ(end.message, message);
                EXPECT_EQ(end.err, "");
                EXPECT_TRUE(fake.wire.empty());
                EXPECT_GE(fake.clock_ms - start, key_after_ms);
                EXPECT_LE(fake.clock_ms - start, key_after_ms + 100);
                fake.key_at_ms = -1;
            }
        }
    }
}

// tty_bind is tty_open for a named device without the turn to the auxiliary device: the same
// reasons, nothing said of AUXDEVICE, and a port it binds is configured as tty_open's is.
TEST_F(port_test, binding_a_named_device_says_why_it_failed_and_nothing_of_the_auxiliary_device) {
    fake_device file;
    file.kind = fake_device_kind::file;
    fake.devices["plain.txt"] = file;
    fake.devices["IRDA0"] = fake_device{};
    fake.open_failure = "in use by another program: minicom (pid 812)";
    fake.open_in_use = true;
    struct bind_case {
        const char* name;
        int16_t result;
        const char* err;
    };
    const bind_case cases[] = {
        {"/dev/ttyUSB0", tty_held,
         "Can't open /dev/ttyUSB0\ntool: /dev/ttyUSB0: in use by another program: minicom (pid "
         "812)\ntool: cannot open tty /dev/ttyUSB0\ntool: close the program that holds "
         "/dev/ttyUSB0 and try again\n"},
        {"plain.txt", tty_not_bound,
         "Can't get MCD-ID\ntool: plain.txt is not a serial port\ntool: cannot open tty "
         "plain.txt\n"},
        {"IRDA0", tty_bound, ""},
    };
    for (const bind_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.entry_calls.clear();
        int16_t result = -1;
        captured bind = capture([&] { result = tty_bind(c.name, 9600); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(bind.err, c.err);
        EXPECT_EQ(tty_handle >= 0, c.result == tty_bound);
        EXPECT_EQ(fake.entry_calls.size(), c.result == tty_bound ? 1u : 0u);  // entry 1
    }
    EXPECT_EQ(fake.line_words, (std::vector<uint16_t>{9600, 8, 1, 1, 0, 0}));
}

TEST(restore_time_factor, grows_with_the_delay_of_every_echo_turn_and_with_the_speed) {
    struct factor_case {
        double delay_ms;
        int16_t speed;
        int16_t slow;
        double factor;
    };
    // 3,084 turns in one go (30,069 with -s) over 476 s of line time at 9600 bit/s; at 4800 bit/s
    // the line time doubles.
    const factor_case cases[] = {
        {0, 9600, 0, 1.0},     {-3, 9600, 0, 1.0},     {16, 9600, 0, 1.1037}, {4, 9600, 0, 1.0259},
        {16, 4800, 0, 1.0518}, {154.35, 9600, 0, 2.0}, {16, 0, 0, 1.0},       {16, 9600, 1, 2.0107},
    };
    for (const factor_case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.delay_ms << " ms at " << c.speed << ", slow " << c.slow);
        slow_mode = c.slow;
        EXPECT_NEAR(restore_time_factor(c.delay_ms, c.speed), c.factor, 0.001);
    }
    // These tests use no fixture, so the global is put back by hand for whatever runs next.
    slow_mode = 0;
}

TEST(ports_program_name, takes_the_prefix_that_the_tool_was_installed_under) {
    struct name_case {
        const char* program;
        const char* ports;
    };
    // The folder is cut off first, at "/" or "\", and the prefix is then sought in the file name
    // alone. An ending such as ".exe" is not carried over, and an empty name gives the plain
    // "ports".
    const name_case cases[] = {
        {"backup", "ports"},
        {"./build/bin/restore", "ports"},
        {"ombrix-backup", "ombrix-ports"},
        {"/usr/bin/ombrix-lightsave", "ombrix-ports"},
        {"/opt/ombrix-1.01/bin/lightload", "ports"},  // a dash in a folder is no prefix
        {"Z:\\tools\\optionload.exe", "ports"},
        {"", "ports"},
    };
    for (const name_case& c : cases) {
        program_name = c.program;
        EXPECT_EQ(ports_program_name(), c.ports) << c.program;
    }
    // The messages expected elsewhere begin with "tool: ", so the name must not stay at the last
    // row's empty string.
    program_name = "tool";
}

}  // namespace
