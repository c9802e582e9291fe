// Backup's header check, Restore's two block sources and Light-Load's -w option.

#include <cstring>

#include "shared/header_blocks.h"
#include "tests/unit/unit_support.h"
#include "tools/lightload/lightload.h"
#include "tools/restore/restore.h"

namespace {

std::vector<uint8_t> bytes_of(const uint8_t* data, std::size_t n) {
    return {data, data + n};
}

// Builds the dump expected after a refused header: a space and two hex digits for each byte, then
// a newline, so {0x42, 0x46} gives " 42 46\n" and an empty block gives the newline alone. The four
// chars of hex just hold the space, the digits and the ending zero.
std::string dump_of(const std::vector<uint8_t>& bytes) {
    std::string line;
    char hex[4];
    for (uint8_t b : bytes) {
        std::snprintf(hex, sizeof hex, " %02X", b);
        line += hex;
    }
    return line + "\n";
}

class blocks_test : public link_test {
  protected:
    // The check keeps its place between calls, so it has to be reset before each test; otherwise a
    // test that ended after the BFH would make the next one start at the BFE.
    void SetUp() override {
        link_test::SetUp();
        check_header_reset();
    }
    // Passes 1 as the number for whichever block is checked. The BFE passes as the second block
    // under that same number, so the order comes from the state the reset clears and not from this
    // argument. A block that passes lets the call return, which shows as status -1; a refused one
    // gives status 1.
    captured check(const std::vector<uint8_t>& block) {
        return capture([&] {
            check_header_block(1, block.data(), static_cast<uint16_t>(block.size()), nullptr);
        });
    }
};

TEST_F(blocks_test, the_two_stored_blocks_pass_in_their_order_and_nothing_else_does) {
    std::vector<uint8_t> bfh = bytes_of(bfh_block, bfh_length);
    std::vector<uint8_t> bfe = bytes_of(bfe_block, bfe_length);
    // Compared with memcmp because the text holds zeros: 17 characters, five zeros at offsets 17
    // to 21, 08 at offset 22 and five spaces, 28 bytes in all. The first case of the next test
    // alters that 08.
    EXPECT_EQ(std::memcmp(bfh_block, "BFHalldata  bin  \0\0\0\0\0\x08     ", 28), 0);
    EXPECT_EQ(std::memcmp(bfe_block, "BFEalldata  bin", 16), 0);  // the final zero included
    captured first = check(bfh);
    captured second = check(bfe);
    EXPECT_EQ(first.status, -1);
    EXPECT_EQ(second.status, -1);
    EXPECT_EQ(first.err + second.err, "");
    // Once both blocks have passed, the same BFE that was good a moment ago is refused: the check
    // accepts exactly two blocks and does not start over by itself.
    captured third = check(bfe);
    EXPECT_EQ(third.status, 1);
    EXPECT_EQ(third.err, "tool: illegal header\n" + dump_of(bfe));
}

TEST_F(blocks_test, a_block_that_differs_anywhere_fails_with_a_dump_of_what_came) {
    std::vector<uint8_t> bfh = bytes_of(bfh_block, bfh_length);
    std::vector<uint8_t> wrong_byte = bfh;
    wrong_byte[22] = 0x09;
    std::vector<uint8_t> longer = bfh;
    longer.push_back(0x20);
    const struct {
        const char* what;
        int position;  // 1: as the first block, 2: as the second (after a good BFH)
        std::vector<uint8_t> block;
    } cases[] = {
        {"BFH with 09 at offset 22", 1, wrong_byte},
        {"BFH one byte longer", 1, longer},
        {"an empty first block", 1, {}},
        {"BFE without its final zero", 2, bytes_of(bfe_block, bfe_length - 1)},
        {"BFH again as the second block", 2, bfh},
    };
    // The reset makes the cases independent, since the one before ended in a refusal at a
    // different place in the order.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        check_header_reset();
        // A case for the second position needs the good BFH accepted first. ASSERT is used because
        // without that step the block under test would be judged as a first block and prove
        // nothing.
        if (c.position == 2) {
            ASSERT_EQ(check(bfh).status, -1);
        }
        captured result = check(c.block);
        EXPECT_EQ(result.status, 1);
        // The dump shows the block as it came, at its own length: the BFH that is one byte too
        // long ends in " 20", and for the empty block only a blank line follows the message.
        EXPECT_EQ(result.err, "tool: illegal header\n" + dump_of(c.block));
    }
}

