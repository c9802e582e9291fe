// What a receiving tool does to an existing file before it writes, and the ends that come from
// the terminal or the system rather than the handheld: Ctrl-\, a file-size limit, a start in
// the background.

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "harness.h"

using namespace e2e;

namespace {

// ---- the last good file ----

const bytes old_backup = plain_data(2000, 81);
const bytes older_backup = plain_data(700, 83);
const bytes leftover_part = plain_data(300, 84);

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

// The port named by IRDEVICE does not exist, as with a wrong IRDEVICE: the transfer fails
// having received nothing, so NAME, NAME~ and an older NAME.part are as they were, and no new
// file is left behind.
TEST_P(keeps_the_old_file, when_the_port_is_wrong) {
    const keep_case& c = GetParam();
    if ((c.through_link || c.tilde_is_dir) && !launched_as_itself()) {
        GTEST_SKIP() << "POSIX links and messages";
    }
    scratch dir;
    std::string file = dir.file("area.bak"), real = c.through_link ? dir.file("real.bak") : file;
    bytes old = c.old_empty ? bytes{} : old_backup;
    write_bytes(real, old);
    if (c.through_link) {
        std::filesystem::create_symlink(real, file);
    }
    if (c.tilde_is_dir) {
        std::filesystem::create_directory(real + "~");
    } else {
        write_bytes(real + "~", older_backup);
    }
    write_bytes(part_path(real), leftover_part);
    tool_result r = run_tool(dir, {c.tool, {file}});
    ASSERT_TRUE(take_banner(c.tool, r.err)) << r.err;
    if (c.tilde_is_dir) {
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, std::string(c.tool) + ": cannot keep the old " + file + " as " + file +
                             "~ (Is a directory)\n");
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("cannot open tty"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("received"), std::string::npos) << r.err;
        EXPECT_EQ(read_bytes(real + "~"), older_backup);
    }
    EXPECT_EQ(read_bytes(real), old);
    EXPECT_EQ(read_bytes(part_path(real)), leftover_part);
    EXPECT_EQ(writing_paths(real), std::vector<std::string>{});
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
                      keep_case{"an_empty_file", "backup", true, false, false},
                      keep_case{"through_a_link", "backup", false, true, false},
                      keep_case{"a_directory_in_the_way", "backup", false, false, true}),
    [](const auto& p) { return std::string(p.param.name); });

// lightsave taking a light file from the sim's light-send into a scratch directory's file.
struct light_save {
    scratch dir;
    std::string file = dir.file("notes.dat");
    sim_process sim;
    tool_process tool;

    bool start(const bytes& source, const std::vector<std::string>& faults = {},
               const std::string& name = "") {
        std::string source_path = dir.file("source");
        write_bytes(source_path, source);
        return start_sim(dir, {"light-send", source_path, fault_options(faults)}, sim) &&
               start_tool(dir, {"lightsave", {name.empty() ? file : name}, sim.ptys[0], true},
                          tool);
    }
    tool_result run(const bytes& source, const std::string& name = "") {
        if (!start(source, {}, name)) {
            return {};
        }
        tool_result r = finish_tool(tool);
        EXPECT_EQ(finish_sim(sim), 0) << sim_log(sim);
        return r;
    }
};

// A good run puts the new file in place and keeps the old one beside it; a NAME.part of an
// earlier failed run is left as it is.
TEST(keeps_the_old_file, beside_a_good_new_one) {
    light_save t;
    bytes source = plain_data(1300, 85);
    write_bytes(t.file, old_backup);
    write_bytes(part_path(t.file), leftover_part);
    tool_result r = t.run(source);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bytes(t.file), source);
    EXPECT_EQ(read_bytes(t.file + "~"), old_backup);
    EXPECT_EQ(read_bytes(part_path(t.file)), leftover_part);
    EXPECT_EQ(writing_paths(t.file), std::vector<std::string>{});
}

// The ways a run can fail after a block, twice over on the same name: NAME and NAME~ are as
// they were after both. A run that ends itself keeps its bytes as NAME.part (the second run's
// replacing the first's) and says so; one killed leaves its file under the name it was written
// as, NAME.part.XXXXXX, as after a power cut.
struct failure_case {
    const char* name;
    const char* fault;  // the sim's, for the block after the first
    int signal;         // sent once block 1 is in the file; 0: none, the fault ends the run
    bool key;           // a key press instead of a signal
};

