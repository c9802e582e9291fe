// Light-Save's receive loop, run through the tool's main routine over the fake line.

#include "tools/lightsave/lightsave.h"

#include <cerrno>

#include "tests/fakes/fake_frames.h"
#include "tests/unit/unit_support.h"

namespace {

// Content that no case expects to see again: where a run receives nothing, an expected file of {}
// proves that the old bytes were removed.
const std::vector<uint8_t> stale = {'s', 't', 'a', 'l', 'e'};

// Returns void because ASSERT_NE leaves the function with a plain return. A failure here ends only
// this helper; the calling test is marked as failed but goes on.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

// Everything after the banner line.
std::string after_banner(const std::string& err) {
    // Text without a newline comes back whole, so a run that wrote only part of a line shows up in
    // the comparison instead of passing as an empty message.
    std::size_t end = err.find('\n');
    return end == std::string::npos ? err : err.substr(end + 1);
}

// Gives each test a device named IR and an output file that already has content. The tests queue
// frames on the fake line first and then call run(), which plays the whole tool from its command
// line to its exit status.
class lightsave_test : public link_test {
  protected:
    void SetUp() override {
        link_test::SetUp();
        fake.devices["IR"] = fake_device{};
        path = temp_path("light.dat");
        write_file(path, stale);  // an existing file is emptied first
    }
    void TearDown() override {
        std::remove(path.c_str());
        link_test::TearDown();
    }
    // Runs the tool with the options first and the file name last; an empty name means the
    // fixture's own file. The checks at the end hold for each run, so no test has to repeat that
    // the banner came first and that nothing was sent.
    captured run(std::initializer_list<std::string> options = {}, const std::string& name = "") {
        std::vector<std::string> words = {"lightsave"};
        words.insert(words.end(), options.begin(), options.end());
        words.push_back(name.empty() ? path : name);
        std::vector<char*> argv;
        // The pointers lead into the strings of words, so the vector must be complete before this
        // loop: a later push_back could move the strings and leave argv dangling.
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        // The closing null is the usual end of argv and is not counted in the argument count,
        // which is taken from words.
        argv.push_back(nullptr);
        int status = 0;
        captured result = capture([&] {
            status = run_tool(lightsave_tool, static_cast<int>(words.size()), argv.data());
        });
        // The tests want the value run_tool returned, so it replaces the status that capture
        // recorded for the lambda.
        result.status = status;
        EXPECT_TRUE(result.err.starts_with("Ombrix Light-Save Ver 1.01 "));
        EXPECT_TRUE(fake.wire.empty());  // the tool only listens
        EXPECT_TRUE(fake.aux_out.empty());
        return result;
    }
    std::string path;
};

struct receive_case {
    const char* name;
    std::vector<std::vector<uint8_t>> frames;
    int status;
    const char* message;
    std::vector<uint8_t> file;
};

// Takes the frame by value and returns the changed copy, so calls can be nested to alter several
// fields. The checksum is not worked out again.
std::vector<uint8_t> with_byte(std::vector<uint8_t> frame, std::size_t at, uint8_t value) {
    frame[at] = value;
    return frame;
}

TEST_F(lightsave_test, frames_are_checked_and_their_data_kept_up_to_a_failure) {
    // One byte more than a full block of 512. The too_long case sends it with its correct length
    // and sum, so the refusal can only come from the length, although the message speaks of the
    // check sum.
    const std::vector<uint8_t> long_data(513, 0x11);
    // Numbers must run 1, 2, 3, while FFFF is accepted at any point and ends the transfer. An
    // empty frame still uses up its number, so 3 after an empty 1 is out of sequence. In the
    // checksum case the data 2 and 3 add up to 5 but 6 is sent: that block is dropped and the byte
    // from the block before it stays in the file.
    const receive_case cases[] = {
        {"in_order",
         {data_frame(1, {1, 2}), data_frame(2, {3}), data_frame(3, {4, 5, 6}),
          data_frame(0xFFFF, {7})},
         0,
         "",
         {1, 2, 3, 4, 5, 6, 7}},
        {"ffff_first", {data_frame(0xFFFF, {9, 8})}, 0, "", {9, 8}},
        {"ffff_anywhere", {data_frame(1, {1}), data_frame(0xFFFF, {2})}, 0, "", {1, 2}},
        {"empty_frames",
         {data_frame(1, {}), data_frame(2, {0xAA}), data_frame(0xFFFF, {})},
         0,
         "",
         {0xAA}},
        {"a_full_block",
         {data_frame(1, std::vector<uint8_t>(512, 0xFF)), data_frame(0xFFFF, {})},
         0,
         "",
         std::vector<uint8_t>(512, 0xFF)},
        {"fields_not_tested",
         {with_byte(with_byte(with_byte(data_frame(1, {5}), 6, 0x82), 7, 0x00), 11, 0x00),
          with_byte(data_frame(0xFFFF, {6}), 6, 0xFE)},
         0,
         "",
         {5, 6}},
        {"first_0", {data_frame(0, {1})}, 1, "lightsave: sequence error\n", {}},
        {"first_2", {data_frame(2, {1})}, 1, "lightsave: sequence error\n", {}},
        {"repeat", {data_frame(1, {1}), data_frame(1, {2})}, 1, "lightsave: sequence error\n", {1}},
        {"empty_counts",
         {data_frame(1, {}), data_frame(3, {1})},
         1,
         "lightsave: sequence error\n",
         {}},
        {"checksum",
         {data_frame(1, {1}), data_frame_with(2, {2, 3}, 2, 6)},
         1,
         "lightsave: check sum error\n",
         {1}},
        {"too_long",
         {data_frame(1, {1}), data_frame_with(2, long_data, 513, sum_of(long_data))},
         1,
         "lightsave: check sum error\n",
         {1}},
        {"length_ffff",
         {data_frame_with(0xFFFF, long_data, 0xFFFF, sum_of(long_data))},
         1,
         "lightsave: check sum error\n",
         {}},
    };
    for (const receive_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset is followed by a new IR device and a new stale file, so bytes left unread by a
        // refused frame cannot reach the next case.
        fake_reset();
        fake.devices["IR"] = fake_device{};
        write_file(path, stale);
        for (const std::vector<uint8_t>& frame : c.frames) {
            fake_send(frame);
        }
        captured result = run();
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(after_banner(result.err), c.message);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(file_bytes(path), c.file);
    }
}

TEST_F(lightsave_test, a_frame_out_of_sequence_is_not_read_further) {
    fake_send(data_frame(2, {0x41, 0x42}));
    EXPECT_EQ(run().status, 1);
    // The number is judged once the length has been read, before any data. What stays on the line
    // is the two data bytes and their sum, 0x41 + 0x42 = 0x83, low byte first.
    EXPECT_EQ(fake_line_left(), (std::vector<uint8_t>{0x41, 0x42, 0x83, 0x00}));
}

TEST_F(lightsave_test, bytes_after_the_last_frame_stay_unread) {
    fake_send(data_frame(0xFFFF, {1}));
    // The receiver must stop right after the checksum of the FFFF frame. Reading on for another
    // frame would consume these four bytes.
    fake_send({0x00, 0x00, 0x00, 0x96});
    EXPECT_EQ(run().status, 0);
    EXPECT_EQ(fake_line_left(), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x96}));
}