// The counter goes in and comes out: 0 on entry selects the BFH and returns as 1, 2 selects the
// BFE and returns as FFFF, the number of a last block. The stream argument can be null because the
// blocks come from memory.
TEST_F(blocks_test, the_header_source_hands_out_bfh_as_1_then_bfe_as_ffff) {
    uint8_t buffer[block_size] = {};
    uint16_t counter = 0;
    EXPECT_EQ(next_header_block(buffer, block_size, nullptr, &counter), bfh_length);
    EXPECT_EQ(counter, 1);
    EXPECT_EQ(std::memcmp(buffer, bfh_block, bfh_length), 0);
    counter = 2;  // as send_blocks leaves it after the verdict
    EXPECT_EQ(next_header_block(buffer, block_size, nullptr, &counter), bfe_length);
    EXPECT_EQ(counter, 0xFFFF);
    EXPECT_EQ(std::memcmp(buffer, bfe_block, bfe_length), 0);
}

TEST_F(blocks_test, the_file_source_gives_768_blocks_then_the_empty_end_block) {
    std::string path = temp_path("600.bak");
    std::vector<uint8_t> data(600);
    // Since 7 is odd, 256 bytes in a row are all different, so data shifted by a few bytes or cut
    // at the wrong place would not compare equal.
    for (std::size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<uint8_t>(i * 7);
    }
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(data.data(), 1, data.size(), out);
    std::fclose(out);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);

    uint8_t buffer[block_size];
    uint16_t counter = 0;
    std::vector<uint16_t> numbers;
    std::vector<uint16_t> lengths;
    std::vector<uint8_t> sent;
    // The lambda works on the outer vectors by reference, so what it gathered can still be
    // examined after capture returns, along with the text it wrote to stderr.
    captured run = capture([&] {
        for (;;) {
            // Each call raises the counter by one and the loop by one more, so blocks are numbered
            // 1, 3, 5 and so on. Block 768 goes in as 0x5FE and comes out as 0x5FF; the next call
            // goes in with 0x600 and comes out with FFFF.
            uint16_t n = next_file_block(buffer, block_size, file, &counter);
            numbers.push_back(counter);
            lengths.push_back(n);
            sent.insert(sent.end(), buffer, buffer + n);
            // The test has to come before the advance: one more step would wrap the 16-bit counter
            // from FFFF to 0 and the source would begin again.
            if (counter == 0xFFFF) {
                break;
            }
            counter++;  // the advance after the verdict
        }
    });
    std::fclose(file);
    ASSERT_EQ(run.status, -1);
    ASSERT_EQ(numbers.size(), 769u);
    EXPECT_EQ(numbers[0], 1);
    EXPECT_EQ(numbers[1], 3);
    EXPECT_EQ(numbers[767], 0x5FF);
    EXPECT_EQ(numbers[768], 0xFFFF);
    EXPECT_EQ(lengths[0], 512);
    // 600 bytes are one full block of 512 and a rest of 88. The other 766 numbered blocks are
    // empty, yet they are still handed out, so that the count reaches 768 blocks of 512, the
    // 393216 bytes of a whole data area.
    EXPECT_EQ(lengths[1], 88);
    EXPECT_EQ(lengths[2], 0);
    EXPECT_EQ(lengths[768], 0);
    EXPECT_EQ(sent, data);
    std::string lines;
    // The progress line shows the counter as it was on entry, hence the even numbers from 0000 to
    // 0600: 0x600 / 2 + 1 = 769 lines, one for each call including the end block.
    for (int i = 0; i <= 0x600; i += 2) {
        char line[32];
        std::snprintf(line, sizeof line, "block no %04X\n", i);
        lines += line;
    }
    EXPECT_EQ(run.err, lines);
}

TEST_F(blocks_test, a_read_error_is_reported_not_sent_as_an_empty_block) {
    std::string path = temp_path("unreadable");
    std::FILE* file = std::fopen(path.c_str(), "wb");  // reading a write-only stream fails
    ASSERT_NE(file, nullptr);
    uint8_t buffer[block_size];
    uint16_t counter = 0;
    // The progress line comes out before the read is tried, so the failure is reported after
    // "block no 0000". A short count alone would look like the end of the file, and an empty block
    // would go out in place of the data.
    captured restore_read = capture([&] { next_file_block(buffer, block_size, file, &counter); });
    EXPECT_EQ(restore_read.status, 1);
    EXPECT_EQ(restore_read.err, "block no 0000\ntool: read failed: Bad file descriptor\n");

    // The stream's error mark stays set until it is cleared. Clearing it makes the second reader
    // meet a failure of its own instead of the one left by the first.
    std::clearerr(file);
    open_driver();
    captured light_read = capture([&] { send_light_file(file); });
    EXPECT_EQ(light_read.status, 1);
    EXPECT_NE(light_read.err.find("\ntool: read failed: Bad file descriptor\n"), std::string::npos)
        << light_read.err;
    EXPECT_TRUE(fake.wire.empty());  // no frame went out for the unreadable block
    std::fclose(file);
}