void PrintTo(const failure_case& c, std::ostream* os) {
    *os << c.name;
}

class last_good_file : public ::testing::TestWithParam<failure_case> {};

TEST_P(last_good_file, survives_two_failed_runs) {
    const failure_case& c = GetParam();
    if (!launched_as_itself() && (c.signal == SIGKILL || c.signal == SIGTERM || c.key)) {
        GTEST_SKIP() << "POSIX signals and a key on a pipe";
    }
    scratch dir;
    std::string file = dir.file("area.bak");
    write_bytes(file, old_backup);
    write_bytes(file + "~", older_backup);
    std::vector<bytes> sent;
    std::vector<std::string> seen;
    for (unsigned run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        bytes source = plain_data(1300, 90 + run);
        sent.push_back(head(source, 512));
        std::string source_path = dir.file("source");
        write_bytes(source_path, source);
        sim_process sim;
        ASSERT_TRUE(start_sim(dir, {"light-send", source_path, fault_options({c.fault})}, sim));
        tool_process tool;
        ASSERT_TRUE(start_tool(dir, {"lightsave", {file}, sim.ptys[0], true}, tool));
        if (c.signal != 0 || c.key) {
            ASSERT_TRUE(wait_for_log(sim, "fault: silence=2")) << sim_log(sim);
            std::vector<std::string> writing = writing_paths(file);
            ASSERT_EQ(writing.size(), c.signal == SIGKILL ? run + 1 : 1u);
            // this run's file, not one that a killed run before it left
            std::erase_if(writing, [&](const std::string& path) {
                return std::find(seen.begin(), seen.end(), path) != seen.end();
            });
            ASSERT_EQ(writing.size(), 1u);
            ASSERT_TRUE(wait_for_size(writing[0], 512));
            seen.push_back(writing[0]);
            stop_tool(tool, c.key ? 0 : c.signal);
        }
        tool_result r = finish_tool(tool);
        finish_sim(sim);
        ASSERT_TRUE(take_banner("lightsave", r.err)) << r.err;
        EXPECT_EQ(read_bytes(file), old_backup);
        EXPECT_EQ(read_bytes(file + "~"), older_backup);
        if (c.signal == SIGKILL) {
            EXPECT_EQ(r.signal, SIGKILL);
            EXPECT_FALSE(file_exists(part_path(file)));
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.ends_with(kept_line("lightsave", file, 512))) << r.err;
        EXPECT_EQ(read_bytes(part_path(file)), sent.back());
        EXPECT_EQ(writing_paths(file), std::vector<std::string>{});
    }
    if (c.signal == SIGKILL) {
        std::vector<bytes> left;
        for (const std::string& path : writing_paths(file)) {
            left.push_back(read_bytes(path));
        }
        std::sort(left.begin(), left.end());
        std::sort(sent.begin(), sent.end());
        EXPECT_EQ(left, sent);
    }
}

