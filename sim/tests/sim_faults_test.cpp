// The faults' command-line forms and the bytes that some of them put on the line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_frames.h"
#include "faults.h"
#include "frames.h"
#include "roles.h"
#include "tests/decode_all.h"

namespace {

// A fault's text and what fault_parse should make of it. Rows that must be refused leave the
// numbers at their defaults, which are then not compared.
struct parse_case {
    const char* text;
    bool ok;
    long block = 0;
    long value = 0;
    // Also what a garble without a seed must give: garble=1000 parses as value 1000, seed 1.
    uint64_t seed = 1;
};

TEST(SimFaults, ParsesTheNewFaultsWithinTheirRanges) {
    // Limits are tried from both sides: straydata takes 600 and refuses 601, burst takes 1 and 64
    // but not 0 or 65. verdict-long starts at 513, one more than the 512 bytes that a data frame
    // may carry.
    const parse_case cases[] = {
        {"straydata=1:0", true, 1, 0},
        {"straydata=2:600", true, 2, 600},
        {"straydata=1:601", false},
        {"straydata=1", false},
        {"straydata=0:5", false},
        {"burst=3:1", true, 3, 1},
        {"burst=3:64", true, 3, 64},
        {"burst=3:0", false},
        {"burst=3:65", false},
        {"verdict-long=3:513", true, 3, 513},
        {"verdict-long=3:600", true, 3, 600},
        {"verdict-long=3:512", false},
        {"verdict-long=3:601", false},
        {"shortsyn=2", true, 2},
        {"late=1", true, 1},
        {"late=1:2", false},
        {"verdict-kind=3", true, 3},
        {"verdict-fixed=4", true, 4},
        {"garble=1000", true, 0, 1000, 1},
        {"garble=2:7", true, 0, 2, 7},
        {"garble=1", false},
        {"garble=10:", false},
        {"garble=10:-1", false},
        {"garble", false},
        {"synonce", true},
        {"synonce=1", false},
    };
    for (const parse_case& c : cases) {
        // A fresh fault for each row, so that nothing parsed from an earlier row can satisfy the
        // checks below.
        fault f{};
        std::string error;
        bool ok = fault_parse(c.text, f, error);
        EXPECT_EQ(ok, c.ok) << c.text << ": " << error;
        if (ok && c.ok) {
            EXPECT_EQ(f.block, c.block) << c.text;
            EXPECT_EQ(f.value, c.value) << c.text;
            EXPECT_EQ(f.seed, c.seed) << c.text;
        }
    }
}

TEST(SimFaults, RefusesTheNewFaultsForRolesTheyDoNotFit) {
    struct role_case {
        const char* fault;
        const char* role;
        bool ok;
    };
    const role_case cases[] = {
        {"straydata=1:3", "option-receive", true},
        {"straydata=1:3", "restore-receive", true},
        {"straydata=1:3", "backup-send", true},
        {"straydata=1:3", "option-send", false},
        {"late=1", "light-receive", false},
        {"burst=1:5", "light-send", true},
        {"burst=1:5", "option-send", true},
        {"burst=1:5", "light-receive", false},
        {"burst=1:5", "silent", false},
        {"verdict-long=3:513", "restore-receive", true},
        {"verdict-kind=3", "option-receive", false},
        {"garble=100", "light-receive", true},
        {"garble=100", "silent", true},
        {"garble=100", "relay", false},
        {"synonce", "option-receive", true},
        {"synonce", "option-send", false},
        {"swap=4", "backup-send", true},
        {"swap=4", "area", true},
        {"swap=4", "restore-receive", false},
        {"garble=100", "area", true},
        {"nak=3", "area", false},
    };
    for (const role_case& c : cases) {
        fault f{};
        std::string error;
        ASSERT_TRUE(fault_parse(c.fault, f, error)) << c.fault;
        const role* r = role_find(c.role);
        ASSERT_NE(r, nullptr) << c.role;
        EXPECT_EQ(faults_check({f}, r->name, r->bit, error), c.ok) << c.fault << " for " << c.role;
    }
}

TEST(SimFaultFrames, StrayDataFramesAreWellFormedAndHideNoPreamble) {
    // Both sides of the limit are here: 512 is the longest legal data and 513 the first length
    // that the decoder rejects.
    for (size_t n : {size_t{0}, size_t{3}, size_t{64}, size_t{512}, size_t{513}, size_t{600}}) {
        bytes frame_bytes = stray_data_frame(7, n);
        // 15 header bytes (five zeros, 96, 81, 10, two of block number, 01 40 FE, two of length)
        // and two of checksum surround the data.
        ASSERT_EQ(frame_bytes.size(), 17 + n);
        // The length goes low byte first: 600 is 58 02. The shift binds tighter than the or, so
        // this needs no brackets.
        EXPECT_EQ(frame_bytes[13] | frame_bytes[14] << 8, static_cast<int>(n));
        std::vector<frame> got = decode_all(frame_bytes);
        // This holds for the long frames too: the decoder reports them from the header and goes on
        // through the data, which must not yield a second frame.
        ASSERT_EQ(got.size(), 1u) << n;
        if (n <= max_data) {
            EXPECT_EQ(got[0].type, frame_type::data);
            EXPECT_TRUE(frame_sum_ok(got[0]) && frame_fixed_ok(got[0])) << n;
        } else {
            EXPECT_EQ(got[0].type, frame_type::bad_length);
        }
        // A reader that refuses the frame hunts on through its data: nothing must turn up there.
        EXPECT_TRUE(decode_all(bytes(frame_bytes.begin() + 15, frame_bytes.end())).empty()) << n;
    }
}

TEST(SimFaultFrames, ShortSynReadsAsAnotherCodeBeforeTheWholeSyn) {
    bytes line = short_command();
    // A command frame without its last byte: the preamble and the kind 82 are there, the code is
    // not.
    ASSERT_EQ(line, (bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0x82}));
    bytes syn = encode_command(cmd_syn);
    line.insert(line.end(), syn.begin(), syn.end());
    // A reader takes the whole SYN's first zero as the cut one's code, then finds the SYN in
    // the four zeros and 96 that are left.
    std::vector<frame> got = decode_all(line);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(frame_text(got[0], true), "CMD code=00");
    EXPECT_EQ(frame_text(got[1], true), "CMD SYN");
}