// The count includes the program's name, so 2 means one file name is left. A word that starts with
// -w but has no "=" takes the next word as its value, which is why -wait works and -w5 swallows
// the file name. Values are read up to the first character that is no digit and cut to 16 bits:
// 40000 - 65536 = -25536.
TEST(lightload_options_test, the_wait_option_in_both_forms_and_its_value) {
    const struct {
        std::vector<std::string> words;
        int16_t count;  // -1: a wrong command line
        int16_t wait;
        std::vector<std::string> left;
    } cases[] = {
        {{"lightload", "-w", "3", "f"}, 2, 3, {"f"}},
        {{"lightload", "-w=3", "f"}, 2, 3, {"f"}},
        {{"lightload", "-w=3", "-w=7", "f"}, 2, 7, {"f"}},
        {{"lightload", "-w", "2", "-w", "4", "f"}, 2, 4, {"f"}},
        {{"lightload", "-w5", "f"}, -1, 0, {}},  // the file name became the value
        {{"lightload", "f", "-w"}, -1, 5, {"f", "-w"}},
        {{"lightload", "-w=", "f"}, 2, 0, {"f"}},
        {{"lightload", "-w=abc", "f"}, 2, 0, {"f"}},
        {{"lightload", "-w= \t-12x", "f"}, 2, -12, {"f"}},
        {{"lightload", "-w=+70000", "f"}, 2, 4464, {"f"}},  // 70000 mod 65536
        {{"lightload", "-w=40000", "f"}, 2, -25536, {"f"}},
        {{"lightload", "-wait", "9", "f"}, 2, 9, {"f"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.words[1]);
        // Put back for each case because the setting is global, and the case with no value after
        // -w expects to find it untouched at 5.
        block_wait_seconds = 5;
        arguments args(c.words);
        int16_t count = parse_wait_option(static_cast<int16_t>(args.count()), args.argv());
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(block_wait_seconds, c.wait);
        EXPECT_EQ(args.after_name(), c.left);
    }
    block_wait_seconds = 5;
}

// Restore of less than a whole area ends before the port on a no, a signal during the question,
// or a NAME.part with no one to ask; the question is asked once, with the area's warning.
TEST_F(blocks_test, a_short_restore_ends_before_the_port_unless_it_may_go_on) {
    struct short_case {
        const char* name;
        const char* file;
        int16_t answer;  // the fake's: -1 no one to ask, 0 no
        bool key;        // a signal came during the question
        std::string message;
    };
    const std::string part = temp_path("copy.bak.part");
    const short_case cases[] = {
        {"no", "copy.bak", 0, false, "nothing was sent; the handheld's data area is as it was"},
        {"ctrl_c", "copy.bak", 0, true, "a key press ended the transfer"},
        {"part_no_one_to_ask", "copy.bak.part", -1, false,
         part + " is what a failed run kept (600 bytes, not a whole data area); to restore it all "
                "the same, give --allow-short"},
    };
    for (const short_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_reset();
        fake.ask_answer = c.answer;
        // 0 makes the key press show at the first check, -1 means none comes. The ctrl_c case also
        // answers no, and its message shows that the key press is what gets reported.
        fake.key_after_checks = c.key ? 0 : -1;
        short_restore_allowed = 0;
        std::string path = temp_path(c.file);
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        // The temporary string lives until the end of the whole expression, so the pointer from
        // data() is valid throughout the fwrite call.
        std::fwrite(std::string(600, 'x').data(), 1, 600, file);
        std::fclose(file);
        arguments args({"restore", path});
        int status = 0;
        captured run = capture([&] { status = run_tool(restore_tool, args.count(), args.argv()); });
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(fake.opened.empty()) << "the port was opened";
        // With no one to ask, the question must not even be put; otherwise it is put exactly once.
        EXPECT_EQ(fake.asked.size(), c.answer < 0 ? 0u : 1u);
        std::string said = c.message.empty() ? "" : "restore: " + c.message + "\n";
        // After the question the fake shows no typed answer: the message follows it at once.
        EXPECT_TRUE(run.err.ends_with((c.answer == 0 ? "[y/N] " : "\n") + said)) << run.err;
        if (c.answer == 0) {
            EXPECT_NE(run.err.find("restore: the file holds 600 bytes, not a whole data area of "
                                   "393216; the handheld's area will be filled with them and "
                                   "empty blocks after them\nrestore: restore only these 600 "
                                   "bytes? [y/N] "),
                      std::string::npos)
                << run.err;
        }
        std::remove(path.c_str());
    }
    // The permission is a global of the tool, so it is left at 0 for whichever test runs next.
    short_restore_allowed = 0;
}

}  // namespace