INSTANTIATE_TEST_SUITE_P(files, last_good_file,
                         ::testing::Values(failure_case{"line_lost", "close=2", 0, false},
                                           failure_case{"check_sum_error", "badsum=2", 0, false},
                                           failure_case{"key", "silence=2", 0, true},
                                           failure_case{"SIGTERM", "silence=2", SIGTERM, false},
                                           failure_case{"SIGKILL", "silence=2", SIGKILL, false}),
                         [](const auto& p) { return std::string(p.param.name); });

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The new file has the old one's mode from the moment it is made (a private backup is never
// readable by others meanwhile), and the default mode under the umask when there is none; as
// root, the old file's owner and group too.
TEST(last_good_file, keeps_the_mode_and_the_group) {
    if (!launched_as_itself()) {
        GTEST_SKIP() << "POSIX modes";
    }
    mode_t mask = umask(022);
    umask(mask);
    const mode_t defaults = 0666 & ~mask;
    for (mode_t old_mode : {0600, 0640, 0604, 0}) {
        SCOPED_TRACE(old_mode);
        light_save t;
        bytes source = plain_data(1300, 86);
        bool root = geteuid() == 0;
        if (old_mode != 0) {
            write_bytes(t.file, old_backup);
            ASSERT_EQ(chmod(t.file.c_str(), old_mode), 0);
            if (root) {
                ASSERT_EQ(chown(t.file.c_str(), 4321, 5432), 0);
            }
        }
        ASSERT_TRUE(t.start(source, {"silence=2"}));
        ASSERT_TRUE(wait_for_log(t.sim, "fault: silence=2")) << sim_log(t.sim);
        std::string writing = writing_path(t.file);
        ASSERT_FALSE(writing.empty());
        EXPECT_EQ(mode_of(writing), old_mode != 0 ? old_mode : defaults);
        ASSERT_TRUE(wait_for_size(writing, 512));
        stop_tool(t.tool, SIGINT);
        finish_tool(t.tool);
        finish_sim(t.sim);
        EXPECT_EQ(mode_of(part_path(t.file)), old_mode != 0 ? old_mode : defaults);

        light_save good;
        if (old_mode != 0) {
            write_bytes(good.file, old_backup);
            ASSERT_EQ(chmod(good.file.c_str(), old_mode), 0);
            if (root) {
                ASSERT_EQ(chown(good.file.c_str(), 4321, 5432), 0);
            }
        }
        tool_result r = good.run(source);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_bytes(good.file), source);
        EXPECT_EQ(mode_of(good.file), old_mode != 0 ? old_mode : defaults);
        if (root && old_mode != 0) {
            struct stat st {};
            ASSERT_EQ(stat(good.file.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 4321u);
            EXPECT_EQ(st.st_gid, 5432u);
        }
    }
}

// A symbolic link stays a link to its target, which a good run replaces (keeping the old one
// beside it as TARGET~); a hard link elsewhere keeps the old file, as NAME~ does.
TEST(last_good_file, links_as_the_manual_says) {
    if (!launched_as_itself()) {
        GTEST_SKIP() << "POSIX links";
    }
    bytes source = plain_data(1300, 87);
    {
        light_save t;
        std::string real = t.dir.file("real.dat");
        write_bytes(real, old_backup);
        std::filesystem::create_symlink(real, t.file);
        tool_result r = t.run(source);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::filesystem::is_symlink(t.file));
        EXPECT_EQ(read_bytes(real), source);
        EXPECT_EQ(read_bytes(real + "~"), old_backup);
        EXPECT_FALSE(file_exists(t.file + "~"));
    }
    {
        light_save t;
        std::string other = t.dir.file("other.dat");
        write_bytes(t.file, old_backup);
        ASSERT_EQ(link(t.file.c_str(), other.c_str()), 0);
        tool_result r = t.run(source);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_bytes(t.file), source);
        EXPECT_EQ(read_bytes(other), old_backup);
        EXPECT_EQ(read_bytes(t.file + "~"), old_backup);
    }
}

