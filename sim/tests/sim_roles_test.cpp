// The answering role against a scripted tool on the pseudo-terminal: how it answers repeated
// announcements, and how it recovers under garble. A garble rate too high to ever change a byte
// turns the recovery on while the line stays clean, so each loss is the script's own doing. The
// announcing role, option-send, against a scripted receiver: which refusals it takes as due.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "log.h"
#include "roles.h"
#include "tests/decode_all.h"

namespace {

enum step_kind { send_command_frame, send_data_frame, expect_command, expect_data };

struct step {
    step_kind kind;
    uint8_t code = 0;    // the command sent or expected
    uint16_t block = 0;  // the data frame's number; its data are "abc"
};

step enq() {
    return {send_command_frame, cmd_enq};
}
step data(uint16_t block) {
    return {send_data_frame, 0, block};
}
step expect(uint8_t code) {
    return {expect_command, code};
}
step expect_data_frame() {
    return {expect_data};
}

// Writes bytes and reads their echoes back.
bool send(int fd, const bytes& out) {
    if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
        return false;
    }
    for (size_t got = 0; got < out.size();) {
        pollfd p{fd, POLLIN, 0};
        uint8_t buf[64];
        ssize_t n =
            poll(&p, 1, 4000) > 0 ? read(fd, buf, std::min(sizeof buf, out.size() - got)) : 0;
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// The next frame from the sim, within 4 s (longer than its 2.5 s of silence before it recovers).
bool next_command(int fd, frame_decoder& d, uint8_t& code) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        uint8_t b;
        if (poll(&p, 1, 4000) <= 0 || read(fd, &b, 1) != 1) {
            return false;
        }
        frame f;
        if (decoder_feed(d, b, f)) {
            code = f.type == frame_type::command ? f.code : 0xFF;
            return true;
        }
    }
}

// The tool's side: 0 when every step went as scripted, else the number of the failing step.
int play_tool(const std::string& slave, const std::vector<step>& script) {
    int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
    termios t;
    if (fd < 0 || tcgetattr(fd, &t) != 0) {
        return 100;
    }
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    frame_decoder d;
    const uint8_t abc[3] = {'a', 'b', 'c'};
    for (size_t i = 0; i < script.size(); ++i) {
        const step& s = script[i];
        uint8_t code = 0;
        bool ok = s.kind == send_command_frame ? send(fd, encode_command(s.code))
                  : s.kind == send_data_frame  ? send(fd, encode_data(s.block, abc, 3))
                  : s.kind == expect_data      ? next_command(fd, d, code) && code == 0xFF
                                               : next_command(fd, d, code) && code == s.code;
        if (!ok) {
            return static_cast<int>(i) + 1;
        }
    }
    close(fd);
    return 0;
}

struct role_case {
    const char* name;
    std::vector<std::string> faults;
    std::vector<step> script;
    const char* file;  // what the role writes, or what option-send sends
    const char* role = "option-receive";
    int status = exit_ok;
};

class answering_role : public testing::TestWithParam<role_case> {};

TEST_P(answering_role, follows_the_script) {
    const role_case& c = GetParam();
    ASSERT_TRUE(log_open("/dev/null"));
    bool sending = std::string(c.role) == "option-send";
    role_job job{role_find(c.role), testing::TempDir() + "sim_roles_" + c.name, {}, {}};
    if (sending) {
        job.input.assign(c.file, c.file + std::strlen(c.file));
    }
    line_settings set;
    for (const std::string& text : c.faults) {
        fault f{};
        std::string error;
        ASSERT_TRUE(fault_parse(text, f, error)) << error;
        job.faults.push_back(f);
        if (f.kind == fault_kind::garble) {
            set.garble_rate = f.value;
        }
    }
    line ln;
    std::string error;
    ASSERT_TRUE(line_open(ln, set, false, error)) << error;
    pid_t tool = fork();
    ASSERT_GE(tool, 0);
    if (tool == 0) {
        _exit(play_tool(ln.ends[0].slave, c.script));
    }
    run_end end = role_run(ln, job);
    line_idle(ln, clock_ns() + 6'000'000'000);  // the last answer goes out while the tool reads
    int status = 0;
    waitpid(tool, &status, 0);
    line_shutdown(ln);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the tool's step " << WEXITSTATUS(status) << " went otherwise";
    EXPECT_EQ(end.status, c.status) << end.text;
    if (!sending) {
        std::ifstream in(job.file, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.file);
    }
}

// The receiver's part of one block as option-send sends it: its ENQ, our SYN, its data frame,
// then our answer.
std::vector<step> offered(uint8_t answer) {
    return {expect(cmd_enq),
            {send_command_frame, cmd_syn},
            expect_data_frame(),
            {send_command_frame, answer}};
}

std::vector<step> joined_steps(std::initializer_list<std::vector<step>> parts) {
    std::vector<step> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

const std::string quiet = "garble=" + std::to_string(LONG_MAX);

INSTANTIATE_TEST_SUITE_P(
    sim, answering_role,
    testing::Values(
        role_case{"repeated_enq_gets_syn_again",
                  {},
                  {enq(), expect(cmd_syn), enq(), expect(cmd_syn), data(0xFFFF), expect(cmd_ack)},
                  "abc"},
        role_case{"synonce_passes_over_a_repeated_enq",
                  {"synonce"},
                  {enq(), expect(cmd_syn), enq(), data(0xFFFF), expect(cmd_ack)},
                  "abc"},
        role_case{"garble_a_missing_data_frame_gets_nak",
                  {quiet},
                  {enq(), expect(cmd_syn), expect(cmd_nak), enq(), expect(cmd_syn), data(0xFFFF),
                   expect(cmd_ack)},
                  "abc"},
        role_case{"garble_a_block_again_is_acknowledged_not_written",
                  {quiet},
                  {enq(), expect(cmd_syn), data(1), expect(cmd_ack), enq(), expect(cmd_syn),
                   data(1), expect(cmd_ack), enq(), expect(cmd_syn), data(0xFFFF), expect(cmd_ack)},
                  "abcabc"},
        role_case{"garble_a_missed_ack_comes_again",
                  {quiet},
                  {enq(), expect(cmd_syn), data(1), expect(cmd_ack), expect(cmd_ack), enq(),
                   expect(cmd_syn), data(0xFFFF), expect(cmd_ack), expect(cmd_ack)},
                  "abcabc"},
        // After the frame it spoilt, one NAK of the correct frame is the receiver's ask for a
        // second copy; a second one is the receiver's fault.
        role_case{"a_second_copy_after_a_spoilt_frame_is_due",
                  {"badsum=1"},
                  joined_steps({offered(cmd_nak), offered(cmd_nak), offered(cmd_ack)}),
                  "abc",
                  "option-send"},
        role_case{
            "a_second_refusal_of_the_correct_frame_is_a_fault",
            {"badsum=1"},
            joined_steps({offered(cmd_nak), offered(cmd_nak), offered(cmd_nak), offered(cmd_ack)}),
            "abc",
            "option-send",
            exit_protocol},
        role_case{"no_second_copy_is_due_on_a_clean_line",
                  {},
                  joined_steps({offered(cmd_nak), offered(cmd_ack)}),
                  "abc",
                  "option-send",
                  exit_protocol}),
    [](const testing::TestParamInfo<role_case>& p) { return std::string(p.param.name); });

}  // namespace
