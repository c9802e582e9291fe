/*
 * Runs child processes for tests and collects what they leave behind. Output goes to files in a
 * scratch directory, and readiness is found by polling those files against a monotonic deadline. A
 * typical run starts the simulator, takes a port from the PTY lines it prints, starts a tool on
 * that port, then finishes the tool before the simulator. Both kinds of process go through spawn
 * and end in wait_until. A handle's pid is set to -1 once the child is reaped, which keeps its
 * destructor from signalling a pid that may belong to another process by then.
 */
#include "processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "launch.h"

extern char** environ;

namespace e2e {

namespace {

// Shared by all scratch directories, so two runs of the same tool in one directory get different
// output files.
int spawn_count = 0;

}  // namespace

// A deadline is now_s() plus a limit. The monotonic clock keeps a change of the system time from
// stretching or cutting it.
double now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The environment of this process with the given names replaced or added ("NAME=value").
std::vector<std::string> environment_with(const std::vector<std::string>& settings) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        bool replaced = false;
        for (const std::string& s : settings) {
            // The name keeps its '=', so "PORT=" does not match "PORT2=x". Each setting must hold
            // a '=': without one, npos + 1 wraps to 0 and the empty name matches every entry.
            std::string name = s.substr(0, s.find('=') + 1);
            if (entry.compare(0, name.size(), name) == 0) {
                replaced = true;
            }
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    // Settings go in as given, so a name listed twice here appears twice; start_tool removes such
    // duplicates before it calls.
    env.insert(env.end(), settings.begin(), settings.end());
    return env;
}

namespace {

// The pointers lead into the caller's strings, which must outlive the result and stay unchanged
// while it is used. The closing null pointer is how the exec family finds the end of argv and
// envp.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// Spawns path (searched in PATH when it has no slash) with argv; standard input from stdin_fd (or
// /dev/null when negative), standard output and error into files. The pid, or -1.
pid_t spawn(const std::string& path, std::vector<std::string> argv, std::vector<std::string> env,
            int stdin_fd, const std::string& out_path, const std::string& err_path,
            const std::string& cwd = "") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in the order added. With the directory change first, relative
    // output paths are resolved inside cwd.
    if (!cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }
    if (stdin_fd >= 0) {
        // The duplicate on descriptor 0 does not carry the close-on-exec flag, so it survives into
        // the program while the original pipe end is closed there.
        posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char*> args = c_strings(argv);
    std::vector<char*> envp = c_strings(env);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself, so the message is built from that value and
    // not from errno.
    int error = posix_spawnp(&pid, path.c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        ADD_FAILURE() << "cannot start " << path << ": " << std::strerror(error);
        return -1;
    }
    return pid;
}

}  // namespace

// Waits for pid until the deadline; its raw wait status, or -1 when it was still running (then
// it has been killed and reaped).
int wait_until(pid_t pid, double deadline) {
    for (;;) {
        int status = 0;
        // WNOHANG makes this return 0 while the child runs. A raw wait status is not negative,
        // which leaves -1 free to mean that there is no status.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return status;
        }
        // A failure other than an interruption, such as a child already reaped elsewhere, also
        // gives -1, and callers then treat it like an expired limit.
        if (done < 0 && errno != EINTR) {
            return -1;
        }
        // Tested after waitpid, so a child that has already ended is still reported with its
        // status even when the deadline has passed.
        if (now_s() >= deadline) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught or ignored, so this wait may block; it collects the child
            // so that no zombie remains.
            waitpid(pid, &status, 0);
            return -1;
        }
        pause_ms(5);
    }
}

namespace {

void kill_and_reap(pid_t pid) {
    // The guard matters: kill with -1 would signal every process this user may signal, and 0 the
    // test's own process group.
    if (pid > 0) {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

// With the stem "sim" and a count of 2 so far, the path ends in "sim-3"; callers append their own
// extensions.
std::string next_name(const scratch& dir, const std::string& stem) {
    return dir.file(stem + "-" + std::to_string(++spawn_count));
}

}  // namespace

void pause_ms(int ms) {
    // With no descriptors to watch, poll is a plain sleep. A signal can end it early, which is
    // harmless in the polling loops because they check their condition again.
    poll(nullptr, 0, ms);
}

scratch::scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ombrix-e2e-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer with its own
    // terminator.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        // Marks a directory that was not made. Paths built from it lead nowhere, and the
        // destructor compares against this same text, so change both together.
        path = "/nonexistent";
        return;
    }
    path = buffer.data();
}

