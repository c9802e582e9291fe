// The receiving tools that answer announcements, Backup and Option-Save, over the fake line: bad
// frames refused and taken again, the bounds on refusals, repeats, and the ENQ that crosses a SYN.

#include <cstring>

#include "shared/header_blocks.h"
#include "tests/fakes/fake_frames.h"
#include "tests/unit/unit_support.h"
#include "tools/backup/backup.h"
#include "tools/backup/compare.h"
#include "tools/optionsave/optionsave.h"
#include "tools/restore/restore.h"

namespace {

using bytes = std::vector<uint8_t>;

const bytes E = command_frame(0x05), S = command_frame(0x16), A = command_frame(0x06),
            N = command_frame(0x15);

bytes verdict(uint16_t number) {
    return data_frame(number, {0x06});
}

bytes pattern(std::size_t n, uint8_t seed) {
    bytes data;
    for (std::size_t i = 0; i < n; i++) {
        data.push_back(static_cast<uint8_t>(seed + i * 7));
    }
    return data;
}

bytes with_bad_sum(uint16_t number, const bytes& data) {
    return data_frame_with(number, data, static_cast<uint16_t>(data.size()),
                           static_cast<uint16_t>(sum_of(data) + 1));
}

bytes repeated(const bytes& part, int times) {
    bytes all;
    for (int i = 0; i < times; i++) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

const bytes bfh(bfh_block, bfh_block + bfh_length);
const bytes bfe(bfe_block, bfe_block + bfe_length);

class receive_test : public link_test {
  protected:
    void SetUp() override {
        link_test::SetUp();
        restart();
    }
    // A fresh line, file and header check, for each case of a table.
    void restart() {
        fake_reset();
        open_driver();
        fake.input_ends = true;  // a tool that waits for more than the script ends with 99
        check_header_reset();
        backup_start();
        if (file != nullptr) {
            std::fclose(file);
        }
        file = std::tmpfile();
        ASSERT_NE(file, nullptr);
    }
    void TearDown() override {
        if (file != nullptr) {
            std::fclose(file);
        }
        link_test::TearDown();
    }
    bytes file_data() {
        std::fflush(file);
        std::rewind(file);
        bytes data;
        int c = 0;
        while ((c = std::fgetc(file)) != EOF) {
            data.push_back(static_cast<uint8_t>(c));
        }
        return data;
    }
    std::FILE* file = nullptr;
};

// ---- Backup ----

// One whole block exchange as the handheld sends it, its verdict taken with ACK.
bytes block_exchange(const bytes& frame) {
    return joined({E, frame, S, A});
}

struct refusal_case {
    const char* name;
    bytes bad;  // what the handheld sends in place of the data frame
};

TEST_F(receive_test, backup_refuses_a_bad_data_frame_and_takes_the_block_again) {
    const bytes data = pattern(40, 3);
    const bytes good = data_frame(0xFFFF, data);
    const bytes long_data = pattern(600, 5);
    const refusal_case cases[] = {
        {"checksum", with_bad_sum(0xFFFF, data)},
        {"length_600", data_frame(0xFFFF, long_data)},
        {"cut_short", bytes(good.begin(), good.begin() + 20)},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        fake_send(joined({E, c.bad}));
        if (std::string(c.name) == "cut_short") {
            fake_pause(4000);  // the receive time-out inside the frame
        }
        // The line has spoilt a frame: the first good copy is held and refused, the second,
        // agreeing, is taken.
        fake_send(joined({E, good}));
        fake_send(block_exchange(good));
        int16_t result = -1;
        captured r = capture([&] { result = receive_blocks(file, write_file_block); });
        EXPECT_EQ(r.status, -1) << r.message;
        EXPECT_EQ(result, 1);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(fake.wire, joined({S, N, S, N, S, A, E, verdict(0xFFFF)}));
        EXPECT_EQ(file_data(), data);
        EXPECT_TRUE(fake_line_left().empty());
    }
}

TEST_F(receive_test, backup_ends_at_the_twentieth_bad_frame_in_a_row) {
    const bytes data = pattern(30, 9);
    const bytes bad = joined({E, with_bad_sum(1, data)});
    // 19 bad frames, the good one twice (its second copy), then 20 bad ones of the next block:
    // the count starts again at each good frame.
    fake_send(repeated(bad, 19));
    fake_send(joined({E, data_frame(1, data)}));
    fake_send(block_exchange(data_frame(1, data)));
    fake_send(repeated(bad, 20));
    captured r = capture([&] { receive_blocks(file, write_file_block); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "block no 0000\ntool: check sum error\n");
    EXPECT_EQ(fake.wire, joined({repeated(joined({S, N}), 20), S, A, E, verdict(2),
                                 repeated(joined({S, N}), 19), S}));
    EXPECT_EQ(file_data(), data);
}

TEST_F(receive_test, backup_ends_when_its_verdict_is_refused_twenty_times_in_a_row) {
    struct verdict_case {
        int refusals;
        int status;
        const char* err;
    };
    for (const verdict_case& c : {verdict_case{19, -1, "block no 0000\n"},
                                  verdict_case{20, 1,
                                               "block no 0000\ntool: the handheld refused the "
                                               "verdict 20 times\n"}}) {
        SCOPED_TRACE(c.refusals);
        restart();
        fake_send(joined({E, data_frame(1, {1, 2}), S, repeated(N, c.refusals)}));
        bytes wire = joined({S, A, E, repeated(verdict(2), c.refusals < 20 ? c.refusals + 1 : 20)});
        if (c.refusals < 20) {
            fake_send(A);
            fake_send(block_exchange(data_frame(0xFFFF, {})));
            wire = joined({wire, S, A, E, verdict(0xFFFF)});
        }
        captured r = capture([&] { receive_blocks(file, write_file_block); });
        EXPECT_EQ(r.status, c.status) << r.message;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(fake.wire, wire);
    }
}

// A verdict met by silence goes again at each receive time-out (its answer may be what was
// lost); after the last block, three silences in a row mean the handheld took it and is done.
TEST_F(receive_test, backup_sends_a_verdict_again_after_a_silence_and_ends_on_a_lasting_one) {
    const bytes data = pattern(12, 5);
    struct silence_case {
        const char* name;
        int silences;    // after the last block's verdict
        bool answered;   // an ACK after them
        int16_t result;  // -1: the script ran out first (still waiting)
        int verdicts;
    };
    for (const silence_case& c : {silence_case{"answered_after_two", 2, true, 1, 3},
                                  silence_case{"three_end_the_phase", 3, false, 1, 3},
                                  silence_case{"two_keep_it_waiting", 2, false, -1, 3}}) {
        SCOPED_TRACE(c.name);
        restart();
        fake_send(joined({E, data_frame(0xFFFF, data), S}));
        for (int i = 0; i < c.silences; i++) {
            fake_pause(4000);
        }
        if (c.answered) {
            fake_send(A);
        }
        int16_t result = -1;
        captured r = capture([&] { result = receive_blocks(file, write_file_block); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(r.status, c.result == 1 ? -1 : 99) << r.message;
        EXPECT_EQ(fake.wire, joined({S, A, E, repeated(verdict(0xFFFF), c.verdicts)}));
        EXPECT_EQ(file_data(), data);
    }
}

// The block number travels outside the checksum. A verdict on a number the handheld's count
// (1, 3, 5, ...) does not expect, once refused, goes again with the counted number, then with
// the end's; a handheld that counts otherwise and takes the verdicts gets the same bytes.
TEST_F(receive_test, backup_offers_the_counted_number_after_a_refused_verdict) {
    struct number_case {
        const char* name;
        std::vector<uint16_t> numbers;  // the data frames' numbers as they arrive
        std::vector<bytes> answers;     // the handheld's answers to each verdict, in turn
        bytes wire;
    };
    const bytes d = {9};
    auto block = [](uint16_t verdict_number) { return joined({S, A, E, verdict(verdict_number)}); };
    const number_case cases[] = {
        {"changed_number",
         {1, 0x0103, 5, 0xFFFF},
         {A, N, A, A, A},
         joined({block(2), block(0x0104), verdict(4), block(6), block(0xFFFF)})},
        {"changed_end",
         {1, 0x00FF},
         {A, N, N, A},
         joined({block(2), block(0x0100), verdict(4), verdict(0xFFFF)})},
        {"counted_otherwise",
         {1, 2, 3, 0xFFFF},
         {A, A, A, A},
         joined({block(2), block(3), block(4), block(0xFFFF)})},
    };
    for (const number_case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        std::size_t answer = 0;
        for (std::size_t i = 0; i < c.numbers.size(); i++) {
            fake_send(joined({E, data_frame(c.numbers[i], d), S}));
            // The answers to this block's verdicts: refusals up to the ACK.
            while (answer < c.answers.size()) {
                fake_send(c.answers[answer]);
                if (c.answers[answer++] == A) {
                    break;
                }
            }
        }
        int16_t result = -1;
        captured r = capture([&] { result = receive_blocks(file, write_file_block); });
        EXPECT_EQ(r.status, -1) << r.message;
        EXPECT_EQ(result, 1);
        EXPECT_EQ(fake.wire, c.wire);
        EXPECT_EQ(file_data(), repeated(d, static_cast<int>(c.numbers.size())));
    }
}

struct repeat_case {
    const char* name;
    bool header_phase;
    std::vector<bytes> frames;  // each sent with its whole exchange
    int status;
    std::string err;
    bytes file;
};

TEST_F(receive_test, backup_keeps_a_repeat_once_and_every_other_block) {
    const bytes a = pattern(20, 1);
    const bytes b = pattern(20, 2);
    bytes bfh_changed = bfh;
    bfh_changed[22] = 0x09;
    std::string dump;
    for (uint8_t v : bfh_changed) {
        char piece[4];
        std::snprintf(piece, sizeof piece, " %02X", v);
        dump += piece;
    }
    const repeat_case cases[] = {
        {"same_number_same_bytes",
         false,
         {data_frame(1, a), data_frame(1, a), data_frame(0xFFFF, b)},
         -1,
         "block no 0000\n",
         joined({a, b})},
        {"same_number_other_bytes",
         false,
         {data_frame(1, a), data_frame(1, b), data_frame(0xFFFF, {})},
         -1,
         "block no 0000\nblock no 0000\n",
         joined({a, b})},
        {"header_repeat_passes",
         true,
         {data_frame(1, bfh), data_frame(1, bfh), data_frame(0xFFFF, bfe)},
         -1,
         "",
         {}},
        // Numbered as BFH but not its bytes: checked as the second block, which must be BFE.
        {"header_other_bytes_are_checked",
         true,
         {data_frame(1, bfh), data_frame(1, bfh_changed)},
         1,
         "tool: illegal header\n" + dump + "\n",
         {}},
    };
    for (const repeat_case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        bytes wire;
        for (const bytes& frame : c.frames) {
            fake_send(block_exchange(frame));
            uint16_t number = static_cast<uint16_t>(frame[8] | frame[9] << 8);
            wire = joined({wire, S, A, E, verdict(number == 0xFFFF ? 0xFFFF : number + 1)});
        }
        captured r = capture([&] {
            receive_blocks(c.header_phase ? nullptr : file,
                           c.header_phase ? check_header_block : write_file_block);
        });
        EXPECT_EQ(r.status, c.status) << r.message;
        EXPECT_EQ(r.err, c.err);
        if (c.status == 1) {
            // The refused header block gets no ACK.
            wire.resize(wire.size() - A.size() - E.size() - verdict(2).size());
        }
        EXPECT_EQ(fake.wire, wire);
        EXPECT_EQ(file_data(), c.file);
    }
}

// What opens a block: an ENQ; CAN, or a data frame, ends the phase with CAN; a command frame
// with another code (garbled, or an answer left over on the line) or a frame cut short is
// passed over.
TEST_F(receive_test, backup_passes_over_a_garbled_announcement) {
    struct opening_case {
        const char* name;
        bytes first;     // what the handheld sends where an announcement belongs
        bool cut;        // then the receive time-out
        int16_t result;  // of receive_blocks
        bytes wire;
    };
    const bytes data = pattern(8, 2);
    const bytes block_wire = joined({S, A, E, verdict(0xFFFF)});
    const opening_case cases[] = {
        {"garbled_code", command_frame(0x82), false, 1, block_wire},
        {"cut_short", bytes(E.begin(), E.begin() + 7), true, 1, block_wire},
        {"can", command_frame(0x18), false, 0, command_frame(0x18)},
        {"ack", A, false, 1, block_wire},
        {"nak", N, false, 1, block_wire},
        // The ENQ's kind byte lost: 05 read as the kind, the next frame's first zero as code.
        {"kind_lost", joined({preamble_bytes(), {0x05}}), false, 1, block_wire},
        // A frame of no kind that carries ENQ still announces: the handheld's ENQ 4 s later
        // gets a second SYN.
        {"other_kind_enq", joined({preamble_bytes(), {0x80, 0x05}}), true, 1,
         joined({S, block_wire})},
        {"data_frame", data_frame(1, data), false, 0, command_frame(0x18)},
    };
    for (const opening_case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        fake_send(c.first);
        if (c.cut) {
            fake_pause(4000);
        }
        fake_send(block_exchange(data_frame(0xFFFF, data)));
        int16_t result = -1;
        captured r = capture([&] { result = receive_blocks(file, write_file_block); });
        EXPECT_EQ(r.status, -1) << r.message;
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(fake.wire, c.wire);
        EXPECT_EQ(file_data(), c.result == 1 ? data : bytes{});
    }
}

// A data phase of more or less than the whole data area is no good backup.
TEST_F(receive_test, backup_reports_a_data_area_of_another_size) {
    struct size_case {
        std::size_t extra;  // bytes in the end block after 768 full ones
        int status;
        std::string message;
    };
    for (const size_case& c :
         {size_case{0, -1, ""},
          size_case{1, 1,
                    "the handheld ended the backup after 769 blocks; the file holds 393217 "
                    "bytes"}}) {
        SCOPED_TRACE(c.extra);
        restart();
        fake_send(block_exchange(data_frame(1, bfh)));
        fake_send(block_exchange(data_frame(0xFFFF, bfe)));
        const bytes full = pattern(512, 4);
        for (uint16_t i = 0; i < 768; i++) {
            fake_send(block_exchange(data_frame(static_cast<uint16_t>(1 + 2 * i), full)));
        }
        fake_send(block_exchange(data_frame(0xFFFF, pattern(c.extra, 6))));
        captured r = capture([&] { receive_backup(file); });
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(file_data().size(), 393216 + c.extra);
    }
}

// ---- Option-Save ----

TEST_F(receive_test, optionsave_acknowledges_its_last_block_again_and_writes_it_once) {
    const bytes a = pattern(30, 1);
    const bytes b = pattern(30, 2);
    struct option_case {
        const char* name;
        std::vector<bytes> frames;
        int status;
        const char* err;
        bytes wire;
        bytes file;
    };
    const option_case cases[] = {
        {"repeat_of_the_last",
         {data_frame(1, a), data_frame(1, a), data_frame(0xFFFF, b)},
         -1,
         "",
         joined({S, A, S, A, S, A}),
         joined({a, b})},
        {"repeat_after_several",
         {data_frame(1, a), data_frame(2, b), data_frame(2, b), data_frame(0xFFFF, {})},
         -1,
         "",
         joined({S, A, S, A, S, A, S, A}),
         joined({a, b})},
        // The same number with other bytes is no repeat: out of order, and unanswered.
        {"same_number_other_bytes",
         {data_frame(1, a), data_frame(1, b)},
         1,
         "tool: sequence error\n",
         joined({S, A, S}),
         a},
        // Only the last block counts as a repeat.
        {"an_older_block",
         {data_frame(1, a), data_frame(2, b), data_frame(1, a)},
         1,
         "tool: sequence error\n",
         joined({S, A, S, A, S}),
         joined({a, b})},
        // A number the line changed fails the checksum too: refused, not a sequence error. Each
        // block after it is taken on a second copy.
        {"bad_frame_out_of_order",
         {data_frame(1, a), with_bad_sum(7, b), data_frame(2, b), data_frame(2, b),
          data_frame(0xFFFF, {}), data_frame(0xFFFF, {})},
         -1,
         "",
         joined({S, A, S, N, S, N, S, A, S, N, S, A}),
         joined({a, b})},
        // A repeat that fails its checksum is refused like any bad frame; a good repeat needs
        // no second copy.
        {"bad_repeat",
         {data_frame(1, a), with_bad_sum(1, a), data_frame(1, a), data_frame(0xFFFF, {}),
          data_frame(0xFFFF, {})},
         -1,
         "",
         joined({S, A, S, N, S, A, S, N, S, A}),
         a},
    };
    for (const option_case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        for (const bytes& frame : c.frames) {
            fake_send(joined({E, frame}));
        }
        captured r = capture([&] { receive_option_file(file); });
        EXPECT_EQ(r.status, c.status) << r.message;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(fake.wire, c.wire);
        EXPECT_EQ(file_data(), c.file);
    }
}

// ---- both: the second copy after a spoilt frame ----

// Two changes that cancel in the 16-bit sum: the frame passes its checksum.
bytes cancelled(const bytes& data) {
    bytes spoilt = data;
    spoilt[3] = static_cast<uint8_t>(spoilt[3] + 1);
    spoilt[9] = static_cast<uint8_t>(spoilt[9] - 1);
    return spoilt;
}

TEST_F(receive_test, after_a_spoilt_frame_a_block_is_taken_when_two_copies_agree) {
    const bytes a = pattern(30, 1);
    const bytes b = pattern(30, 2);
    struct copy_case {
        const char* name;
        bool backup;  // else optionsave
        std::vector<bytes> frames;
        int status;
        const char* err;
        bytes wire;
        bytes file;
    };
    const copy_case cases[] = {
        // the frame the sum cannot see is held, and the right copy after it disagrees: only
        // the third copy, agreeing with the second, is taken
        {"backup_cancelled_changes",
         true,
         {with_bad_sum(0xFFFF, a), data_frame(0xFFFF, cancelled(a)), data_frame(0xFFFF, a),
          joined({data_frame(0xFFFF, a), S, A})},
         -1,
         "",
         joined({S, N, S, N, S, N, S, A, E, verdict(0xFFFF)}),
         a},
        {"optionsave_cancelled_changes",
         false,
         {data_frame(1, a), with_bad_sum(0xFFFF, b), data_frame(0xFFFF, cancelled(b)),
          data_frame(0xFFFF, b), data_frame(0xFFFF, b)},
         -1,
         "",
         joined({S, A, S, N, S, N, S, N, S, A}),
         joined({a, b})},
        // a number the line changed, outside the sum, is held like any copy, not judged
        {"optionsave_changed_number",
         false,
         {data_frame(1, a), with_bad_sum(2, b), data_frame(9, b), data_frame(2, b),
          data_frame(2, b), data_frame(0xFFFF, {}), data_frame(0xFFFF, {})},
         -1,
         "",
         joined({S, A, S, N, S, N, S, N, S, A, S, N, S, A}),
         joined({a, b})},
        // two copies that agree on a wrong number: the handheld's own, out of order
        {"optionsave_agreed_wrong_number",
         false,
         {data_frame(1, a), with_bad_sum(2, b), data_frame(9, b), data_frame(9, b)},
         1,
         "tool: sequence error\n",
         joined({S, A, S, N, S, N, S}),
         a},
    };
    for (const copy_case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        for (const bytes& frame : c.frames) {
            fake_send(joined({E, frame}));
        }
        captured r = capture([&] {
            if (c.backup) {
                receive_blocks(file, write_file_block);
            } else {
                receive_option_file(file);
            }
        });
        EXPECT_EQ(r.status, c.status) << r.message;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(fake.wire, c.wire);
        EXPECT_EQ(file_data(), c.file);
    }
}

// 64 blocks after the spoilt frame are checked; then the exchange is the clean line's again.
TEST_F(receive_test, the_second_copy_is_asked_for_64_blocks_after_a_spoilt_frame) {
    std::vector<bytes> blocks;
    bytes all;
    for (uint16_t n = 1; n <= 65; n++) {
        blocks.push_back(pattern(8, static_cast<uint8_t>(n)));
        all = joined({all, blocks.back()});
    }
    fake_send(joined({E, with_bad_sum(1, blocks[0])}));
    bytes wire = joined({S, N});
    for (uint16_t n = 1; n <= 65; n++) {
        int sent = n <= 64 ? 2 : 1;
        for (int i = 0; i < sent; i++) {
            fake_send(joined({E, data_frame(n, blocks[n - 1])}));
        }
        wire = joined({wire, n <= 64 ? joined({S, N, S, A}) : joined({S, A})});
    }
    fake_send(joined({E, data_frame(0xFFFF, {})}));
    wire = joined({wire, S, A});
    captured r = capture([&] { receive_option_file(file); });
    EXPECT_EQ(r.status, -1) << r.message;
    EXPECT_EQ(fake.wire, wire);
    EXPECT_EQ(file_data(), all);
}

// Copies that never agree end the run rather than take one of them or wait for ever.
TEST_F(receive_test, twenty_copies_that_never_agree_end_the_backup) {
    fake_send(joined({E, with_bad_sum(1, pattern(20, 0))}));
    for (uint8_t i = 1; i <= 20; i++) {
        fake_send(joined({E, data_frame(1, pattern(20, i))}));
    }
    captured r = capture([&] { receive_blocks(file, write_file_block); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tool: no two copies of a block agree: the line is too noisy\n");
    EXPECT_EQ(fake.wire, joined({repeated(joined({S, N}), 20), S}));
    EXPECT_EQ(file_data(), bytes{});
}

// ---- both: an ENQ between the SYN and the data frame ----

TEST_F(receive_test, a_repeated_enq_gets_another_syn_only_after_a_crossing) {
    struct crossing_case {
        const char* tool;
        int32_t pause_ms;  // between the SYN and the second ENQ, on the fake clock
        bool another_syn;
    };
    const crossing_case cases[] = {
        {"backup", 0, false},     {"backup", 200, false},     {"backup", 400, true},
        {"optionsave", 0, false}, {"optionsave", 200, false}, {"optionsave", 3000, true},
    };
    const bytes data = pattern(10, 8);
    for (const crossing_case& c : cases) {
        bool backup = std::string(c.tool) == "backup";
        SCOPED_TRACE(std::string(c.tool) + " " + std::to_string(c.pause_ms));
        restart();
        fake_send(E);
        if (c.pause_ms > 0) {
            fake_pause(c.pause_ms);
        }
        fake_send(joined({E, data_frame(0xFFFF, data)}));
        if (backup) {
            fake_send(joined({S, A}));
        }
        captured r = capture([&] {
            if (backup) {
                receive_blocks(file, write_file_block);
            } else {
                receive_option_file(file);
            }
        });
        EXPECT_EQ(r.status, -1) << r.message;
        bytes syns = c.another_syn ? joined({S, S}) : S;
        EXPECT_EQ(fake.wire, backup ? joined({syns, A, E, verdict(0xFFFF)}) : joined({syns, A}));
        EXPECT_EQ(file_data(), data);
    }
}

// ---- Backup's comparison ----

// The handheld's copies of each block of a data phase, in the order sent: the blocks are
// numbered 1, 3, ... and the last 0xFFFF; the last copy of each is taken.
struct compare_case {
    const char* name;
    std::vector<std::vector<bytes>> copies;
    bytes file;
    int status;
    std::string end;         // the verdict line, or the message of status 1
    bool first_bad = false;  // the first copy of all fails its checksum
};

TEST_F(receive_test, a_comparison_takes_what_equals_the_file_and_judges_the_rest_on_two_copies) {
    const bytes a = pattern(512, 1);
    const bytes b = pattern(512, 2);
    const bytes other = pattern(512, 7);
    const bytes another = pattern(512, 8);
    const bytes ends = {};
    const compare_case cases[] = {
        {"identical",
         {{a}, {b}, {ends}},
         joined({a, b}),
         -1,
         "tool: the handheld holds exactly F\n"},
        {"one_block_differs",
         {{a}, {other, other}, {ends}},
         joined({a, b}),
         1,
         "the handheld does not hold exactly F: 1 block differs, the first block no 0002"},
        // the sum cannot see it: the copy is not the file's, and the second copy is
        {"first_copy_cancelled_changes",
         {{cancelled(a), a}, {b}, {ends}},
         joined({a, b}),
         -1,
         "tool: the handheld holds exactly F\n"},
        // the line spoils every copy in its own way until two agree
        {"copies_disagree_until_two_agree",
         {{a}, {other, another, another}, {ends}},
         joined({a, b}),
         1,
         "the handheld does not hold exactly F: 1 block differs, the first block no 0002"},
        // after a refused frame a copy equal to the file's is still taken at once
        {"equal_after_a_refused_frame",
         {{a, a}, {b}, {ends}},
         joined({a, b}),
         -1,
         "tool: the handheld holds exactly F\n",
         true},
        {"file_shorter",
         {{a}, {b, b}, {ends}},
         a,
         1,
         "the handheld does not hold exactly F: 1 block differs, the first block no 0002; F "
         "holds 512 bytes, the handheld's area 1024"},
        {"file_longer",
         {{a}, {b}, {ends}},
         joined({a, b, {1, 2, 3}}),
         1,
         "the handheld does not hold exactly F: its 1024 bytes are the start of F, which holds "
         "1027 bytes"},
        {"end_block_differs",
         {{a}, {b}, {a, a}},
         joined({a, b, b}),
         1,
         "the handheld does not hold exactly F: 1 block differs, the first the end block"},
    };
    for (const compare_case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        std::fwrite(c.file.data(), 1, c.file.size(), file);
        std::rewind(file);
        compare_file_named("F");
        fake_send(block_exchange(data_frame(1, bfh)));
        fake_send(block_exchange(data_frame(0xFFFF, bfe)));
        bytes wire = joined({S, A, E, verdict(2), S, A, E, verdict(0xFFFF)});
        std::string lines;
        for (std::size_t i = 0; i < c.copies.size(); i++) {
            bool end = i + 1 == c.copies.size();
            uint16_t number = end ? 0xFFFF : static_cast<uint16_t>(1 + 2 * i);
            for (std::size_t k = 0; k < c.copies[i].size(); k++) {
                const bytes& copy = c.copies[i][k];
                bool bad = c.first_bad && i == 0 && k == 0;
                bytes frame = bad ? with_bad_sum(number, copy) : data_frame(number, copy);
                if (k + 1 < c.copies[i].size()) {
                    fake_send(joined({E, frame}));
                    wire = joined({wire, S, N});
                } else {
                    fake_send(block_exchange(frame));
                    wire = joined({wire, S, A, E, verdict(end ? 0xFFFF : number + 1)});
                }
            }
            if (!end) {
                char line[32];
                std::snprintf(line, sizeof line, "block no %04X\n", number - 1);
                lines += line;
            }
        }
        captured r = capture([&] { compare_area(file); });
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(c.status == 1 ? r.message : r.err, c.status == 1 ? c.end : lines + c.end);
        EXPECT_EQ(fake.wire, wire);
        EXPECT_TRUE(fake_line_left().empty());
    }
}

// A clean comparison of an area is a backup of it on the wire.
TEST_F(receive_test, a_comparison_sends_what_a_backup_sends) {
    bytes area;
    bytes script =
        joined({block_exchange(data_frame(1, bfh)), block_exchange(data_frame(0xFFFF, bfe))});
    for (uint16_t i = 0; i < 768; i++) {
        bytes block = pattern(512, static_cast<uint8_t>(i));
        area = joined({area, block});
        script =
            joined({script, block_exchange(data_frame(static_cast<uint16_t>(1 + 2 * i), block))});
    }
    script = joined({script, block_exchange(data_frame(0xFFFF, {}))});
    fake_send(script);
    captured backup = capture([&] { receive_backup(file); });
    ASSERT_EQ(backup.status, -1) << backup.message;
    const bytes backup_wire = fake.wire;
    ASSERT_EQ(file_data(), area);
    restart();
    std::fwrite(area.data(), 1, area.size(), file);
    std::rewind(file);
    fake_send(script);
    captured compared = capture([&] { compare_area(file); });
    EXPECT_EQ(compared.status, -1) << compared.message;
    EXPECT_EQ(fake.wire, backup_wire);
}

// Between restore --verify's restore and its comparison: a verdict that comes again had its ACK
// lost, and gets another; only the backup's ENQ ends the wait.
TEST_F(receive_test, verify_acknowledges_the_last_verdict_again_until_the_backup_announces) {
    struct await_case {
        const char* name;
        bytes line;
        bytes wire;
    };
    const await_case cases[] = {
        {"at_once", E, {}},
        {"verdict_twice", joined({verdict(0xFFFF), verdict(0xFFFF), E}), joined({A, A})},
        {"damaged_verdict", joined({with_bad_sum(0xFFFF, {0x06}), E}), {}},
        {"other_frames", joined({N, data_frame(0xFFFF, {0x15}), E}), {}},
    };
    for (const await_case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        fake_send(c.line);
        captured r = capture([&] { await_the_backup(); });
        EXPECT_EQ(r.status, -1) << r.message;
        EXPECT_EQ(fake.wire, c.wire);
        EXPECT_TRUE(fake_line_left().empty());
    }
}

// restore --verify reads its file twice: a pipe is refused before the port.
TEST_F(receive_test, verify_refuses_a_pipe_before_the_port) {
    std::FILE* pipe = popen("printf data", "r");
    ASSERT_NE(pipe, nullptr);
    compare_mode = 1;
    captured r = capture([&] { check_restore_file(pipe, "P"); });
    pclose(pipe);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.message, "--verify reads P twice, after the restore too: it cannot be a pipe");
    EXPECT_EQ(fake.wire, bytes{});
}

// A file that cannot be read leaves nothing to judge by: the block is not acknowledged.
TEST_F(receive_test, a_comparison_ends_when_the_file_cannot_be_read) {
    std::FILE* folder = std::fopen(testing::TempDir().c_str(), "rb");
    ASSERT_NE(folder, nullptr);
    compare_file_named("F");
    fake_send(block_exchange(data_frame(1, bfh)));
    fake_send(block_exchange(data_frame(0xFFFF, bfe)));
    fake_send(block_exchange(data_frame(1, pattern(512, 1))));
    captured r = capture([&] { compare_area(folder); });
    std::fclose(folder);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.message, "cannot read F (Is a directory)");
    EXPECT_EQ(fake.wire, joined({S, A, E, verdict(2), S, A, E, verdict(0xFFFF), S}));
}

}  // namespace