TEST_F(lightsave_test, a_write_failure_ends_with_write_failed) {
    fake_send(data_frame(1, {1, 2}));
    fake_send(data_frame(0xFFFF, {}));
    // On Linux /dev/full can be opened for writing but refuses the data as if the disk were full,
    // which gives a real write error without any help from the fake.
    captured result = run({}, "/dev/full");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(after_banner(result.err), "lightsave: write failed\n");
}

TEST_F(lightsave_test, a_file_that_cannot_be_committed_at_the_end_is_a_write_failure) {
    // 0 stands for a commit that failed. The frame itself was good and its bytes are in the file,
    // yet the status must be 1, because the data is not known to have reached the disk.
    fake.commit_result = 0;
    fake_send(data_frame(0xFFFF, {1, 2}));
    captured result = run();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(after_banner(result.err), "lightsave: write failed\n");
    EXPECT_EQ(fake.commit_calls, 1);
    EXPECT_EQ(file_bytes(path), (std::vector<uint8_t>{1, 2}));
}

// What the frame says of the file at each outcome of the host's file routines: a refusal names
// the file and the reason before the port; after a failed run, one line says where the bytes
// received are (none: no line).
TEST_F(lightsave_test, every_end_says_where_the_file_is) {
    struct file_case {
        const char* name;
        // 1: the file is open; 0: it cannot be created; -1: the old file cannot be kept under its
        // name with a tilde. The last two end the run with status 255 before the port is touched.
        int16_t open_result;
        int16_t way;
        bool old_lost;
        int error;
        // 1: committed; 0: the write failed; -1: the old file could not be kept; -2: the new file
        // could not take the name. In the three failures the bytes received are still there, and
        // the message says where.
        int16_t commit_result;
        std::vector<std::vector<uint8_t>> frames;
        int status;
        std::string message;  // %s: the file's name
        bool port_opened;
    };
    const std::vector<uint8_t> two = data_frame(0xFFFF, {1, 2});
    const std::vector<uint8_t> one = data_frame(1, {1});
    // Block 2 with the data byte 2 and a sum of 9. After block 1 it fails on its checksum; sent
    // alone it fails earlier, on its number, so the same frame serves both the run that kept a
    // byte and the run that received nothing.
    const std::vector<uint8_t> bad = data_frame_with(2, {2}, 1, 9);
    const file_case cases[] = {
        {"no_inode",
         0,
         output_beside,
         false,
         ENOSPC,
         1,
         {},
         255,
         "lightsave: cannot create file %s\nlightsave: %s: No space left on device\n",
         false},
        {"tilde_a_directory",
         -1,
         output_beside,
         false,
         EISDIR,
         1,
         {},
         255,
         "lightsave: cannot keep the old %s as %s~ (Is a directory)\n",
         false},
        {"good_run", 1, output_beside, false, 0, 1, {two}, 0, "", true},
        {"in_place_over_an_old_file",
         1,
         output_in_place,
         true,
         EACCES,
         1,
         {two},
         0,
         "lightsave: no new file can be made beside %s (Permission denied): it is written in "
         "place, and no copy of the old file is kept\n",
         true},
        {"failed_after_a_block",
         1,
         output_beside,
         false,
         0,
         1,
         {one, bad},
         1,
         "lightsave: check sum error\nlightsave: the 1 byte received is kept in %s\n",
         true},
        {"failed_with_nothing",
         1,
         output_beside,
         false,
         0,
         1,
         {bad},
         1,
         "lightsave: sequence error\n",
         true},
        {"a_device",
         1,
         output_direct,
         false,
         0,
         1,
         {one, bad},
         1,
         "lightsave: check sum error\n",
         true},
        {"not_on_the_disk",
         1,
         output_beside,
         false,
         EIO,
         0,
         {two},
         1,
         "lightsave: write failed\nlightsave: the 2 bytes received are kept in %s\n",
         true},
        {"old_not_kept",
         1,
         output_beside,
         false,
         EISDIR,
         -1,
         {two},
         1,
         "lightsave: cannot keep the old %s as %s~ (Is a directory)\n"
         "lightsave: the 2 bytes received are kept in %s\n",
         true},
        {"not_renamed",
         1,
         output_beside,
         false,
         EACCES,
         -2,
         {two},
         1,
         "lightsave: cannot replace %s (Permission denied)\n"
         "lightsave: the 2 bytes received are kept in %s\n",
         true},
    };
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_reset();
        fake.devices["IR"] = fake_device{};
        // These settings have to follow the reset and come before run(), as the tool opens its
        // output file before it listens on the line.
        fake.output_open_result = c.open_result;
        fake.output_way = c.way;
        fake.output_old_lost = c.old_lost;
        fake.output_errno = c.error;
        fake.commit_result = c.commit_result;
        for (const std::vector<uint8_t>& frame : c.frames) {
            fake_send(frame);
        }
        captured result = run();
        EXPECT_EQ(result.status, c.status);
        std::string message = c.message;
        // Each pass replaces the first %s left and searches again from the start, so messages that
        // name the file two or three times are filled in completely. It ends only because the path
        // itself holds no %s.
        for (size_t at = message.find("%s"); at != std::string::npos; at = message.find("%s")) {
            message.replace(at, 2, path);
        }
        EXPECT_EQ(after_banner(result.err), message);
        EXPECT_EQ(fake.opened,
                  c.port_opened ? std::vector<std::string>{"IR"} : std::vector<std::string>{});
        // A good run is committed and never abandoned; a failed one abandoned once.
        EXPECT_EQ(fake.commit_calls, c.frames.size() == 1 && c.frames[0] == two ? 1 : 0);
        EXPECT_EQ(fake.abandon_calls, c.status == 0 ? 0 : (c.port_opened ? 1 : 0));
    }
}