scratch::~scratch() {
    if (path != "/nonexistent") {
        // The overload taking an error code reports a failed removal without throwing, as a
        // destructor must not let an exception out.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

std::string scratch::file(const std::string& name) const {
    return path + "/" + name;
}

std::string program_path(const std::string& name) {
    return std::string(OMBRIX_BIN_DIR) + "/" + name;
}

std::string program_copy(const std::string& name, const scratch& dir) {
    std::string copy = dir.file("copy_of_" + name);  // no dash: it names the tools plainly
    std::error_code error;
    std::filesystem::copy_file(program_path(name), copy,
                               std::filesystem::copy_options::overwrite_existing, error);
    // mkdtemp creates the directory with mode 0700, so the directory needs opening up as well as
    // the copy before another user can reach the program.
    if (error || chmod(copy.c_str(), 0755) != 0 || chmod(dir.path.c_str(), 0755) != 0) {
        return "";
    }
    return copy;
}

bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string& path) {
    bytes b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

void write_bytes(const std::string& path, const bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

bool file_exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string part_path(const std::string& target) {
    return target + ".part";
}

std::vector<std::string> writing_paths(const std::string& target) {
    std::filesystem::path path(target);
    // For the target "copy", start is "copy.part." with 10 characters, so "copy.part.Ab12Cd" with
    // 16 matches, while the finished "copy.part" does not.
    std::string start = path.filename().string() + ".part.";
    std::vector<std::string> found;
    std::error_code error;
    // A directory that cannot be opened sets error and yields an empty range, so the result is an
    // empty list.
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), error)) {
        std::string name = entry.path().filename().string();
        if (name.size() == start.size() + 6 && name.compare(0, start.size(), start) == 0) {
            found.push_back(entry.path().string());
        }
    }
    // Directory order is unspecified; sorting gives callers a stable one.
    std::sort(found.begin(), found.end());
    return found;
}

std::string writing_path(const std::string& target, double limit_s) {
    double deadline = now_s() + limit_s;
    for (;;) {
        std::vector<std::string> found = writing_paths(target);
        // Two or more matches are not resolved by picking one: the loop goes on until a single
        // file is left or the limit passes.
        if (found.size() == 1) {
            return found[0];
        }
        if (now_s() >= deadline) {
            return "";
        }
        pause_ms(10);
    }
}

bool wait_for_size(const std::string& path, size_t size, double limit_s) {
    double deadline = now_s() + limit_s;
    for (;;) {
        struct stat st {};
        // A file that does not exist yet counts as not large enough, so waiting may begin before
        // the writer creates it.
        if (stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= size) {
            return true;
        }
        if (now_s() >= deadline) {
            return false;
        }
        pause_ms(5);
    }
}

sim_process::~sim_process() {
    kill_and_reap(pid);
}

bool start_sim(const scratch& dir, const sim_setup& setup, sim_process& sim) {
    std::string stem = next_name(dir, "sim");
    sim.log_path = stem + ".log";
    sim.rx_path = stem + ".rx";
    sim.tx_path = stem + ".tx";
    sim.out_path = stem + ".out";
    sim.err_path = stem + ".err";
    // The stream writes 5.0 as "5", where std::to_string would give "5.000000".
    std::ostringstream timeout;
    timeout << setup.timeout_s;
    std::vector<std::string> argv = {"handheld-sim", "--timeout",  timeout.str(),
                                     "--log",        sim.log_path, "--rx-dump",
                                     sim.rx_path,    "--tx-dump",  sim.tx_path};
    // Options come first, then the role, then the role's file if there is one.
    argv.insert(argv.end(), setup.options.begin(), setup.options.end());
    argv.push_back(setup.role);
    if (!setup.file.empty()) {
        argv.push_back(setup.file);
    }
    sim.pid = spawn(program_path("handheld-sim"), argv, environment_with({}), -1, sim.out_path,
                    sim.err_path);
    if (sim.pid < 0) {
        return false;
    }
    // A relay has two ends and prints a line for each; other roles are ready after one.
    size_t wanted = setup.role == "relay" ? 2 : 1;
    double deadline = now_s() + 5;
    while (now_s() < deadline) {
        std::string out = read_text(sim.out_path);
        std::vector<std::string> ptys;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            // getline reaches the end of the stream on a line without its newline. Skipping that
            // line keeps a half-written path such as "PTY /dev/p" from being taken; the next round
            // reads the file again.
            if (!lines.eof() && line.rfind("PTY ", 0) == 0) {
                ptys.push_back(line.substr(4));
            }
        }
        if (ptys.size() >= wanted) {
            sim.ptys = ptys;
            return true;
        }
        int status = 0;
        // Notices an early end at once instead of waiting out the five seconds. This call reaps
        // the child, hence the cleared pid.
        if (waitpid(sim.pid, &status, WNOHANG) == sim.pid) {
            sim.pid = -1;
            sim.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            ADD_FAILURE() << "handheld-sim ended (status " << sim.status
                          << ") before its PTY line: " << read_text(sim.err_path);
            return false;
        }
        pause_ms(5);
    }
    // The pid stays set here, so the handle's destructor kills the simulator that is still
    // running.
    ADD_FAILURE() << "handheld-sim printed no PTY line";
    return false;
}