TEST(SimFaultFrames, BurstsNeverFormOrSpoilAPreamble) {
    // All 2560 pairs of block and length that are tried must behave, since a single unlucky
    // pattern would add a frame or swallow the one after it.
    for (long k = 1; k <= 40; ++k) {
        for (size_t n = 1; n <= 64; ++n) {
            bytes line = burst_bytes(k, n);
            ASSERT_EQ(line.size(), n);
            // The bytes depend on the arguments alone, so a second call must repeat them.
            ASSERT_EQ(line, burst_bytes(k, n));
            bytes ack = encode_command(cmd_ack);
            // The ACK follows the noise directly. Noise that left the decoder inside a frame would
            // eat into it, and the count or the code below would be wrong.
            line.insert(line.end(), ack.begin(), ack.end());
            std::vector<frame> got = decode_all(line);
            ASSERT_EQ(got.size(), 1u) << k << ":" << n;
            EXPECT_TRUE(got[0].type == frame_type::command && got[0].code == cmd_ack);
        }
    }
}

TEST(SimFaultFrames, LongVerdictCarriesAckAndItsLength) {
    bytes data = long_verdict_data(600);
    ASSERT_EQ(data.size(), 600u);
    EXPECT_EQ(data[0], cmd_ack);
    // The length field and the checksum both match the 600 bytes, so the size is the only thing
    // wrong with this frame.
    bytes line = encode_data_raw(2, data.data(), data.size(), 600, frame_sum(data.data(), 600));
    std::vector<frame> got = decode_all(line);
    ASSERT_EQ(got.size(), 1u);
    // No sum is shown, because the decoder gives the frame up at its length field and never reads
    // the checksum.
    EXPECT_EQ(frame_text(got[0], true), "DATA blk=0002 len=600 TOOLONG");
}

// A block whose bytes are swapped changes and keeps its 16-bit sum; one of alike bytes cannot.
TEST(SimFaultFrames, SwapKeepsTheSumAndChangesTheBlock) {
    const bytes blocks[] = {{1, 2}, {7, 7, 7, 9, 7}, {0xFF, 0x00, 0x00}};
    for (const bytes& block : blocks) {
        bytes data = block;
        ASSERT_TRUE(swap_unlike_bytes(data));
        EXPECT_NE(data, block);
        EXPECT_EQ(frame_sum(data.data(), data.size()), frame_sum(block.data(), block.size()));
    }
    for (bytes alike : {bytes{}, bytes{5}, bytes(512, 0x41)}) {
        bytes before = alike;
        EXPECT_FALSE(swap_unlike_bytes(alike));
        EXPECT_EQ(alike, before);
    }
}

}  // namespace