TEST_F(lightsave_test, a_key_press_ends_with_status_1_says_so_and_keeps_the_data) {
    fake_send(data_frame(1, {1, 2}));
    // The key press is held back until the line has run dry, so the first frame is received in
    // full. Set before the run, it could end the transfer with nothing to keep.
    fake.peer = [](const fake_event& event) {
        if (event.kind == fake_event_kind::line_empty) {
            fake.key_after_checks = 0;
        }
    };
    captured result = run();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(after_banner(result.err), "lightsave: a key press ended the transfer\n");
    EXPECT_EQ(file_bytes(path), (std::vector<uint8_t>{1, 2}));
}

TEST_F(lightsave_test, without_a_driver_the_auxiliary_device_carries_the_transfer) {
    struct port_case {
        const char* irdevice;
        bool present;  // else no such device; when present, a driver refusing its entry table
        const char* messages;
    };
    // Three ways to end up on the auxiliary device: the name cannot be opened, the driver refuses
    // its entry table and the name COM1 is not one the tool accepts, or the name is accepted, in
    // lower case too, and the change is made without a word.
    const port_case cases[] = {
        {"IRX", false,
         "Can't open IRX\nlightsave: IRX: No such device\nlightsave: cannot open tty IRX\n"
         "lightsave: using the auxiliary device AUXPORT (AUXDEVICE) instead; a key or Ctrl-C "
         "ends the wait\nlightsave: to find your port, run ports and set IRDEVICE to it\n"},
        {"COM1", true,
         "lightsave: tty COM1 is not COM, AUX, nor a kind of MCD\nlightsave: using the "
         "auxiliary device AUXPORT (AUXDEVICE) instead; a key or Ctrl-C ends the wait\n"
         "lightsave: to find your port, run ports and set IRDEVICE to it\n"},
        {"com", true, ""},
    };
    for (const port_case& c : cases) {
        SCOPED_TRACE(c.irdevice);
        fake_reset();
        // A missing port is simply left out of the fake's devices. The ones that are present open
        // normally and refuse only their entry table, so they get past the "Can't open" message.
        if (c.present) {
            fake_device device;
            device.entries_refused = true;
            fake.devices[c.irdevice] = device;
        }
        setenv("IRDEVICE", c.irdevice, 1);
        std::vector<uint8_t> frame = data_frame(0xFFFF, {0x31, 0x32});
        // The frame is put in the auxiliary input and not on the fake line, so the two bytes in
        // the file can only have come by that way.
        fake.aux_in.assign(frame.begin(), frame.end());
        captured result = run();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(after_banner(result.err), c.messages);
        // No driver handle may be left in use once the auxiliary device has taken over.
        EXPECT_EQ(tty_handle, -1);
        EXPECT_EQ(file_bytes(path), (std::vector<uint8_t>{0x31, 0x32}));
        EXPECT_EQ(fake.entry8_calls, 0);
    }
}