int finish_sim(sim_process& sim, double limit_s) {
    // Covers a simulator already finished or not started: a repeated call returns the stored
    // status without waiting.
    if (sim.pid < 0) {
        return sim.status;
    }
    int status = wait_until(sim.pid, now_s() + limit_s);
    sim.pid = -1;
    if (status < 0) {
        ADD_FAILURE() << "handheld-sim still running after " << limit_s << " s; killed. Log:\n"
                      << sim_log(sim);
        sim.status = -1;
        return -1;
    }
    // An end by signal has no exit status and is stored as -1.
    sim.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return sim.status;
}

bool wait_for_log(const sim_process& sim, const std::string& text, double limit_s) {
    return wait_for_text(sim.log_path, text, limit_s);
}

bool wait_for_text(const std::string& path, const std::string& text, double limit_s) {
    double deadline = now_s() + limit_s;
    for (;;) {
        // The whole file is read again each round, so text that arrives in several writes is still
        // found.
        if (output_text(path).find(text) != std::string::npos) {
            return true;
        }
        if (now_s() >= deadline) {
            return false;
        }
        pause_ms(5);
    }
}

std::string sim_log(const sim_process& sim) {
    return read_text(sim.log_path);
}

bytes sim_rx(const sim_process& sim) {
    return read_bytes(sim.rx_path);
}

bytes sim_tx(const sim_process& sim) {
    return read_bytes(sim.tx_path);
}

tool_process::~tool_process() {
    // The child is stopped before its output names are forgotten and the pipe is closed.
    kill_and_reap(pid);
    forget_printed_names(out_path);
    forget_printed_names(err_path);
    if (key_fd >= 0) {
        close(key_fd);
    }
}

std::string missing_aux(const scratch& dir) {
    return dir.file("no-such-aux");
}

bool start_tool(const scratch& dir, const tool_setup& setup, tool_process& tool) {
    std::string stem = next_name(dir, setup.name);
    tool.out_path = stem + ".stdout";
    tool.err_path = stem + ".stderr";
    tool.limit_s = setup.limit_s * launch().time_scale;
    std::string port = setup.port.empty() ? dir.file("no-such-port") : setup.port;
    std::vector<std::string> settings = {"IRDEVICE=" + port_as_given(port),
                                         "AUXDEVICE=" + missing_aux(dir)};
    for (const std::string& entry : setup.env) {
        std::string name = entry.substr(0, entry.find('=') + 1);
        // An entry from the test displaces the default of the same name: "AUXDEVICE=/x" removes
        // the missing path set above, leaving one AUXDEVICE in the environment.
        std::erase_if(settings, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
        settings.push_back(entry);
    }
    std::vector<std::string> env = environment_with(settings);
    const tool_launch& l = launch();
    std::string path = !setup.program.empty()
                           ? setup.program
                           : (std::filesystem::path(l.bin_dir) / (setup.name + l.suffix))
                                 .lexically_normal()
                                 .string();
    std::vector<std::string> argv = {setup.name};
    if (!setup.runner.empty()) {
        // The runner becomes the program to start and the tool's path its next argument, so with
        // {"setpriv", "-x"} argv is setpriv, -x, path.
        argv = setup.runner;
        argv.push_back(path);
        path = setup.runner[0];
    }
    // This has to come before setup.args are appended: the remembered name is taken from
    // argv.back(), which is the program's path only until then.
    if (!l.prefix.empty()) {
        argv = l.prefix;
        argv.push_back(path);
        path = l.prefix[0];
        // Wine hands the program its full path in Wine's form, whatever the command line said.
        printed_names names{"Z:" + backslashed(argv.back()), setup.name, port_as_given(port), port};
        remember_printed_names(tool.out_path, names);
        remember_printed_names(tool.err_path, names);
    }
    argv.insert(argv.end(), setup.args.begin(), setup.args.end());
    int read_end = -1;
    if (setup.key_pipe) {
        int fds[2];
        // Close-on-exec keeps both original ends out of children started by spawn. A tool holding
        // the write end would not see its input end when the test closes key_fd.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return false;
        }
        read_end = fds[0];
        // Stored in the handle before the spawn, so the destructor closes it even if the start
        // fails.
        tool.key_fd = fds[1];
    }
    // The time limit counts from here, so whatever the test does between start_tool and
    // finish_tool uses up part of it.
    tool.started = now_s();
    tool.pid = spawn(path, argv, env, read_end, tool.out_path, tool.err_path, setup.cwd);
    // The tool has its own copy as descriptor 0. Closing this one leaves the pipe without a reader
    // once the tool ends.
    if (read_end >= 0) {
        close(read_end);
    }
    return tool.pid > 0;
}