// A name whose new file would not fit the file system's name length (255 bytes): the tool
// writes the file in place, saying first that no copy of the old one is kept; it can receive
// it again and again.
TEST(last_good_file, a_long_name_is_written_in_place) {
    if (!launched_as_itself()) {
        GTEST_SKIP() << "POSIX name lengths";
    }
    for (size_t length : {size_t{255}, size_t{250}}) {
        SCOPED_TRACE(length);
        light_save t;
        std::string name = t.dir.file(std::string(length, 'n'));
        for (unsigned run = 0; run < 2; run++) {
            SCOPED_TRACE(run);
            bytes source = plain_data(1300, 88 + run);
            tool_result r = t.run(source, name);
            EXPECT_EQ(r.status, 0) << r.err;
            ASSERT_TRUE(take_banner("lightsave", r.err)) << r.err;
            std::string note = run == 0 ? ""
                                        : "lightsave: no new file can be made beside " + name +
                                              " (File name too long): it is written in place, "
                                              "and no copy of the old file is kept\n";
            EXPECT_EQ(r.err, note);
            EXPECT_EQ(read_bytes(name), source);
        }
        int beside = 0;
        for (const auto& entry : std::filesystem::directory_iterator(t.dir.path)) {
            std::string entry_name = entry.path().string();
            beside += entry_name != name && entry_name.starts_with(name) ? 1 : 0;
        }
        EXPECT_EQ(beside, 0) << "nothing left beside the file";
    }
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
    EXPECT_EQ(writing_paths("/dev/null"), std::vector<std::string>{});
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
               const std::string& port, bool terminal, bool background, rlim_t file_limit = 0,
               uid_t run_as = 0) {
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
        if (run_as != 0) {
            path = program_copy(tool, dir);
            if (path.empty()) {
                ADD_FAILURE() << "cannot copy " << tool << " for another user";
                return false;
            }
        }
        started = now_s();
        pid = fork();
        if (pid == 0) {
            run_child(path, argv, env, terminal, background, file_limit, run_as);
        }
        return pid > 0;
    }

    [[noreturn]] void run_child(const std::string& path, std::vector<std::string> argv,
                                std::vector<std::string> env, bool terminal, bool background,
                                rlim_t file_limit, uid_t run_as) {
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
        if (run_as != 0 &&
            (setgroups(0, nullptr) != 0 || setgid(run_as) != 0 || setuid(run_as) != 0)) {
            _exit(96);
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

// Ctrl-\ on the tool's terminal ends it as a key press does: status 1, the line of its signal,
// the terminal given back its echo and line mode.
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
    EXPECT_EQ(err, stop_line("lightsave", "SIGQUIT"));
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
    EXPECT_EQ(err, "lightsave: write failed\n" + kept_line("lightsave", t.file, 1024));
    EXPECT_EQ(read_bytes(part_path(t.file)), bytes(t.source.begin(), t.source.begin() + 1024));
    finish_sim(t.sim);
}

// ---- files the tool may write but not replace, or not write at all ----

constexpr uid_t nobody = 65534;

// As root every directory is writable: the tool then runs as nobody, in directories made for it.
struct user_files {
    scratch dir;
    bool root = geteuid() == 0;
    uid_t user = root ? nobody : geteuid();

    // A directory of the scratch one that its user may write into, or not.
    std::string folder(const std::string& name, bool writable) {
        std::string path = dir.file(name);
        EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
        if (root) {
            EXPECT_EQ(chmod(dir.path.c_str(), 0755), 0);
            EXPECT_EQ(chown(path.c_str(), writable ? nobody : 0, writable ? nobody : 0), 0);
        }
        EXPECT_EQ(chmod(path.c_str(), writable ? 0755 : 0555), 0);
        return path;
    }
    void own(const std::string& path, mode_t mode) {
        if (root) {
            EXPECT_EQ(chown(path.c_str(), nobody, nobody), 0);
        }
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
    }
    ~user_files() {
        // the scratch directory removes what it holds only where it may write
        for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
            if (entry.is_directory()) {
                chmod(entry.path().c_str(), 0755);
            }
        }
    }
};

struct refusal_case {
    const char* name;
    bool folder_writable;
    bool old_exists;
    mode_t old_mode;
    int status;
    const char* err;  // %s: the file's name
};

void PrintTo(const refusal_case& c, std::ostream* os) {
    *os << c.name;
}

class where_no_new_file_can_be_made : public ::testing::TestWithParam<refusal_case> {};