TEST_F(lightsave_test, finite_input_ends_the_run_in_input_used_up_mode) {
    // Tells the fake that its input is finite. Block 1 is not a last frame, so the tool asks for
    // more, finds the input used up and ends with 99, with the byte received still in the file.
    fake.input_ends = true;
    fake_send(data_frame(1, {7}));
    captured result = run();
    EXPECT_EQ(result.status, 99);
    EXPECT_EQ(file_bytes(path), std::vector<uint8_t>{7});
}

// The format needs exactly one conversion that takes an int, as the byte is promoted when passed.
// "R %02X\n" with 0x41 gives "R 41\n", well within the 16 characters.
std::string hex_line(const char* format, uint8_t byte) {
    char text[16];
    std::snprintf(text, sizeof text, format, byte);
    return text;
}

// Covers the bytes from "from" up to but not including "to", three trace lines for each; equal
// bounds give an empty text.
std::string read_chars(const std::vector<uint8_t>& frame, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; i++) {
        text += "start tty_read_char\n" + hex_line("R %02X\n", frame[i]) + "end tty_read_char\n";
    }
    return text;
}

// The level-2 lines of one frame, the reader's own lines included.
std::string frame_trace(const std::vector<uint8_t>& frame) {
    // A frame has 17 bytes besides its data: 6 of preamble, 9 of header and 2 of checksum. One of
    // 18 bytes thus carries n = 1. A shorter vector than 17 would wrap this unsigned difference,
    // so only whole frames may be passed.
    std::size_t n = frame.size() - 17;
    std::string text = "loop receive\nstart tty_sync\n";
    for (std::size_t i = 0; i < 6; i++) {
        // The preamble bytes are traced by tty_sync's own loop, without the start and end lines of
        // tty_read_char that surround each later byte.
        text += "loop tty_sync\n" + hex_line("R %02X\n", frame[i]);
    }
    text += "end tty_sync\n";
    text += read_chars(frame, 6, 15);  // kind, offset 7, block number, offsets 10-12, length
    // This line stands between the header and the data because the block number is checked there,
    // the same order that leaves the data of a frame out of sequence unread.
    text += "check receive block No\n";
    text += read_chars(frame, 15, 15 + n + 2);  // data and checksum
    text += "do receive checksum\n";
    return text;
}

TEST_F(lightsave_test, level_2_traces_the_loop_and_the_file_closing_in_order) {
    // An empty frame followed by one with a single byte: the trace has to hold with n = 0, where
    // only the two checksum bytes follow the number check, and with n = 1.
    const std::vector<uint8_t> first = data_frame(1, {});
    const std::vector<uint8_t> last = data_frame(0xFFFF, {0x41});
    fake_send(first);
    fake_send(last);
    captured result = run({"-d2"});
    EXPECT_EQ(result.status, 0);
    // The trace goes to stdout, apart from the banner and the messages on stderr. The flush must
    // be traced before the close, and both after the receive loop has ended.
    EXPECT_EQ(result.out, "start receive\n" + frame_trace(first) + frame_trace(last) +
                              "end receive\n"
                              "start fflush\nend fflush\nstart fclose\nend fclose\n");
}

}  // namespace
