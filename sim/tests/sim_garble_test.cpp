// The garble fault's generator, and the line changing bytes both ways as they cross.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "garble.h"
#include "line.h"
#include "log.h"

namespace {

// The positions that the stream changes in n bytes of value v.
std::vector<long> changes(garble_stream& g, long n, uint8_t v = 0x55) {
    // Every byte goes in as v, so a change shows as a difference. The stream moves on by n bytes,
    // and a second call continues from there rather than replaying.
    std::vector<long> out;
    for (long i = 0; i < n; ++i) {
        if (garble_byte(g, v) != v) {
            out.push_back(i);
        }
    }
    return out;
}

TEST(SimGarble, SameSeedAndWayReplayTheSameChanges) {
    garble_stream a, b, other_seed, other_way;
    // Only the seed (third argument) or the way (fourth) differs from a. At 1 in 20 there are
    // about 1000 changes in 20000 bytes, far too many for two streams to agree by chance.
    garble_start(a, 20, 5, 0);
    garble_start(b, 20, 5, 0);
    garble_start(other_seed, 20, 6, 0);
    garble_start(other_way, 20, 5, 1);
    // Kept, because a has moved on after this call and could not give the same list again.
    std::vector<long> first = changes(a, 20000);
    EXPECT_EQ(first, changes(b, 20000));
    EXPECT_NE(first, changes(other_seed, 20000));
    EXPECT_NE(first, changes(other_way, 20000));
}

TEST(SimGarble, ChangesAboutOneInNBytes) {
    for (long rate : {2L, 10L, 100L, 1000L}) {
        garble_stream g;
        garble_start(g, rate, 1, 2);
        const long n = 1'000'000;
        double changed = static_cast<double>(changes(g, n).size());
        double expected = static_cast<double>(n) / static_cast<double>(rate);
        // The tightest case is 1 in 1000: 1000 changes are expected and 100 either way allowed,
        // about three times the usual random spread. The seed is fixed, so the outcome is the same
        // on every run.
        EXPECT_NEAR(changed, expected, expected * 0.1) << "1 in " << rate;
        EXPECT_EQ(g.seen, n);
        // The stream's own count must equal the differences seen, so a byte that is hit may not
        // come out with its old value.
        EXPECT_EQ(g.changed, static_cast<long long>(changed));
    }
}

TEST(SimGarble, AChangedByteTakesAnyOtherValue) {
    garble_stream g;
    // At 1 in 2 about 50000 bytes change, nearly 200 for each of the 255 possible differences, so
    // a missing one is no accident.
    garble_start(g, 2, 9, 0);
    std::set<int> values;
    for (int i = 0; i < 100000; ++i) {
        uint8_t in = static_cast<uint8_t>(i);
        uint8_t out = garble_byte(g, in);
        if (out != in) {
            // The cast takes the difference modulo 256: 10 turned into 0F, in hex, counts as FF.
            values.insert(static_cast<uint8_t>(out - in));
        }
    }
    EXPECT_EQ(values.size(), 255u);  // every difference but 0
    garble_stream none;
    // A rate of 0 turns the changes off.
    garble_start(none, 0, 9, 0);
    EXPECT_TRUE(changes(none, 10000).empty());
}

// mangle: a byte met is changed, lost or followed by another, about a third each; unmet bytes
// pass as they are, one for one.
TEST(SimGarble, SlipsLoseAddAndChangeAboutAThirdEach) {
    garble_stream g;
    garble_start(g, 10, 3, 0);
    g.slips = true;
    const long n = 300'000;
    long out_bytes = 0;
    long changed = 0;
    for (long i = 0; i < n; ++i) {
        uint8_t in = static_cast<uint8_t>(i);
        // Room for the most that one byte can become: itself and an added one.
        uint8_t out[2];
        int k = garble_cross(g, in, out);
        ASSERT_GE(k, 0);
        ASSERT_LE(k, 2);
        out_bytes += k;
        // Only a lone byte can count as changed. A lost one gives k = 0 and nothing to compare,
        // and an added one leaves the original as it was.
        if (k == 1 && out[0] != in) {
            ++changed;
        }
        if (k == 2) {
            EXPECT_EQ(out[0], in);  // the byte itself comes first
        }
    }
    // 300000 bytes at 1 in 10 give 30000 hits, so 10000 of each sort, with 1000 either way
    // allowed.
    double third = static_cast<double>(n) / 10 / 3;
    EXPECT_NEAR(static_cast<double>(g.lost), third, third * 0.1);
    EXPECT_NEAR(static_cast<double>(g.added), third, third * 0.1);
    EXPECT_NEAR(static_cast<double>(g.changed), third, third * 0.1);
    EXPECT_EQ(changed, g.changed);
    // A lost byte gives nothing and an added one gives two, while a changed byte leaves the total
    // alone.
    EXPECT_EQ(out_bytes, n - g.lost + g.added);
}

// Reads n bytes from fd, waiting at most a few seconds for them.
std::vector<uint8_t> read_bytes(int fd, size_t n) {
    std::vector<uint8_t> out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        // The three seconds are for each wait and start again after every read. On a time-out the
        // result is short, so callers check its size.
        if (poll(&p, 1, 3000) <= 0) {
            break;
        }
        uint8_t buf[512];
        // Never asks for more than is still missing, so later bytes stay in the descriptor for the
        // next call.
        ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (got <= 0) {
            break;
        }
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

long differing(const std::vector<uint8_t>& got, uint8_t v) {
    long n = 0;
    for (uint8_t b : got) {
        n += b != v;
    }
    return n;
}

TEST(SimGarble, TheLineGarblesEveryWay) {
    ASSERT_TRUE(log_open("/dev/null"));
    line_settings set;
    set.garble_rate = 4;
    set.garble_seed = 3;
    set.garble_text = "garble=4:3";
    line ln;
    std::string error;
    ASSERT_TRUE(line_open(ln, set, false, error)) << error;
    // The test plays the tool on the slave end; O_NOCTTY keeps this terminal from becoming the
    // controlling one of the test process.
    int tool = open(ln.ends[0].slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(tool, 0);
    termios t;
    ASSERT_EQ(tcgetattr(tool, &t), 0);
    // Without raw mode the terminal itself would echo, translate or act on some bytes, and a
    // garbled byte can take any value, control characters included.
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(tool, TCSANOW, &t), 0);
    // The wait is for the tool to configure the line. Both sides run in this one thread, so the
    // settings above have to come first.
    line_wait_ready(ln);

    const size_t n = 1000;
    std::vector<uint8_t> from_tool(n, 0x55);
    ASSERT_EQ(write(tool, from_tool.data(), n), static_cast<ssize_t>(n));
    std::vector<uint8_t> taken;
    while (taken.size() < n) {
        // The time limit is an absolute time, worked out anew for each byte.
        int b = line_take_byte(ln, clock_ns() + 3'000'000'000);
        ASSERT_GE(b, 0);
        taken.push_back(static_cast<uint8_t>(b));
    }
    // The echoes come back on the same descriptor as the bytes sent below, so they must be read
    // out before line_send.
    std::vector<uint8_t> echoes = read_bytes(tool, n);
    ASSERT_EQ(echoes.size(), n);

    ASSERT_TRUE(line_send(ln, std::vector<uint8_t>(n, 0xAA), true));
    ASSERT_TRUE(line_drain(ln));
    std::vector<uint8_t> to_tool = read_bytes(tool, n);
    ASSERT_EQ(to_tool.size(), n);

    // Each way changes about a quarter of its bytes, on its own stream.
    struct way_case {
        line_way way;
        const std::vector<uint8_t>& got;
        uint8_t sent;
    };
    const way_case ways[] = {
        {way_to_handheld, taken, 0x55}, {way_echo, echoes, 0x55}, {way_to_pc, to_tool, 0xAA}};
    for (const way_case& w : ways) {
        long changed = differing(w.got, w.sent);
        // Comparing with the byte first sent works for the echo as well: it is garbled from the
        // tool's original byte and not from the one the handheld took.
        EXPECT_EQ(changed, ln.garble[w.way].changed) << w.way;
        EXPECT_EQ(ln.garble[w.way].seen, static_cast<long long>(n)) << w.way;
        // 250 changes are expected of 1000 bytes, and 150 to 350 pass.
        EXPECT_NEAR(static_cast<double>(changed), n / 4.0, n / 10.0) << w.way;
    }
    EXPECT_NE(taken, echoes);  // the handheld and the tool's echo are hit apart
    close(tool);
    line_shutdown(ln);
}

}  // namespace
