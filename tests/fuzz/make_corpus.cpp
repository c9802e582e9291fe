// Writes the seed corpus of the fuzz targets: a few well-formed exchanges per target, and the odd
// malformed one, encoded as fuzz_line.h says.
//
// usage: make_corpus <directory>   (writes <directory>/<target>/<seed>; the committed seeds are
// tests/fuzz/corpus, made with this program)

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_line.h"

namespace {

// Settings bytes.
constexpr uint8_t plain = 0x00;
constexpr uint8_t no_echo = 0x01;
// Each setting is a bit of its own, so they can be joined: slow | trace gives 0x0A in the
// fuzz_echo seed that wants both.
constexpr uint8_t slow = 0x02;
constexpr uint8_t trace = 0x08;  // debug_level 2

struct seed {
    // The pointers are kept and not their text, so target and name must be string literals or live
    // as long as the seed does.
    const char* target;
    const char* name;
    std::vector<uint8_t> bytes;
};

// The text ends at its first zero byte, and no terminator is added. Blocks with zeros inside, such
// as bfh, therefore have to be written out as bytes.
std::vector<uint8_t> bytes_of(const char* text) {
    std::string s(text);
    return std::vector<uint8_t>(s.begin(), s.end());
}

const std::vector<uint8_t> bfh = {0x42, 0x46, 0x48, 0x61, 0x6C, 0x6C, 0x64, 0x61, 0x74, 0x61,
                                  0x20, 0x20, 0x62, 0x69, 0x6E, 0x20, 0x20, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x08, 0x20, 0x20, 0x20, 0x20, 0x20};
const std::vector<uint8_t> bfe = {0x42, 0x46, 0x45, 0x61, 0x6C, 0x6C, 0x64, 0x61,
                                  0x74, 0x61, 0x20, 0x20, 0x62, 0x69, 0x6E, 0x00};

// What the handheld sends for one block that Backup receives: announcement, block, then its part
// of the verdict exchange.
line_writer& backup_block(line_writer& w, uint16_t block, const std::vector<uint8_t>& data) {
    // The frames are appended to the caller's writer, so callers may ignore the result, which is
    // only there for chaining.
    return w.command(enq).data(block, data).command(syn).command(ack);
}

// What the handheld answers to one block that Restore sends.
line_writer& restore_block(line_writer& w) {
    // SYN answers the tool's ENQ, ACK its data frame, and ENQ announces the verdict, a data frame
    // whose first byte is ACK. Each use moves Restore on by exactly one block.
    return w.command(syn).command(ack).command(enq).data(0, {ack});
}

std::vector<seed> seeds() {
    std::vector<seed> all;
    auto add = [&](const char* target, const char* name, const line_writer& w) {
        all.push_back({target, name, w.bytes});
    };
    const std::vector<uint8_t> preamble = {0x00, 0x00, 0x00, 0x00, 0x00, 0x96};
    const std::vector<uint8_t> long_data(600, 0x11);

    // Program bytes: 0 sync(0), 1 sync(1), 2 read_char, 3 read_word, 4 + 8 * i read_block, 5
    // wait_data, 6 nothing.
    add("fuzz_reader", "frames",
        line_writer{}
            .raw_bytes({plain, 5, 5, 0, 2, 3, 4 + 8 * 4, 1, 6})
            .data(1, {1, 2, 3})
            .command(ack)
            .data(0xFFFF, bytes_of("reader"))
            .send(preamble)
            .send({0xAA, 0x55, 0x34, 0x12})
            .send(std::vector<uint8_t>(16, 0xE5))
            .timeout()
            .send({0x00, 0x00, 0x00, 0x96}));
    add("fuzz_reader", "timeouts_in_a_preamble",
        line_writer{}
            .raw_bytes({trace, 1, 0, 1, 1, 0, 2, 6, 6})
            .send({0x00, 0x00, 0x00})
            .timeout()
            .send({0x96, 0x00, 0x00, 0x96, 0x00, 0x00, 0x00, 0x96})
            .timeout()
            .send({0x00, 0x00, 0x00, 0x55, 0x96, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x96})
            .raw(0x0141)
            .raw(0x8000)
            .raw(0xFFFF)
            .send({0x42}));
    add("fuzz_reader", "long_and_bad_frames",
        line_writer{}
            .raw_bytes({plain, 5, 5, 5, 5, 4 + 8 * 7, 5, 6, 6})
            .send(preamble)
            .send({0x81, 0x10, 0x01, 0x00, 0x01, 0x40, 0xFE, 0x02, 0x00, 0x01, 0x02, 0x00, 0x00})
            .send(preamble)
            .send({0x81, 0x11})
            .data(2, std::vector<uint8_t>(512, 0xFF))
            .data(7, std::vector<uint8_t>(20, 0x11), 600));
    add("fuzz_reader", "abort_and_key",
        line_writer{}
            .raw_bytes({plain, 2, 3, 5, 6, 6, 6, 6, 6})
            .send({0x01, 0x02, 0x03})
            .send(preamble)
            .send({0xFE}));
    add("fuzz_reader", "key_in_a_block",
        line_writer{}.raw_bytes({no_echo, 4 + 8 * 6, 6, 6, 6, 6, 6, 6, 6}).send({1, 2, 3}).key());

    // Header: settings, mode (bit 0 send none, bit 1 yes none, bit 2 no none), send, yes, no.
    add("fuzz_wait_command", "enq_until_syn",
        line_writer{}
            .raw_bytes({plain, 4, enq, syn, 0})
            .timeout()
            .timeout()
            .command(enq)
            .data(1, {})
            .refuse(3)
            .command(syn)
            .command(syn));
    add("fuzz_wait_command", "ack_or_nak",
        line_writer{}
            .raw_bytes({slow, 1, 0, ack, nak})
            .command(nak)
            .command(0x99)
            .timeout()
            .command(ack)
            .send({0x00, 0x00, 0x00, 0x96, 0x82, ack}));
    add("fuzz_wait_command", "no_echo",
        line_writer{}.raw_bytes({no_echo, 0, enq, syn, syn}).timeout().command(syn));
    add("fuzz_wait_command", "abort",
        line_writer{}.raw_bytes({trace, 4, enq, ack, 0}).timeout().send(preamble).send({0xFA}));
    {
        line_writer w;
        w.raw_bytes({plain, 6, enq, 0, 0});
        for (int i = 0; i < 100; i++) {
            w.timeout();
        }
        add("fuzz_wait_command", "time_outs_only", w);
    }

    // Header: settings, two op bytes, command code, block number, block length, echo script
    // length; then the script, the block and the line. Ops 0 1 2 3: write_command, write_data,
    // wait for SYN after ENQ, wait for ACK or NAK.
    add("fuzz_echo", "exact",
        line_writer{}
            .raw_bytes({plain, 0xE4, 0x00, nak, 1, 3, 0})
            .raw_bytes({1, 2, 3})
            .command(syn)
            .command(ack));
    add("fuzz_echo", "changed_and_lost",
        line_writer{}
            .raw_bytes({plain, 0xE4, 0xFF, ack, 2, 4, 12})
            .raw_bytes({0, 0x80, 0x01, 0xC0, 0, 0, 0, 0x90, 0x96, 0xC0, 0, 0xC0})
            .raw_bytes({0x96, 0x00, 0x82, 0xE5})
            .command(syn)
            .command(nak)
            .command(ack));
    add("fuzz_echo", "answer_ahead_of_the_echo",
        line_writer{}
            .raw_bytes({plain, 0x0E, 0x00, enq, 0, 0, 17})
            .raw_bytes(
                {0, 0, 0xE7, 0, 0, 0, 0, 0, 0x96, 0x82, syn, 0, 0, 0, 0, 0, 0xE9, 0x55, 0x55})
            .timeout()
            .command(syn));
    add("fuzz_echo", "slow_traced",
        line_writer{}
            .raw_bytes({slow | trace, 0x39, 0x00, syn, 3, 2, 6})
            .raw_bytes({0xC0, 0, 0x85, 0x00, 0xE1, 0x96})
            .raw_bytes({0xFE, 0x96})
            .command(nak)
            .command(syn)
            .key());

    // An answer that crosses a command written byte by byte while a byte ahead of an echo
    // waits for its place.
    add("fuzz_echo", "answer_crossing_a_slow_command",
        line_writer{}
            .raw_bytes({slow, 0x02, 0x00, ack, 0, 0, 7})
            .raw_bytes({0x00, 0x00, 0x00, 0xE2, 0x96, 0x82, syn}));
    {
        // Three frames, each with 64 bytes of the handheld's ahead of its echo: the port holds
        // 128 for the reader and passes over the rest.
        line_writer w;
        w.raw_bytes({plain, 0x00, 0x00, nak, 0, 0, 216});
        for (int i = 0; i < 24; i++) {
            w.raw_bytes({0xE7, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41});
        }
        w.timeout().timeout().timeout();  // the echoes passed over fall quiet
        add("fuzz_echo", "more_held_than_the_port_holds", w);
    }
    add("fuzz_echo", "never_an_echo",
        line_writer{}
            .raw_bytes({plain, 0x00, 0x00, enq, 0, 0, 8})
            .raw_bytes({0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0})
            .timeout()
            .timeout()
            .timeout());

    // Header: settings, pause, file size low and high, seed, file byte (bit 0 end mark last, bit
    // 1 "i" second, bit 2 end mark at 511), echo script length; then the script and the line.
    add("fuzz_lightload", "two_blocks", line_writer{}.raw_bytes({plain, 1, 0x58, 0x02, 7, 2, 0}));
    add("fuzz_lightload", "end_mark_closes_a_full_block",
        line_writer{}.raw_bytes({plain, 0, 0x00, 0x02, 3, 1, 0}));
    add("fuzz_lightload", "bytes_after_the_end_mark",
        line_writer{}.raw_bytes({no_echo, 2, 0xE8, 0x03, 5, 4, 0}));
    add("fuzz_lightload", "empty_file", line_writer{}.raw_bytes({plain, 0, 0, 0, 0, 0, 0}));
    add("fuzz_lightload", "lost_and_changed_echoes",
        line_writer{}
            .raw_bytes({plain, 1, 0x20, 0x00, 9, 0, 10})
            .raw_bytes({0x00, 0xC0, 0x80, 0x55, 0x00, 0xE2, 0x01, 0x02, 0x03, 0xC0})
            .timeout()
            .send({0x07})
            .key());
    add("fuzz_lightload", "slow_traced_never_echoed",
        line_writer{}
            .raw_bytes({slow | trace, 1, 10, 0, 1, 0, 2})
            .raw_bytes({0xC0, 0xC0})
            .timeout()
            .timeout());

    // Header: settings, file size low and high, seed, file byte (bit 0 end mark last, bit 1 "I"
    // second, bit 2 end mark at 511), echo script length; then the script and the line.
    add("fuzz_optionload", "exchange",
        line_writer{}
            .raw_bytes({plain, 0x58, 0x02, 9, 2, 0})
            .command(syn)
            .command(ack)
            .command(syn)
            .command(ack)
            .command(syn)
            .command(ack));
    add("fuzz_optionload", "nak_and_noise",
        line_writer{}
            .raw_bytes({slow, 10, 0, 1, 0, 0})
            .timeout()
            .command(syn)
            .command(nak)
            .command(0x99)
            .timeout()
            .command(syn)
            .command(ack)
            .command(syn)
            .command(ack));
    add("fuzz_optionload", "answer_among_the_echoes",
        line_writer{}
            .raw_bytes({plain, 4, 0, 2, 0, 7})
            .raw_bytes({0xE5, 0x00, 0x00, 0x00, 0x96, 0x82, syn})
            .command(ack)
            .command(syn)
            .command(ack));
    add("fuzz_optionload", "end_mark_closes_a_full_block",
        line_writer{}.raw_bytes({no_echo, 0x00, 0x02, 3, 1, 0}).command(syn).command(ack));
    add("fuzz_optionload", "abort",
        line_writer{}.raw_bytes({trace, 5, 0, 1, 0, 0}).send(preamble).send({0xFA}));

    add("fuzz_lightsave", "in_order",
        line_writer{}
            .raw_bytes({plain})
            .data(1, {1, 2})
            .data(2, {})
            .data(3, std::vector<uint8_t>(512, 0xE5))
            .data(0xFFFF, bytes_of("end")));
    add("fuzz_lightsave", "last_block_first",
        line_writer{}.raw_bytes({trace}).send({0x00, 0x00, 0x00}).data(0xFFFF, {9, 8}));
    add("fuzz_lightsave", "checksum_error",
        line_writer{}.raw_bytes({plain}).data(1, {1}).send(preamble).send(
            {0x81, 0x10, 0x02, 0x00, 0x01, 0x40, 0xFE, 0x02, 0x00, 0x02, 0x03, 0x06, 0x00}));
    add("fuzz_lightsave", "sequence_error", line_writer{}.raw_bytes({plain}).data(2, {1}));
    add("fuzz_lightsave", "too_long", line_writer{}.raw_bytes({plain}).data(1, long_data));
    add("fuzz_lightsave", "time_outs_and_a_key",
        line_writer{}
            .raw_bytes({plain})
            .data(1, {1})
            .timeout()
            .send({0x00, 0x00, 0x00})
            .timeout()
            .send({0x00, 0x96, 0x81, 0x10, 0x02, 0x00})
            .key());

    add("fuzz_optionsave", "exchange",
        line_writer{}
            .raw_bytes({plain})
            .command(enq)
            .data(1, bytes_of("option"))
            .command(enq)
            .data(2, {})
            .command(enq)
            .data(0xFFFF, {0x1A}));
    add("fuzz_optionsave", "nak_and_again",
        line_writer{}
            .raw_bytes({no_echo})
            .command(enq)
            .send(preamble)
            .send({0x81, 0x10, 0x01, 0x00, 0x01, 0x40, 0xFE, 0x01, 0x00, 0x07, 0x08, 0x00})
            .command(enq)
            .data(1, {7})
            .command(enq)
            .data(0xFFFF, {}));
    add("fuzz_optionsave", "noise_between",
        line_writer{}
            .raw_bytes({trace})
            .command(ack)
            .command(enq)
            .command(enq)
            .timeout()
            .data(1, {1, 2, 3})
            .command(enq)
            .data(1, {1}));
    add("fuzz_optionsave", "too_long",
        line_writer{}
            .raw_bytes({plain})
            .command(enq)
            .data(1, long_data)
            .command(enq)
            .data(0xFFFF, {5}));
    add("fuzz_optionsave", "repeat_and_crossing",
        line_writer{}
            .raw_bytes({plain})
            .command(enq)
            .data(1, {1, 2})
            .command(enq)
            .data(1, {1, 2})  // our ACK lost: ACK again
            .command(enq)
            .command(enq)  // crossing the SYN: passed over
            .timeout()
            .command(enq)  // after a time-out: SYN again
            .data(0xFFFF, {3}));
    add("fuzz_optionsave", "abort",
        line_writer{}.raw_bytes({plain}).command(enq).send(preamble).send({0xFE}));

    // Header: settings, phases (bit 0: data phase only).
    {
        line_writer w;
        w.raw_bytes({plain, 0});
        backup_block(w, 1, bfh);
        backup_block(w, 0xFFFF, bfe);
        backup_block(w, 1, bytes_of("data area"));
        backup_block(w, 3, std::vector<uint8_t>(512, 0x77));
        backup_block(w, 0xFFFF, {});
        add("fuzz_backup", "both_phases", w);
    }
    {
        line_writer w;
        w.raw_bytes({slow, 1});
        w.command(enq).data(1, {1, 2}).timeout().command(syn).command(nak).command(syn).command(
            ack);
        w.command(enq).command(ack).timeout().data(3, {3}).command(syn).command(ack);
        backup_block(w, 0xFFFF, {4});
        add("fuzz_backup", "data_phase_with_nak", w);
    }
    {
        line_writer w;
        w.raw_bytes({plain, 1});
        backup_block(w, 1, {5, 6});
        backup_block(w, 1, {5, 6});  // the verdict lost: kept once
        w.command(0x82);             // a garbled announcement: passed over
        w.command(enq).data(3, {7}).timeout().command(syn).command(ack);
        w.command(enq).command(enq).timeout().command(enq).data(0xFFFF, {8});
        w.command(syn).command(ack);
        add("fuzz_backup", "repeat_and_crossing", w);
    }
    {
        // The verdict's answer damaged (an abort byte with more after it), and the line quiet
        // (a few "no byte" results, then silent) after it: the wait goes on, and the answer that
        // follows is taken.
        line_writer w;
        w.raw_bytes({plain, 1});
        w.command(enq).data(1, {5, 6}).command(syn);
        w.send(preamble).send({0xFE, 0xFF}).raw(0x8000).raw(0x8000).raw(0x8000);
        w.timeout().command(ack);
        backup_block(w, 0xFFFF, {8});
        add("fuzz_backup", "damaged_answer_then_silence", w);
    }
    add("fuzz_backup", "can_ends_both",
        line_writer{}.raw_bytes({plain, 0}).command(can).command(can));
    {
        line_writer w;
        std::vector<uint8_t> wrong = bfh;
        wrong[22] = 0x09;
        w.raw_bytes({trace, 0});
        backup_block(w, 1, wrong);
        add("fuzz_backup", "illegal_header", w);
    }
    {
        line_writer w;
        w.raw_bytes({no_echo, 1});
        w.command(enq).data(1, long_data);
        add("fuzz_backup", "too_long", w);
    }

    // Header: settings, phases (bit 0: data phase only), file size low and high, seed.
    {
        line_writer w;
        w.raw_bytes({plain, 0, 0x58, 0x02, 0x31});  // 600 bytes
        for (int i = 0; i < 4; i++) {
            restore_block(w);
        }
        add("fuzz_restore", "header_and_two_blocks", w);
    }
    {
        line_writer w;
        w.raw_bytes({no_echo, 1, 0x01, 0x02, 0x99});  // 513 bytes: a full block and one byte
        for (int i = 0; i < 3; i++) {
            restore_block(w);
        }
        w.command(syn).key();
        add("fuzz_restore", "data_phase_and_a_key", w);
    }
    {
        line_writer w;
        w.raw_bytes({slow, 1, 0x10, 0x00, 0x00});
        w.timeout().command(syn).command(nak);                    // data frame refused
        w.command(syn).command(ack).command(enq).data(0, {nak});  // verdict NAK
        w.command(syn).command(ack).command(enq).data(0, {});     // empty verdict
        w.command(syn).command(ack).command(enq).send(preamble).send({0x81, 0x11});
        w.command(syn).command(ack).command(enq).data(0, {ack, 1});  // accepted
        w.command(syn).command(ack).command(enq).send(preamble).send({0xFA});
        add("fuzz_restore", "sent_again", w);
    }
    {
        // A verdict whose length says 600 stops after two bytes: the time-out that ends its
        // read-through leaves a silence in which the settle after it ends too.
        line_writer w;
        w.raw_bytes({plain, 1, 0x00, 0x00, 0x00});
        w.command(syn).command(ack).command(enq).send(preamble);
        w.send({0x81, 0x10, 0x02, 0x00, 0x01, 0x40, 0xFE, 0x58, 0x02, 0x01, 0x02}).timeout();
        w.command(syn).command(ack).command(enq).data(0, {ack});
        add("fuzz_restore", "long_verdict_cut_short", w);
    }
    // Header: what is at the name, flags, names taken, refusal and link outcome, failing
    // renames; then the bytes that arrive.
    const std::vector<uint8_t> arrived = bytes_of("received");
    add("fuzz_received_file", "new_file_good_run",
        line_writer{}.raw_bytes({0, 0x40, 0, 0, 0}).raw_bytes(arrived));
    add("fuzz_received_file", "old_file_kept_as_tilde",
        line_writer{}.raw_bytes({2, 0x50, 2, 0, 0}).raw_bytes(arrived));
    add("fuzz_received_file", "no_hard_links_rename_fails",
        line_writer{}.raw_bytes({5, 0x40, 0, 0x10, 2}).raw_bytes(arrived));
    add("fuzz_received_file", "failed_run_to_part",
        line_writer{}.raw_bytes({2, 0x20, 0, 0x20, 0}).raw_bytes(arrived));
    add("fuzz_received_file", "in_place",
        line_writer{}.raw_bytes({2, 0x00, 0, 1, 4}).raw_bytes({1}));
    add("fuzz_received_file", "device_and_tilde_directory",
        line_writer{}.raw_bytes({3, 0x41, 0, 0, 0}));
    add("fuzz_received_file", "tilde_directory", line_writer{}.raw_bytes({2, 0x01, 0, 0, 0}));
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    for (const seed& s : seeds()) {
        std::filesystem::path directory = std::filesystem::path(argv[1]) / s.target;
        std::error_code error;
        // With an error code passed in, a failure here does not throw. It is noticed when the file
        // below cannot be opened.
        std::filesystem::create_directories(directory, error);
        std::string path = (directory / s.name).string();
        std::FILE* file = std::fopen(path.c_str(), "wb");
        // The order matters: nothing is written to a null stream, and closing is tested too
        // because buffered bytes may fail only then. The first failure ends the program and leaves
        // the seeds already written.
        if (file == nullptr ||
            std::fwrite(s.bytes.data(), 1, s.bytes.size(), file) != s.bytes.size() ||
            std::fclose(file) != 0) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
            return 1;
        }
    }
    return 0;
}