void press_key(tool_process& tool, char key) {
    // A fatal assertion returns from this function only; the calling test goes on unless it checks
    // for the failure.
    ASSERT_GE(tool.key_fd, 0) << "the tool was started without a key pipe";
    ASSERT_EQ(write(tool.key_fd, &key, 1), 1);
}

void send_signal(tool_process& tool, int signal) {
    ASSERT_GT(tool.pid, 0);
    kill(tool.pid, signal);
}

tool_result finish_tool(tool_process& tool) {
    tool_result result;
    if (tool.pid > 0) {
        int status = wait_until(tool.pid, tool.started + tool.limit_s);
        tool.pid = -1;
        if (status < 0) {
            result.timed_out = true;
        } else if (WIFEXITED(status)) {
            result.status = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result.signal = WTERMSIG(status);
        }
    }
    // Closed after the wait, so a tool reading its input does not meet the end of it while it is
    // still running.
    if (tool.key_fd >= 0) {
        close(tool.key_fd);
        tool.key_fd = -1;
    }
    // Read once the tool has ended, when its output files are complete.
    result.out = output_text(tool.out_path);
    result.err = output_text(tool.err_path);
    // Every tool writes its banner first: a program that ended with a status and wrote nothing
    // never reached its main routine. Under a prefix (Wine) that is the prefix's fault, and the
    // Wine run starts such a case once more; the line below is what it looks for.
    if (!launched_as_itself() && !result.timed_out && result.signal == 0 && result.err.empty() &&
        result.out.empty() && result.status > 0) {
        std::fprintf(stderr, "e2e: the program never started (status %d, nothing written)\n",
                     result.status);
    }
    if (result.timed_out) {
        ADD_FAILURE() << "tool still running after " << tool.limit_s
                      << " s; killed. Its standard error:\n"
                      << result.err;
    }
    return result;
}

tool_result run_tool(const scratch& dir, const tool_setup& setup) {
    tool_process tool;
    if (!start_tool(dir, setup, tool)) {
        return {};
    }
    return finish_tool(tool);
}

sending_run run_sender(const std::string& tool, const std::string& role, const bytes& source,
                       const std::vector<std::string>& tool_args,
                       const std::vector<std::string>& sim_options) {
    // Declared before the simulator's handle and so destroyed after it: the process is gone before
    // its directory is removed.
    scratch dir;
    sending_run out;
    std::string source_path = dir.file("source"), received = dir.file("received");
    write_bytes(source_path, source);
    sim_process sim;
    if (!start_sim(dir, {role, received, sim_options}, sim)) {
        return out;
    }
    std::vector<std::string> args = tool_args;
    args.push_back(source_path);
    out.tool = run_tool(dir, {tool, args, sim.ptys[0]});
    // The simulator must end before its dumps, log and received file are read, or they could be
    // incomplete.
    out.sim_status = finish_sim(sim);
    out.rx = sim_rx(sim);
    out.received = read_bytes(received);
    out.log = sim_log(sim);
    return out;
}

bool still_running(const tool_process& tool) {
    // WNOWAIT leaves an ended child to be reaped later. With WNOHANG, waitid also returns 0 when
    // nothing has ended, and si_pid remaining 0 tells that case apart.
    siginfo_t info{};
    return tool.pid > 0 &&
           waitid(P_PID, static_cast<id_t>(tool.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

std::vector<std::string> fault_options(const std::vector<std::string>& faults) {
    std::vector<std::string> options;
    for (const std::string& f : faults) {
        // Each fault becomes two arguments: {"a", "b"} gives --fault a --fault b.
        options.insert(options.end(), {"--fault", f});
    }
    return options;
}

void stop_tool(tool_process& tool, int signal) {
    // Signal 0 stands for the key press, which needs a tool started with key_pipe set.
    if (signal == 0) {
        press_key(tool);
    } else {
        send_signal(tool, signal);
    }
}

}  // namespace e2e