// The directory does not take a new file: a file that may be written is written in place after
// one line that says so; one that may not, or none, gives the message, the reason and 255.
TEST_P(where_no_new_file_can_be_made, the_file_is_written_in_place_or_refused) {
    const refusal_case& c = GetParam();
    if (!launched_as_itself()) {
        GTEST_SKIP() << "POSIX permissions";
    }
    user_files u;
    std::string folder = u.folder("folder", c.folder_writable);
    std::string file = folder + "/notes.dat";
    bytes source = plain_data(1300, 95);
    if (c.old_exists) {
        chmod(folder.c_str(), 0755);
        write_bytes(file, old_backup);
        u.own(file, c.old_mode);
        chmod(folder.c_str(), c.folder_writable ? 0755 : 0555);
    }
    std::string source_path = u.dir.file("source");
    write_bytes(source_path, source);
    sim_process sim;
    // a refusal comes before the port: the sim waits for nothing
    ASSERT_TRUE(start_sim(u.dir, {"light-send", source_path, {}, c.status == 0 ? 10.0 : 1.0}, sim));
    ASSERT_EQ(chmod(sim.ptys[0].c_str(), 0666), 0);
    host_run run;
    ASSERT_TRUE(run.start(u.dir, "lightsave", {file}, sim.ptys[0], false, false, 0, u.user));
    int status = run.finish();
    std::string err = read_text(run.err_path);
    ASSERT_TRUE(take_banner("lightsave", err)) << err;
    std::string expected = c.err;
    for (size_t at = expected.find("%s"); at != std::string::npos; at = expected.find("%s")) {
        expected.replace(at, 2, file);
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(err, expected);
    EXPECT_EQ(read_bytes(file), c.status == 0 ? source : c.old_exists ? old_backup : bytes{});
    EXPECT_FALSE(file_exists(file + "~"));
    EXPECT_EQ(writing_paths(file), std::vector<std::string>{});
    if (c.status == 0) {
        EXPECT_EQ(mode_of(file), c.old_mode);
    } else {
        EXPECT_TRUE(sim_rx(sim).empty());
    }
    finish_sim(sim);
}

INSTANTIATE_TEST_SUITE_P(
    files, where_no_new_file_can_be_made,
    ::testing::Values(
        refusal_case{"a_directory_not_writable", false, true, 0644, 0,
                     "lightsave: no new file can be made beside %s (Permission denied): it is "
                     "written in place, and no copy of the old file is kept\n"},
        refusal_case{"a_directory_not_writable_and_no_file", false, false, 0, 255,
                     "lightsave: cannot create file %s\nlightsave: %s: Permission denied\n"},
        refusal_case{"a_file_not_writable", true, true, 0444, 255,
                     "lightsave: cannot create file %s\nlightsave: %s: Permission denied\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// The old file's group, where the user is not in it, cannot go to the new file: the new file
// then gives its group (the user's own) none of the old group's rights.
TEST(last_good_file, a_group_not_carried_over_gets_no_rights) {
    if (!launched_as_itself() || geteuid() != 0) {
        GTEST_SKIP() << "needs root, to give the old file a group its user is not in";
    }
    user_files u;
    std::string folder = u.folder("folder", true);
    std::string file = folder + "/notes.dat";
    write_bytes(file, old_backup);
    ASSERT_EQ(chown(file.c_str(), nobody, 5432), 0);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    bytes source = plain_data(1300, 96);
    std::string source_path = u.dir.file("source");
    write_bytes(source_path, source);
    sim_process sim;
    ASSERT_TRUE(start_sim(u.dir, {"light-send", source_path, {}, 10}, sim));
    ASSERT_EQ(chmod(sim.ptys[0].c_str(), 0666), 0);
    host_run run;
    ASSERT_TRUE(run.start(u.dir, "lightsave", {file}, sim.ptys[0], false, false, 0, nobody));
    EXPECT_EQ(run.finish(), 0) << read_text(run.err_path);
    EXPECT_EQ(read_bytes(file), source);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, nobody);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_bytes(file + "~"), old_backup);
    finish_sim(sim);
}

// A file system with no free inode: the new file cannot be made, so the tool refuses with the
// reason before the port, and the old file stays where it is, with no NAME~.
TEST(last_good_file, no_free_inode_is_refused_before_the_port) {
    if (!launched_as_itself() || geteuid() != 0) {
        GTEST_SKIP() << "needs root, to mount a small tmpfs";
    }
    scratch dir;
    std::string mount_point = dir.file("small");
    ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
    if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=256k,nr_inodes=16") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    struct unmount_at_end {
        std::string path;
        ~unmount_at_end() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mount_point};
    std::string file = mount_point + "/area.bak";
    write_bytes(file, old_backup);
    for (int i = 0; i < 100; i++) {
        std::string filler = mount_point + "/filler" + std::to_string(i);
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) {
            ASSERT_EQ(errno, ENOSPC);
            break;
        }
        close(fd);
    }
    sim_process sim;
    ASSERT_TRUE(start_sim(dir, {"silent", "", {}, 1}, sim));
    tool_result r = run_tool(dir, {"backup", {file}, sim.ptys[0]});
    EXPECT_EQ(r.status, 255);
    ASSERT_TRUE(take_banner("backup", r.err)) << r.err;
    EXPECT_EQ(r.err, "backup: cannot create file " + file + "\nbackup: " + file +
                         ": No space left on device\n");
    EXPECT_EQ(read_bytes(file), old_backup);
    EXPECT_FALSE(file_exists(file + "~"));
    EXPECT_EQ(finish_sim(sim), 3) << sim_log(sim);
    EXPECT_TRUE(sim_rx(sim).empty());
}

}  // namespace
