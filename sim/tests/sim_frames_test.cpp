// The simulated handheld's own frame encoder and decoder.
#include <gtest/gtest.h>

#include <vector>

#include "frames.h"
#include "tests/decode_all.h"

namespace {

bytes join(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST(SimFrames, EncodesKnownFrames) {
    // Five zeros and 96 make the preamble, 82 marks a command and 05 is the code of ENQ.
    EXPECT_EQ(encode_command(cmd_enq), (bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0x82, 0x05}));
    const uint8_t end_mark = 0x1A;
    // Block 1 is sent as 01 00 and its length as 01 00; the single data byte 1A is also the whole
    // sum, sent as 1A 00.
    EXPECT_EQ(encode_data(1, &end_mark, 1),
              (bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0x81, 0x10, 0x01, 0x00, 0x01, 0x40, 0xFE,
                     0x01, 0x00, 0x1A, 0x1A, 0x00}));
    // An empty block may pass a null pointer. Length and checksum are both zero, and the checksum
    // follows the header at once.
    EXPECT_EQ(encode_data(last_block, nullptr, 0),
              (bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0x81, 0x10, 0xFF, 0xFF, 0x01, 0x40, 0xFE,
                     0x00, 0x00, 0x00, 0x00}));
    // A length field and checksum given apart from the data, as the faults need them.
    const uint8_t two[2] = {0x01, 0x02};
    bytes raw = encode_data_raw(0x0203, two, 2, 600, 0xBEEF);
    // 15 header bytes, the two data bytes and two of checksum: the 600 in the length field does
    // not change how much is written.
    EXPECT_EQ(raw.size(), 19u);
    EXPECT_EQ(raw[8], 0x03);
    EXPECT_EQ(raw[9], 0x02);
    EXPECT_EQ(raw[13], 0x58);  // 600 low byte first
    EXPECT_EQ(raw[14], 0x02);
    EXPECT_EQ(raw[17], 0xEF);
    EXPECT_EQ(raw[18], 0xBE);
}

TEST(SimFrames, ChecksumWrapsAtSixteenBits) {
    bytes ff(512, 0xFF);
    // 512 times 255 is 130560, or 1FE00 in hex; keeping the low 16 bits leaves FE00.
    EXPECT_EQ(frame_sum(ff.data(), ff.size()), 0xFE00);
    const uint8_t small[3] = {0x01, 0x02, 0xFF};
    EXPECT_EQ(frame_sum(small, 3), 0x0102);
    bytes f = encode_data(7, small, 3);
    // The data takes up bytes 15 to 17, so the checksum starts at 18.
    EXPECT_EQ(f[18], 0x02);  // checksum 0x0102, low byte first
    EXPECT_EQ(f[19], 0x01);
}

TEST(SimFrames, RoundTripsDataFramesOfEverySize) {
    // The empty block, the smallest one, and the largest legal size with its neighbour.
    for (size_t n : {size_t{0}, size_t{1}, size_t{511}, size_t{512}}) {
        for (uint16_t number : {uint16_t{1}, uint16_t{0x1234}, last_block}) {
            bytes data(n);
            for (size_t i = 0; i < n; ++i) {
                // Neighbouring bytes always differ by 7 modulo 256, so a dropped or shifted byte
                // shows, and the data never has two zeros in a row that could start a preamble.
                data[i] = static_cast<uint8_t>(i * 7 + 3);
            }
            std::vector<frame> got = decode_all(encode_data(number, data.data(), n));
            ASSERT_EQ(got.size(), 1u) << n;
            EXPECT_EQ(got[0].type, frame_type::data);
            EXPECT_EQ(got[0].block, number);
            EXPECT_EQ(got[0].length, n);
            EXPECT_EQ(got[0].data, data);
            EXPECT_TRUE(frame_sum_ok(got[0]));
            EXPECT_TRUE(frame_fixed_ok(got[0]));
            // The preamble's own zeros do not count as skipped.
            EXPECT_EQ(got[0].skipped, 0u);
        }
    }
}

