// Backup and restore with their standard error on a terminal: a status line under the block
// lines, rewritten in place and erased before every other line and at every end. The same run
// with standard error on a pipe gets the block lines alone, byte for byte as before.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>

#include "harness.h"

using namespace e2e;

namespace {

// The tools run as themselves: a POSIX terminal for their standard error.
bool launched_as_itself() {
    const char* prefix = std::getenv("OMBRIX_TOOL_PREFIX");
    return prefix == nullptr || *prefix == '\0';
}

struct error_run {
    int status = -1;  // exit status; -1 past the limit (killed)
    std::string err;  // every byte written to standard error
};

// Runs tool with its standard error on a fresh pseudo-terminal in raw mode (terminal) or on a
// pipe, and reads it all. Once stop_at appears in it, the tool gets SIGTERM. With an answer,
// standard input is the terminal too, and the answer is typed there once the tool asks.
error_run run_with_error(const scratch& dir, bool terminal, const std::string& tool,
                         const std::vector<std::string>& args, const std::string& port,
                         const std::string& stop_at = "", const std::string& answer = "") {
    error_run out;
    int read_fd = -1, write_fd = -1;
    if (terminal) {
        if (openpty(&read_fd, &write_fd, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
            return out;
        }
        termios raw{};
        tcgetattr(write_fd, &raw);
        cfmakeraw(&raw);
        tcsetattr(write_fd, TCSANOW, &raw);
    } else {
        int fds[2];
        if (pipe(fds) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return out;
        }
        read_fd = fds[0];
        write_fd = fds[1];
    }
    fcntl(read_fd, F_SETFD, FD_CLOEXEC);
    fcntl(write_fd, F_SETFD, FD_CLOEXEC);
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env =
        environment_with({"IRDEVICE=" + port, "AUXDEVICE=" + missing_aux(dir)});
    std::string path = program_path(tool), out_path = dir.file(tool + ".stdout");
    pid_t pid = fork();
    if (pid == 0) {
        int in = terminal && !answer.empty() ? dup(write_fd) : open("/dev/null", O_RDONLY);
        int stdout_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || stdout_fd < 0) {
            _exit(98);
        }
        dup2(in, 0);
        dup2(stdout_fd, 1);
        dup2(write_fd, 2);
        std::vector<char*> a, e;
        for (std::string& s : argv) {
            a.push_back(s.data());
        }
        a.push_back(nullptr);
        for (std::string& s : env) {
            e.push_back(s.data());
        }
        e.push_back(nullptr);
        execve(path.c_str(), a.data(), e.data());
        _exit(97);
    }
    close(write_fd);
    double deadline = now_s() + 120;
    bool stopped = false;
    bool answered = false;
    // Until the last writer is gone: end of file on a pipe, EIO on a pseudo-terminal.
    for (;;) {
        pollfd p{read_fd, POLLIN, 0};
        if (now_s() >= deadline) {
            ADD_FAILURE() << tool << " still writing after 120 s";
            kill(pid, SIGKILL);
            break;
        }
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buffer[4096];
        ssize_t n = read(read_fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        out.err.append(buffer, static_cast<size_t>(n));
        if (!stop_at.empty() && !stopped && out.err.find(stop_at) != std::string::npos) {
            kill(pid, SIGTERM);
            stopped = true;
        }
        if (!answer.empty() && !answered && out.err.find("[y/N] ") != std::string::npos) {
            answered =
                write(read_fd, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
        }
    }
    close(read_fd);
    int status = wait_until(pid, now_s() + 10);
    out.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// What a terminal shows for these bytes: the finished lines (blanks at their ends dropped), and
// the line the cursor stands on. A carriage return goes back to the start of the line, other
// characters overwrite what stands there.
struct screen {
    std::string lines;
    std::string current;
};

screen as_shown(const std::string& bytes) {
    screen s;
    std::string line;
    size_t column = 0;
    for (char c : bytes) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            line.erase(line.find_last_not_of(' ') + 1);
            s.lines += line + "\n";
            line.clear();
            column = 0;
        } else {
            if (column < line.size()) {
                line[column] = c;
            } else {
                line.push_back(c);
            }
            column++;
        }
    }
    s.current = line;
    return s;
}

size_t count_of(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        n++;
    }
    return n;
}

struct terminal_case {
    const char* name;
    const char* tool;
    size_t size;  // of the data area the sim sends or the file restore sends
    std::vector<std::string> faults;
    int status;
    std::string after_lines;  // what follows the block lines: a message, or nothing
    unsigned last_line;       // the last "block no" number
    size_t kept = 0;          // bytes a failed backup keeps in target.part
    // A good run: on a terminal it closes with one line of blocks, bytes and time (never on a
    // pipe), "<tool>: <closing> in M:SS".
    std::string closing = "";
};

void PrintTo(const terminal_case& c, std::ostream* os) {
    *os << c.name;
}

class status_line : public ::testing::TestWithParam<terminal_case> {};

// Side by side, a terminal and a pipe: the pipe gets exactly the block lines and the message;
// the terminal shows the same once every status line has been erased, and none is left.
TEST_P(status_line, is_erased_before_every_line_and_at_the_end) {
    if (!launched_as_itself()) {
        GTEST_SKIP() << "a POSIX terminal for standard error";
    }
    const terminal_case& c = GetParam();
    bool backup = std::string(c.tool) == "backup";
    bytes source = plain_data(c.size, 43);
    for (bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        scratch dir;
        std::string source_path = dir.file("source"), target = dir.file("target");
        std::string expected =
            block_lines(c.last_line) + c.after_lines + kept_line(c.tool, target, c.kept);
        if (!backup) {
            expected = area_size_warning(c.size) + expected;
        }
        write_bytes(source_path, source);
        sim_process sim;
        ASSERT_TRUE(start_sim(dir,
                              {backup ? "backup-send" : "restore-receive",
                               backup ? source_path : target, fault_options(c.faults), 10},
                              sim));
        error_run r =
            run_with_error(dir, terminal, c.tool, {backup ? target : source_path}, sim.ptys[0]);
        finish_sim(sim);
        EXPECT_EQ(r.status, c.status);
        std::string err = r.err;
        if (!terminal) {
            ASSERT_TRUE(take_banner(c.tool, err)) << err;
            EXPECT_EQ(err, expected);
            EXPECT_EQ(err.find('\r'), std::string::npos);
            continue;
        }
        screen shown = as_shown(r.err);
        ASSERT_TRUE(take_banner(c.tool, shown.lines)) << shown.lines;
        if (!c.closing.empty()) {
            ASSERT_TRUE(shown.lines.starts_with(expected)) << shown.lines;
            std::string last = shown.lines.substr(expected.size());
            EXPECT_TRUE(std::regex_match(last, std::regex(std::string(c.tool) + ": " + c.closing +
                                                          " in [0-9]+:[0-5][0-9]\n")))
                << last;
        } else {
            EXPECT_EQ(shown.lines, expected);
        }
        EXPECT_EQ(shown.current.find_first_not_of(' '), std::string::npos)
            << "left on the screen: " << shown.current;
        // Drawn after every block line, and counting up to the last.
        unsigned lines = c.last_line / 2 + 1;
        EXPECT_EQ(count_of(r.err, " of 769 blocks  "), lines);
        unsigned done = backup ? lines : lines - 1;
        EXPECT_NE(r.err.find(" " + std::to_string(done) + " of 769 blocks  "), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    runs, status_line,
    ::testing::Values(
        // the whole exchange, then the short backup's message
        terminal_case{
            "backup_short", "backup", 600, {}, 1, short_backup_message(769, 600), 0x5FE, 600},
        terminal_case{"backup_verdict_refused",
                      "backup",
                      600,
                      {"verdict-nak=40:20"},
                      1,
                      "backup: the handheld refused the verdict 20 times\n",
                      0x4A,
                      600},
        terminal_case{
            "backup_whole", "backup", 393216, {}, 0, "", 0x5FE, 0, "769 blocks, 393216 bytes"},
        terminal_case{"restore", "restore", 600, {}, 0, "", 0x600, 0, "769 blocks, 600 bytes"},
        terminal_case{
            "restore_abort_byte", "restore", 600, {"abort=40"}, 1, abort_line("restore"), 0x4A}),
    [](const auto& p) { return std::string(p.param.name); });

// Ended by a signal in the middle: the status line does not stay, and the signal's line is
// the last.
TEST(status_line, is_erased_when_a_signal_ends_the_tool) {
    if (!launched_as_itself()) {
        GTEST_SKIP() << "a POSIX terminal for standard error";
    }
    scratch dir;
    std::string source_path = dir.file("source");
    write_bytes(source_path, plain_data(600, 47));
    sim_process sim;
    ASSERT_TRUE(
        start_sim(dir, {"restore-receive", dir.file("target"), {"--baud", "96000"}, 10}, sim));
    error_run r =
        run_with_error(dir, true, "restore", {source_path}, sim.ptys[0], "block no 0040\n");
    finish_sim(sim);
    EXPECT_EQ(r.status, 1);
    screen shown = as_shown(r.err);
    ASSERT_TRUE(take_banner("restore", shown.lines)) << shown.lines;
    std::string lines = area_size_warning(600) + block_lines(0x40);
    EXPECT_EQ(shown.lines.substr(0, lines.size()), lines);
    std::string told = stop_line("restore", "SIGTERM");
    ASSERT_TRUE(shown.lines.ends_with(told)) << shown.lines;
    std::istringstream rest(
        shown.lines.substr(lines.size(), shown.lines.size() - lines.size() - told.size()));
    for (std::string line; std::getline(rest, line);) {
        EXPECT_EQ(line.rfind("block no ", 0), 0u) << line;
    }
    EXPECT_EQ(shown.current.find_first_not_of(' '), std::string::npos)
        << "left on the screen: " << shown.current;
    EXPECT_NE(r.err.find(" of 769 blocks  "), std::string::npos);
}

// A restore of less than a whole area, asked on the terminal before the port is opened: only a
// yes sends; a no, or Enter alone, ends with status 1 and not a byte on the line.
TEST(short_restore, asks_on_a_terminal_before_the_port) {
    if (!launched_as_itself()) {
        GTEST_SKIP() << "a POSIX terminal for standard input and error";
    }
    struct ask_case {
        const char* name;
        const char* file;
        std::string answer;
        bool sent;
    };
    const ask_case cases[] = {
        {"yes", "copy.bak", "y\n", true},
        {"no", "copy.bak", "n\n", false},
        {"enter", "copy.bak", "\n", false},
        {"part_yes", "copy.bak.part", "yes\n", true},
    };
    bytes source = plain_data(3584, 31);
    for (const ask_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch dir;
        std::string path = dir.file(c.file), target = dir.file("target");
        write_bytes(path, source);
        sim_process sim;
        ASSERT_TRUE(start_sim(dir, {"restore-receive", target, {}, c.sent ? 10.0 : 1.0}, sim));
        error_run r = run_with_error(dir, true, "restore", {path}, sim.ptys[0], "", c.answer);
        int sim_status = finish_sim(sim);
        screen shown = as_shown(r.err);
        ASSERT_TRUE(take_banner("restore", shown.lines)) << shown.lines;
        // The question, and the answer as typed (the terminal shows it).
        std::string asked = as_shown(area_size_warning(source.size()) +
                                     "restore: restore only these 3584 bytes? [y/N] " + c.answer)
                                .lines;
        ASSERT_EQ(shown.lines.substr(0, asked.size()), asked) << shown.lines;
        std::string rest = shown.lines.substr(asked.size());
        if (c.sent) {
            EXPECT_EQ(r.status, 0);
            // The warning is not given twice; a good run on a terminal closes with its line.
            ASSERT_TRUE(rest.starts_with(block_lines(0x600))) << rest;
            EXPECT_TRUE(std::regex_match(rest.substr(block_lines(0x600).size()),
                                         std::regex("restore: 769 blocks, 3584 bytes in "
                                                    "[0-9]+:[0-5][0-9]\n")))
                << rest;
            EXPECT_EQ(sim_status, 0) << sim_log(sim);
            EXPECT_EQ(read_bytes(target), source);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(rest, "restore: nothing was sent; the handheld's data area is as it was\n");
            EXPECT_EQ(sim_status, 3) << "the sim should time out waiting for the tool\n"
                                     << sim_log(sim);
            EXPECT_TRUE(sim_rx(sim).empty());
        }
    }
}

// ---- every wait says what it waits for, every end says why ----

// What a row's lines are made of: the port (the sim's) and the receiving tool's target.
struct wait_paths {
    std::string port;
    std::string target;
};

struct wait_row {
    const char* name;
    const char* tool;
    const char* role;              // the sim's
    std::vector<std::string> sim;  // its options: --no-echo, --fault ...
    size_t size;                   // of the file the tool or the sim sends
    bool terminal;                 // standard error a terminal, else a pipe
    const char* stop_at;           // SIGTERM once this shows; empty: the tool ends itself
    std::string (*lines)(const wait_paths&);  // err after the banner, as a screen shows it
    const char* meanwhile;  // also among the bytes written (a status line), or empty
    int status;
};

void PrintTo(const wait_row& c, std::ostream* os) {
    *os << c.name;
}

std::string sigterm(const std::string& tool) {
    return stop_line(tool, "SIGTERM");
}

std::string ready_line(const std::string& tool, const std::string& what) {
    return tool + ": waiting for the handheld: " + what + "; a key or Ctrl-C ends the wait\n";
}

std::string silence_line(const std::string& tool, const std::string& since) {
    return tool + ": the handheld has said nothing for 60 s since " + since +
           "; it has stopped, or is out of reach\n";
}

const std::string meter = progress_text(1, false);

class waits_and_ends : public ::testing::TestWithParam<wait_row> {};

// Each row: a tool at one of its waits, the line it says there and the line it ends with, and
// its status. Before the handheld's first frame a terminal is told what to do on the handheld;
// a link without echo is named after the receive time-out, frames written in one go included;
// after the first frame a silence of 60 s ends the run naming the last block (on a terminal the
// status line shows the wait meanwhile); a signal ends with its line.
TEST_P(waits_and_ends, say_what_they_wait_for_and_why_they_end) {
    if (!launched_as_itself()) {
        GTEST_SKIP() << "a POSIX terminal for standard error";
    }
    const wait_row& c = GetParam();
    bool receiving = std::string(c.role) == "backup-send" || std::string(c.role) == "option-send" ||
                     std::string(c.role) == "light-send" ||
                     (std::string(c.role) == "silent" &&
                      (std::string(c.tool) == "backup" || std::string(c.tool) == "optionsave" ||
                       std::string(c.tool) == "lightsave"));
    scratch dir;
    std::string source_path = dir.file("source"), target = dir.file("target");
    write_bytes(source_path, plain_data(c.size, 53));
    std::string role_file = std::string(c.role) == "silent" ? "" : receiving ? source_path : target;
    sim_process sim;
    ASSERT_TRUE(start_sim(dir, {c.role, role_file, c.sim, 90}, sim));
    error_run r = run_with_error(dir, c.terminal, c.tool, {receiving ? target : source_path},
                                 sim.ptys[0], c.stop_at);
    finish_sim(sim);
    EXPECT_EQ(r.status, c.status);
    screen shown = as_shown(r.err);
    ASSERT_TRUE(take_banner(c.tool, shown.lines)) << shown.lines;
    EXPECT_EQ(shown.lines, c.lines({sim.ptys[0], target}));
    EXPECT_EQ(shown.current.find_first_not_of(' '), std::string::npos)
        << "left on the screen: " << shown.current;
    if (*c.meanwhile != '\0') {
        EXPECT_NE(r.err.find(c.meanwhile), std::string::npos) << r.err;
    }
    if (!c.terminal) {
        EXPECT_EQ(r.err.find('\r'), std::string::npos);
    }
}

const std::vector<std::string> no_echo = {"--no-echo"};

INSTANTIATE_TEST_SUITE_P(
    table, waits_and_ends,
    ::testing::Values(
        // a forgotten -ne, every tool that writes, on a pipe: named once after a few seconds
        wait_row{"optionload_no_echo", "optionload", "option-receive", no_echo, 100, false,
                 "needs -ne\n",
                 [](const wait_paths& p) {
                     return meter + "\n" + no_echo_told("optionload", p.port) +
                            sigterm("optionload");
                 },
                 "", 1},
        wait_row{"restore_no_echo", "restore", "restore-receive", no_echo, 600, false,
                 "needs -ne\n",
                 [](const wait_paths& p) {
                     return area_size_warning(600) + no_echo_told("restore", p.port) +
                            sigterm("restore");
                 },
                 "", 1},
        wait_row{"optionsave_no_echo", "optionsave", "option-send", no_echo, 100, false,
                 "needs -ne\n",
                 [](const wait_paths& p) {
                     return no_echo_told("optionsave", p.port) + sigterm("optionsave");
                 },
                 "", 1},
        wait_row{
            "backup_no_echo", "backup", "backup-send", no_echo, 100, false, "needs -ne\n",
            [](const wait_paths& p) { return no_echo_told("backup", p.port) + sigterm("backup"); },
            "", 1},
        // before the handheld's first frame, on a terminal: what to do on the handheld
        wait_row{"lightsave_before_the_first_frame",
                 "lightsave",
                 "silent",
                 {},
                 0,
                 true,
                 "ends the wait\n",
                 [](const wait_paths&) {
                     return ready_line("lightsave", "start sending the light data on it") +
                            sigterm("lightsave");
                 },
                 "",
                 1},
        wait_row{"optionsave_before_the_first_frame",
                 "optionsave",
                 "silent",
                 {},
                 0,
                 true,
                 "ends the wait\n",
                 [](const wait_paths&) {
                     return ready_line("optionsave", "start sending the option data on it") +
                            sigterm("optionsave");
                 },
                 "",
                 1},
        wait_row{"backup_before_the_first_frame",
                 "backup",
                 "silent",
                 {},
                 0,
                 true,
                 "ends the wait\n",
                 [](const wait_paths&) {
                     return ready_line("backup", "start the backup on it") + sigterm("backup");
                 },
                 "",
                 1},
        wait_row{"optionload_before_the_first_frame",
                 "optionload",
                 "silent",
                 {},
                 100,
                 true,
                 "ends the wait\n",
                 [](const wait_paths&) {
                     return meter + "\n" +
                            ready_line("optionload", "make it ready to receive option data") +
                            sigterm("optionload");
                 },
                 "",
                 1},
        wait_row{"restore_before_the_first_frame",
                 "restore",
                 "silent",
                 {},
                 600,
                 true,
                 "ends the wait\n",
                 [](const wait_paths&) {
                     return area_size_warning(600) +
                            ready_line("restore", "start the restore on it") + sigterm("restore");
                 },
                 "",
                 1},
        // the handheld silent after block no 0002: the run ends by itself after 60 s, the two
        // blocks kept; on a terminal the status line shows the wait meanwhile
        wait_row{"backup_silent_after_a_block_terminal",
                 "backup",
                 "backup-send",
                 {"--fault", "silence=5"},
                 1024,
                 true,
                 "",
                 [](const wait_paths& p) {
                     return block_lines(2) + silence_line("backup", "block no 0002") +
                            kept_line("backup", p.target, 1024);
                 },
                 "waiting for the handheld  ",
                 1},
        wait_row{"backup_silent_after_a_block_pipe",
                 "backup",
                 "backup-send",
                 {"--fault", "silence=5"},
                 1024,
                 false,
                 "",
                 [](const wait_paths& p) {
                     return block_lines(2) + silence_line("backup", "block no 0002") +
                            kept_line("backup", p.target, 1024);
                 },
                 "",
                 1}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
