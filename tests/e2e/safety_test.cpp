// What a receiving tool does to an existing file before it writes, and the ends that come from
// the terminal or the system rather than the handheld: Ctrl-\, a file-size limit, a start in
// the background.

#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "harness.h"

using namespace e2e;

namespace {

// ---- the old file kept as NAME~ ----

const bytes old_backup = plain_data(2000, 81);
const bytes older_backup = plain_data(700, 83);

struct keep_case {
    const char* name;
    const char* tool;
    bool old_empty;     // the existing file is empty: nothing to keep
    bool through_link;  // the name is a symbolic link to the existing file
    bool tilde_is_dir;  // NAME~ is a directory: the tool refuses to go on
};

void PrintTo(const keep_case& c, std::ostream* os) {
    *os << c.name;
}

class keeps_the_old_file : public ::testing::TestWithParam<keep_case> {};

// The port named by IRDEVICE does not exist, as with a wrong IRDEVICE: the transfer fails, and
// the last good file is still there as NAME~.
TEST_P(keeps_the_old_file, when_the_port_is_wrong) {
    const keep_case& c = GetParam();
    if ((c.through_link || c.tilde_is_dir) && !launched_as_itself()) {
        GTEST_SKIP() << "POSIX links and messages";
    }
    scratch dir;
    std::string file = dir.file("area.bak"), real = c.through_link ? dir.file("real.bak") : file;
    write_bytes(real, c.old_empty ? bytes{} : old_backup);
    if (c.through_link) {
        std::filesystem::create_symlink(real, file);
    }
    if (c.tilde_is_dir) {
        std::filesystem::create_directory(real + "~");
    } else {
        write_bytes(real + "~", older_backup);
    }
    tool_result r = run_tool(dir, {c.tool, {file}});
    ASSERT_TRUE(take_banner(c.tool, r.err)) << r.err;
    if (c.tilde_is_dir) {
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, std::string(c.tool) + ": cannot keep the old " + file + " as " + file +
                             "~ (Is a directory)\n");
        EXPECT_EQ(read_bytes(real), old_backup);
        return;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot open tty"), std::string::npos) << r.err;
    EXPECT_TRUE(file_exists(file));
    EXPECT_EQ(read_bytes(real), bytes{});
    EXPECT_EQ(read_bytes(real + "~"), c.old_empty ? older_backup : old_backup);
    if (c.through_link) {
        EXPECT_TRUE(std::filesystem::is_symlink(file));
        EXPECT_FALSE(file_exists(file + "~"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    files, keeps_the_old_file,
    ::testing::Values(keep_case{"lightsave", "lightsave", false, false, false},
                      keep_case{"optionsave", "optionsave", false, false, false},
                      keep_case{"backup", "backup", false, false, false},
                      keep_case{"an_empty_file_keeps_the_older_one", "backup", true, false, false},
                      keep_case{"through_a_link", "backup", false, true, false},
                      keep_case{"a_directory_in_the_way", "backup", false, false, true}),
    [](const auto& p) { return std::string(p.param.name); });

// A transfer that succeeds leaves the new file and the old one beside it.
TEST(keeps_the_old_file, beside_a_good_new_one) {
    scratch dir;
    bytes source = plain_data(1300, 85);
    std::string source_path = dir.file("source"), file = dir.file("notes.dat");
    write_bytes(source_path, source);
    write_bytes(file, old_backup);
    sim_process sim;
    ASSERT_TRUE(start_sim(dir, {"light-send", source_path}, sim));
    tool_result r = run_tool(dir, {"lightsave", {file}, sim.ptys[0]});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bytes(file), source);
    EXPECT_EQ(read_bytes(file + "~"), old_backup);
    EXPECT_EQ(finish_sim(sim), 0) << sim_log(sim);
}

// A device is written as it always was, never renamed.
TEST(keeps_the_old_file, but_never_renames_a_device) {
    if (!launched_as_itself()) {
        GTEST_SKIP() << "POSIX devices";
    }
    scratch dir;
    tool_result r = run_tool(dir, {"lightsave", {"/dev/null"}});
    EXPECT_EQ(r.status, 1);
    struct stat st {};
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_FALSE(file_exists("/dev/null~"));
}

// ---- ends from the terminal and the system ----

// A tool run outside the harness's spawn: in a session of its own whose controlling terminal
// is a fresh pseudo-terminal (its standard input), or under a file-size limit.
struct host_run {
    pid_t pid = -1;
    int master = -1;
    std::string slave, out_path, err_path;
    double started = 0;

    ~host_run() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0) {
            close(master);
        }
    }

    // background: the tool runs in a process group of its own, not the terminal's foreground
    // group, as a shell's "&" starts it. Its session leader waits for it and passes on its exit
    // status; a tool stopped by a signal is killed and reported as status 99.
    bool start(const scratch& dir, const std::string& tool, const std::vector<std::string>& args,
               const std::string& port, bool terminal, bool background, rlim_t file_limit = 0) {
        out_path = dir.file(tool + ".out");
        err_path = dir.file(tool + ".err");
        if (terminal) {
            int slave_fd = -1;
            char name[256];
            if (openpty(&master, &slave_fd, name, nullptr, nullptr) != 0) {
                ADD_FAILURE() << "openpty: " << std::strerror(errno);
                return false;
            }
            close(slave_fd);
            slave = name;
        }
        std::vector<std::string> argv = {tool};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env =
            environment_with({"IRDEVICE=" + port, "AUXDEVICE=" + missing_aux(dir)});
        std::string path = program_path(tool);
        started = now_s();
        pid = fork();
        if (pid == 0) {
            run_child(path, argv, env, terminal, background, file_limit);
        }
        return pid > 0;
    }

    [[noreturn]] void run_child(const std::string& path, std::vector<std::string> argv,
                                std::vector<std::string> env, bool terminal, bool background,
                                rlim_t file_limit) {
        setsid();
        int in = terminal ? open(slave.c_str(), O_RDWR) : open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) {
            _exit(98);
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (master >= 0) {
            close(master);
        }
        if (file_limit > 0) {
            rlimit limit{file_limit, file_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::vector<char*> args, envp;
        for (std::string& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        if (background) {
            pid_t job = fork();
            if (job == 0) {
                setpgid(0, 0);
                execve(path.c_str(), args.data(), envp.data());
                _exit(97);
            }
            int status = 0;
            waitpid(job, &status, WUNTRACED);
            if (WIFSTOPPED(status)) {
                kill(job, SIGKILL);
                _exit(99);
            }
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        execve(path.c_str(), args.data(), envp.data());
        _exit(97);
    }

    // The exit status, 128 + the signal that killed it, or -1 past the limit (killed).
    int finish(double limit_s = 20) {
        int status = wait_until(pid, started + limit_s);
        pid = -1;
        if (status < 0) {
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The terminal's settings as the tool leaves them.
    termios terminal() const {
        termios settings{};
        int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
        EXPECT_GE(fd, 0) << slave;
        EXPECT_EQ(tcgetattr(fd, &settings), 0);
        close(fd);
        return settings;
    }
};

constexpr tcflag_t line_mode = ICANON | ECHO;

// Ctrl-\ on the tool's terminal ends it as a key press does: status 1, no message, the terminal
// given back its echo and line mode.
TEST(host_ends, ctrl_backslash_ends_the_tool_and_restores_the_terminal) {
    if (!launched_as_itself()) {
        GTEST_SKIP() << "POSIX terminal signals";
    }
    scratch dir;
    sim_process sim;
    ASSERT_TRUE(start_sim(dir, {"silent", "", {}, 10}, sim));
    host_run run;
    ASSERT_TRUE(run.start(dir, "lightsave", {dir.file("received")}, sim.ptys[0], true, false));
    // The mode is set before the banner is written.
    ASSERT_TRUE(wait_for_text(run.err_path, banner_start("lightsave")));
    EXPECT_EQ(run.terminal().c_lflag & line_mode, 0u) << "the tool's own mode during the run";
    const char quit = 0x1C;
    ASSERT_EQ(write(run.master, &quit, 1), 1);
    EXPECT_EQ(run.finish(), 1);
    std::string err = read_text(run.err_path);
    ASSERT_TRUE(take_banner("lightsave", err)) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(run.terminal().c_lflag & line_mode, line_mode);
}

// lightsave taking a 1300-byte file from the sim's light-send, started as host_run starts it.
struct light_send_run {
    scratch dir;
    bytes source;
    std::string file = dir.file("received");
    sim_process sim;
    host_run run;

    bool start(unsigned seed, bool terminal, bool background, rlim_t file_limit = 0) {
        source = plain_data(1300, seed);
        std::string source_path = dir.file("source");
        write_bytes(source_path, source);
        return start_sim(dir, {"light-send", source_path}, sim) &&
               run.start(dir, "lightsave", {file}, sim.ptys[0], terminal, background, file_limit);
    }
};

// Started with "&": the terminal is the shell's, so the tool leaves its mode alone (a change
// would stop it with SIGTTOU) and runs its transfer.
TEST(host_ends, a_tool_in_the_background_runs_its_transfer) {
    if (!launched_as_itself()) {
        GTEST_SKIP() << "POSIX job control";
    }
    light_send_run t;
    ASSERT_TRUE(t.start(87, true, true));
    termios before = t.run.terminal();
    EXPECT_EQ(t.run.finish(), 0) << read_text(t.run.err_path);
    EXPECT_EQ(read_bytes(t.file), t.source);
    termios after = t.run.terminal();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_NE(after.c_lflag & line_mode, 0u);
    EXPECT_EQ(finish_sim(t.sim), 0) << sim_log(t.sim);
}

// A file-size limit (ulimit -f) refuses the write that would pass it: "write failed", status
// 1, the blocks written before it kept.
TEST(host_ends, a_file_size_limit_is_a_write_failure) {
    if (!launched_as_itself()) {
        GTEST_SKIP() << "POSIX resource limits";
    }
    light_send_run t;
    ASSERT_TRUE(t.start(89, false, false, 1024));
    EXPECT_EQ(t.run.finish(), 1);
    std::string err = read_text(t.run.err_path);
    ASSERT_TRUE(take_banner("lightsave", err)) << err;
    EXPECT_EQ(err, "lightsave: write failed\n");
    EXPECT_EQ(read_bytes(t.file), bytes(t.source.begin(), t.source.begin() + 1024));
    finish_sim(t.sim);
}

}  // namespace