TEST(SimFrames, FindsPreamblesOnlyAfterThreeZeros) {
    // 00 00 96 and 00 00 00 55 96 are no preambles; 00 00 00 96 and seven zeros and 96 are.
    bytes stream = join({{0x00, 0x00, 0x96, 0x82, 0x06},
                         {0x00, 0x00, 0x00, 0x55, 0x96, 0x82, 0x06},
                         {0x00, 0x00, 0x00, 0x96, 0x82, 0x05},
                         {0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0x82, 0x16}});
    std::vector<frame> got = decode_all(stream);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].type == frame_type::command && got[0].code == cmd_enq);
    // 5 and 7 bytes. The zeros that open the good frame are not counted, though they come before
    // its 96.
    EXPECT_EQ(got[0].skipped, 12u);  // the two broken frames before it
    EXPECT_TRUE(got[1].type == frame_type::command && got[1].code == cmd_syn);
    // Only the 11 counts: the count starts again after each frame, and all seven zeros belong to
    // the preamble, however many more than three there are.
    EXPECT_EQ(got[1].skipped, 1u);
}

TEST(SimFrames, DecodesNoisyStreamAndFlagsBadFrames) {
    const uint8_t abc[3] = {'a', 'b', 'c'};
    // The true sum of abc is 61 + 62 + 63 = 0126 in hex, so 0001 cannot match.
    bytes bad_sum = encode_data_raw(2, abc, 3, 3, 0x0001);
    bytes bad_fixed = encode_data(3, abc, 3);
    // Byte 11 is the 40 among the fixed bytes 01 40 FE that follow the block number.
    bad_fixed[11] = 0x41;
    bytes too_long = encode_data_raw(4, abc, 3, 513, 0);
    too_long.resize(15);  // the header only: the decoder must not wait for 513 bytes
    bytes abort = encode_preamble();
    // An abort is the preamble and this one byte; no code or data follows it.
    abort.push_back(abort_fe);
    bytes odd_kind = encode_preamble();
    // A kind that the decoder does not know; it must report it and still find the ACK that comes
    // next.
    odd_kind.push_back(0x83);
    bytes stream = join({{0x42, 0x96, 0x00},
                         encode_data(1, abc, 3),
                         bad_sum,
                         {0x13, 0x37},
                         bad_fixed,
                         too_long,
                         abort,
                         odd_kind,
                         encode_command(cmd_ack)});
    std::vector<frame> got = decode_all(stream);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].skipped, 2u);  // its 0x00 runs into the preamble
    EXPECT_EQ(frame_text(got[0], true), "DATA blk=0001 len=3 sum=0126 ok");
    EXPECT_FALSE(frame_sum_ok(got[1]));
    EXPECT_EQ(frame_text(got[1], true), "DATA blk=0002 len=3 sum=0001 BADSUM");
    EXPECT_EQ(got[2].skipped, 2u);
    EXPECT_FALSE(frame_fixed_ok(got[2]));
    // The checksum covers the data alone, so it stays ok although a fixed byte is wrong. The text
    // lists all four fixed bytes, the 10 before the block number included.
    EXPECT_EQ(frame_text(got[2], true), "DATA blk=0003 len=3 sum=0126 ok BADFIXED=10.01.41.FE");
    EXPECT_EQ(got[3].type, frame_type::bad_length);
    EXPECT_EQ(frame_text(got[3], true), "DATA blk=0004 len=513 TOOLONG");
    // The abort came straight after the bare header, so finding it whole shows that the decoder
    // took none of its bytes as data.
    EXPECT_EQ(frame_text(got[4], true), "ABORT FE");
    EXPECT_EQ(frame_text(got[5], true), "KIND 83");
    EXPECT_EQ(frame_text(got[6], false), "CMD ACK");
}

TEST(SimFrames, NamesCommandsForTheLog) {
    // A new frame starts out as a command, so only the code has to be set here.
    frame f;
    f.code = cmd_can;
    EXPECT_EQ(frame_text(f, false), "CMD CAN");
    f.code = 0x33;
    EXPECT_EQ(frame_text(f, false), "CMD code=33");
    f.type = frame_type::data;
    f.block = 0x05FF;
    f.length = 512;
    f.checksum = 0xABCD;
    // With false the text leaves out the verdict on the checksum; with true, as above, ok or
    // BADSUM follows the sum.
    EXPECT_EQ(frame_text(f, false), "DATA blk=05FF len=512 sum=ABCD");
}

}  // namespace
