/*
 * Starts the simulated handheld and the tools as child processes, collects their output and exit
 * statuses, and builds the exact texts and wire bytes that tests compare against. A test makes a
 * scratch directory, starts the sim, waits for its PTY line, gives that path to a tool as
 * IRDEVICE, then finishes the tool and the sim. Output goes to files in the scratch directory, so
 * every wait is a loop that rereads a file or polls a pid until a deadline. When tools run through
 * a prefix, their output is turned back into what the Linux build prints before a test sees it.
 * The frame builders and split_frames are two sides of one layout and must be changed together.
 */
#include "harness.h"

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
#include <map>
#include <sstream>

// POSIX leaves this declaration to the program. The array ends with a null pointer, which stops
// the loop in environment_with.
extern char** environ;

namespace e2e {

namespace {

// Shared by sims and tools in the whole test process, so two runs in one scratch directory get
// different file names.
int spawn_count = 0;

}  // namespace

// Monotonic time, so a change of the wall clock cannot stretch or cut a deadline. The value only
// has meaning against another call's value.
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
            // The "=" is part of the name compared, so setting "PORT=x" does not drop an inherited
            // "PORTS=y". Each setting must contain "=": without it npos + 1 wraps to 0, the name
            // is empty, and every inherited entry would match and be dropped.
            std::string name = s.substr(0, s.find('=') + 1);
            if (entry.compare(0, name.size(), name) == 0) {
                replaced = true;
            }
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), settings.begin(), settings.end());
    return env;
}

namespace {

// poll with no descriptors serves as a sleep in milliseconds. A signal may end it early, which
// does no harm because the callers loop on a deadline.
void pause_ms(int ms) {
    poll(nullptr, 0, ms);
}

// How the tools are started, from the OMBRIX_* variables (see harness.h).
struct tool_launch {
    std::vector<std::string> prefix;  // empty: the tool itself
    std::string bin_dir = OMBRIX_BIN_DIR;
    std::string suffix;
    std::string port_format;  // empty: the port's path as it is
    // Multiplies the limit of each tool run; the limits for the sim and for text waits are not
    // scaled.
    double time_scale = 1;
};

// An unset variable and an empty one give the same result, so launch() treats both as "use the
// default".
std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The variables are read once, at the first call. Changing them later in the same process has no
// effect.
const tool_launch& launch() {
    static const tool_launch settings = [] {
        tool_launch l;
        // Split at white space with no quoting, so a prefix word cannot itself contain a space.
        std::istringstream words(variable("OMBRIX_TOOL_PREFIX"));
        std::string word;
        while (words >> word) {
            l.prefix.push_back(word);
        }
        if (!variable("OMBRIX_BIN_DIR").empty()) {
            // Made absolute against the working directory of the first call.
            l.bin_dir = std::filesystem::absolute(variable("OMBRIX_BIN_DIR")).string();
        }
        l.suffix = variable("OMBRIX_EXE_SUFFIX");
        l.port_format = variable("OMBRIX_PORT_NAME");
        if (!variable("OMBRIX_TIME_SCALE").empty()) {
            // atof gives 0 for text that is no number, and max lifts that to 1, so limits can grow
            // but not shrink: "4" turns 20 s into 80 s, "0.5" leaves 20 s.
            l.time_scale = std::max(1.0, std::atof(variable("OMBRIX_TIME_SCALE").c_str()));
        }
        return l;
    }();
    return settings;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // An empty search text would be found at every position and the loop would not end.
    if (from.empty() || from == to) {
        return text;
    }
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        // Steps over the inserted text, so a replacement that contains the searched text is not
        // replaced again.
        at += to.size();
    }
    return text;
}

std::string backslashed(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// The port as the tool is given it in IRDEVICE.
std::string port_as_given(const std::string& path) {
    // With the format "Z:%s", /dev/pts/3 becomes Z:\dev\pts\3. A format without %s is handed over
    // as it stands, whatever the path.
    const std::string& format = launch().port_format;
    return format.empty() ? path : replaced(format, "%s", backslashed(path));
}

// What a tool run through the prefix prints in place of what the Linux build prints.
struct printed_names {
    std::string program, name;     // argv[0] as the tool sees it, the bare tool name
    std::string port_given, port;  // IRDEVICE as given, the port's path
};

// The tools' standard output and error files, each with the names its tool prints.
std::map<std::string, printed_names> tool_outputs;

// The tool's output as the Linux build prints it; unchanged without a prefix.
std::string as_linux_prints(const std::string& text, const printed_names& names) {
    if (launch().prefix.empty()) {
        return text;
    }
    // Line ends come first, then the program's full path shrinks to the bare tool name, then the
    // port goes back to its Linux path.
    std::string out = replaced(text, "\r\n", "\n");
    out = replaced(out, names.program, names.name);
    return replaced(out, names.port_given, names.port);
}

// A path that is not registered, such as the sim's log, comes back unchanged, so one wait function
// serves both kinds of file.
std::string output_text(const std::string& path) {
    std::string text = read_text(path);
    auto found = tool_outputs.find(path);
    return found == tool_outputs.end() ? text : as_linux_prints(text, found->second);
}

// The pointers lead into the given strings, which must outlive the result and stay unchanged. The
// closing null is the end mark that argv and envp need.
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
            int stdin_fd, const std::string& out_path, const std::string& err_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) {
        // The copy made by dup2 has no close-on-exec flag, so the key pipe's read end survives as
        // descriptor 0 while the original closes at exec.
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
    // posix_spawnp returns the error number instead of setting errno.
    int error = posix_spawnp(&pid, path.c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        ADD_FAILURE() << "cannot start " << path << ": " << std::strerror(error);
        return -1;
    }
    return pid;
}

}  // namespace

// Gives the raw wait status, to be read with WIFEXITED and the like, or -1 if the process was
// killed at the deadline or could not be waited for. The process is polled before the clock is
// checked, so one that has already ended yields its status even after the deadline.
int wait_until(pid_t pid, double deadline) {
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return status;
        }
        if (done < 0 && errno != EINTR) {
            return -1;
        }
        if (now_s() >= deadline) {
            kill(pid, SIGKILL);
            // This wait blocks, but only briefly after SIGKILL, and it reaps the child so that no
            // zombie stays behind.
            waitpid(pid, &status, 0);
            return -1;
        }
        pause_ms(5);
    }
}

namespace {

void kill_and_reap(pid_t pid) {
    // The guard matters: kill with -1 would signal every process the user may signal. Owners set
    // pid to -1 once the process is reaped, which also keeps a reused pid from being hit.
    if (pid > 0) {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

// With stem "sim" the first call gives <dir>/sim-1. Callers add their own endings to this stem.
std::string next_name(const scratch& dir, const std::string& stem) {
    return dir.file(stem + "-" + std::to_string(++spawn_count));
}

}  // namespace

scratch::scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ombrix-e2e-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        // A marker for "no directory was made": the test is already failed but runs on, and the
        // destructor knows there is nothing to remove.
        path = "/nonexistent";
        return;
    }
    path = buffer.data();
}

scratch::~scratch() {
    if (path != "/nonexistent") {
        // The error_code form does not report a failed removal by throwing, which from a
        // destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

std::string scratch::file(const std::string& name) const {
    return path + "/" + name;
}

// Uses the directory fixed at build time, not the OMBRIX_BIN_DIR variable, so the sim comes from
// this build even when the tools come from elsewhere.
std::string program_path(const std::string& name) {
    return std::string(OMBRIX_BIN_DIR) + "/" + name;
}

// A missing file reads as empty. The polling loops rely on this, since a child may not have
// created its output yet; use file_exists to tell the two apart.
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

// True for a directory as well, since only the success of stat counts.
bool file_exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Waits for at least size bytes, so a file that has grown past it also counts.
bool wait_for_size(const std::string& path, size_t size, double limit_s) {
    double deadline = now_s() + limit_s;
    for (;;) {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= size) {
            return true;
        }
        if (now_s() >= deadline) {
            return false;
        }
        pause_ms(5);
    }
}

// The same seed gives the same bytes in every run, and a shorter size gives the start of a longer
// one.
bytes plain_data(size_t size, unsigned seed) {
    bytes out(size);
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        uint8_t b = static_cast<uint8_t>((x >> 16) % 255 + 1);  // 1 to 255
        // 0x96 ends the frame preamble and 0x1A serves as an end mark, so neither appears in plain
        // data.
        if (b == 0x1A || b == 0x96) {
            b = 0x41;
        }
        out[i] = b;
    }
    if (size >= 2 && (out[1] == 'i' || out[1] == 'I')) {
        out[1] = 'x';
    }
    return out;
}

sim_process::~sim_process() {
    kill_and_reap(pid);
}

// Returns true only once the sim has printed its terminals, so sim.ptys can be used at once. The
// file paths are set before the spawn and stay readable after a failure.
bool start_sim(const scratch& dir, const sim_setup& setup, sim_process& sim) {
    std::string stem = next_name(dir, "sim");
    sim.log_path = stem + ".log";
    sim.rx_path = stem + ".rx";
    sim.tx_path = stem + ".tx";
    sim.out_path = stem + ".out";
    sim.err_path = stem + ".err";
    std::ostringstream timeout;
    timeout << setup.timeout_s;
    std::vector<std::string> argv = {"handheld-sim", "--timeout",  timeout.str(),
                                     "--log",        sim.log_path, "--rx-dump",
                                     sim.rx_path,    "--tx-dump",  sim.tx_path};
    // Options go before the role, and the file, if there is one, comes last.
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
    // A relay has two ends and prints one PTY line for each.
    size_t wanted = setup.role == "relay" ? 2 : 1;
    double deadline = now_s() + 5;
    while (now_s() < deadline) {
        std::string out = read_text(sim.out_path);
        std::vector<std::string> ptys;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            // getline sets eof when the last line has no newline yet. Such a line may be half
            // written, for example "PTY /dev/p", and is left for the next round.
            if (!lines.eof() && line.rfind("PTY ", 0) == 0) {
                ptys.push_back(line.substr(4));
            }
        }
        if (ptys.size() >= wanted) {
            sim.ptys = ptys;
            return true;
        }
        int status = 0;
        if (waitpid(sim.pid, &status, WNOHANG) == sim.pid) {
            // The sim has been reaped here, so the destructor must not kill that pid; finish_sim
            // will return the status saved next.
            sim.pid = -1;
            sim.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            ADD_FAILURE() << "handheld-sim ended (status " << sim.status
                          << ") before its PTY line: " << read_text(sim.err_path);
            return false;
        }
        pause_ms(5);
    }
    ADD_FAILURE() << "handheld-sim printed no PTY line";
    return false;
}

// May be called again: after the first call it returns the saved status. A sim ended by a signal
// gives -1, as does one killed at the limit, but only the latter adds a test failure here.
int finish_sim(sim_process& sim, double limit_s) {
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
    sim.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return sim.status;
}

bool wait_for_log(const sim_process& sim, const std::string& text, double limit_s) {
    return wait_for_text(sim.log_path, text, limit_s);
}

// Searches the text in its Linux form, so callers write one expectation for both ways of starting
// the tools. The file is read at least once, even with a limit of 0.
bool wait_for_text(const std::string& path, const std::string& text, double limit_s) {
    double deadline = now_s() + limit_s;
    for (;;) {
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

// Ends a tool that a test left running, for example when an ASSERT returned early.
tool_process::~tool_process() {
    kill_and_reap(pid);
    tool_outputs.erase(out_path);
    tool_outputs.erase(err_path);
    if (key_fd >= 0) {
        close(key_fd);
    }
}

// Only names a path and creates nothing. start_tool sets AUXDEVICE to it, so a value inherited
// from the developer's shell is not used.
std::string missing_aux(const scratch& dir) {
    return dir.file("no-such-aux");
}

bool start_tool(const scratch& dir, const tool_setup& setup, tool_process& tool) {
    std::string stem = next_name(dir, setup.name);
    tool.out_path = stem + ".stdout";
    tool.err_path = stem + ".stderr";
    tool.limit_s = setup.limit_s * launch().time_scale;
    // Without a port the tool gets a path that does not exist, rather than an IRDEVICE inherited
    // from the shell.
    std::string port = setup.port.empty() ? dir.file("no-such-port") : setup.port;
    std::vector<std::string> env =
        environment_with({"IRDEVICE=" + port_as_given(port), "AUXDEVICE=" + missing_aux(dir)});
    const tool_launch& l = launch();
    std::string path =
        (std::filesystem::path(l.bin_dir) / (setup.name + l.suffix)).lexically_normal().string();
    std::vector<std::string> argv = {setup.name};
    if (!l.prefix.empty()) {
        // With the prefix "wine", argv becomes wine, the tool's path, then the arguments, and wine
        // is what gets spawned. The names below read argv.back(), so they must be built before the
        // arguments are added.
        argv = l.prefix;
        argv.push_back(path);
        path = l.prefix[0];
        // Wine hands the program its full path in Wine's form, whatever the command line said.
        printed_names names{"Z:" + backslashed(argv.back()), setup.name, port_as_given(port), port};
        tool_outputs[tool.out_path] = names;
        tool_outputs[tool.err_path] = names;
    }
    argv.insert(argv.end(), setup.args.begin(), setup.args.end());
    int read_end = -1;
    if (setup.key_pipe) {
        int fds[2];
        // Close-on-exec keeps the write end out of the tool and of other children. If one of them
        // held a copy, closing key_fd would not give the tool end of input.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return false;
        }
        read_end = fds[0];
        tool.key_fd = fds[1];
    }
    // Taken before the spawn, so the start-up time counts toward the limit.
    tool.started = now_s();
    tool.pid = spawn(path, argv, env, read_end, tool.out_path, tool.err_path);
    // The child has its own copy by now; this one is closed whether or not the spawn worked.
    if (read_end >= 0) {
        close(read_end);
    }
    return tool.pid > 0;
}

// A failed ASSERT returns from this function only, so the calling test goes on.
void press_key(tool_process& tool, char key) {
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
        // The limit runs from the start of the tool, not from this call; time the test spent in
        // between is already used up.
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
    // Closed only after the tool has ended, so a tool that reads keys does not meet end of input
    // during the wait.
    if (tool.key_fd >= 0) {
        close(tool.key_fd);
        tool.key_fd = -1;
    }
    result.out = output_text(tool.out_path);
    result.err = output_text(tool.err_path);
    if (result.timed_out) {
        ADD_FAILURE() << "tool still running after " << tool.limit_s
                      << " s; killed. Its standard error:\n"
                      << result.err;
    }
    return result;
}

// If the start fails, the failure is already recorded and the result holds its default values.
tool_result run_tool(const scratch& dir, const tool_setup& setup) {
    tool_process tool;
    if (!start_tool(dir, setup, tool)) {
        return {};
    }
    return finish_tool(tool);
}

std::string banner_start(const std::string& tool) {
    static const std::vector<std::pair<std::string, std::string>> titles = {
        {"lightload", "Ombrix Light-Load Ver "},   {"lightsave", "Ombrix Light-Save Ver "},
        {"optionload", "Ombrix Option-Load Ver "}, {"optionsave", "Ombrix Option-Save Ver "},
        {"backup", "Ombrix Backup Ver "},          {"restore", "Ombrix Restore Ver "},
    };
    for (const auto& [name, title] : titles) {
        if (name == tool) {
            return title + "1.01 ";
        }
    }
    ADD_FAILURE() << "no such tool " << tool;
    return "?";
}

// Removes the first line from err only when it is the tool's banner, leaving the rest for an exact
// comparison; on false err is unchanged. The line includes its newline, so the size test demands
// at least one character after "1.01 ".
bool take_banner(const std::string& tool, std::string& err) {
    size_t end = err.find('\n');
    if (end == std::string::npos) {
        return false;
    }
    std::string line = err.substr(0, end + 1);
    std::string start = banner_start(tool);
    if (line.compare(0, start.size(), start) != 0 || line.size() <= start.size() + 1) {
        return false;
    }
    err.erase(0, end + 1);
    return true;
}

// Compared byte for byte with the tool's output, so dots and spaces count. The -s line appears for
// the three sending tools, and -w for lightload alone.
std::string usage_text(const std::string& tool) {
    bool slow = tool == "lightload" || tool == "optionload" || tool == "restore";
    std::string text = "usage: " + tool + " [options] <filename>\n";
    text += "options:\n";
    text += "  -d ......... debug option (print getting/putting chars)\n";
    text += "  -d2 ........ debug option (print chars and tracing)\n";
    if (slow) {
        text += "  -s ......... slow option (wait one echo by one putting)\n";
    }
    text += "  -ne ........ no echoback option (for IBM thinkpad)\n";
    if (tool == "lightload") {
        text += "  -w=N ....... set N sec. to block waiting time (default N=5)\n";
    }
    return text;
}

// The scale is 51 columns wide, so 51 marks reach its end. marks must not be negative, as the cast
// would turn it into a huge length.
std::string progress_text(int marks, bool finished) {
    std::string text = "0%       20%       40%       60%       80%       100%\n";
    text += "+----+----+----+----+----+----+----+----+----+----+\n";
    text += std::string(static_cast<size_t>(marks), '*');
    if (finished) {
        text += "\n";
    }
    return text;
}

std::string area_size_warning(size_t size) {
    // 393216 is 768 blocks of 512 bytes, 512 being the largest payload split_frames accepts. A
    // file of exactly this size gives an empty string, meaning no warning.
    constexpr size_t area = 393216;
    std::string held = "restore: the file holds " + std::to_string(size) + " bytes, ";
    if (size < area) {
        return held + "not a whole data area of 393216; the handheld's area will be filled " +
               "with them and empty blocks after them\n";
    }
    return size == area ? "" : held + "more than a data area; only its first 393216 will be sent\n";
}

std::string short_backup_message(unsigned blocks, size_t size) {
    return "backup: the handheld ended the backup after " + std::to_string(blocks) +
           " blocks; the file holds " + std::to_string(size) + " bytes\n";
}

// Eight bytes with no checksum: the six-byte preamble, 0x82 for a command, and the code.
bytes command_frame(uint8_t code) {
    return {0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0x82, code};
}

// Words are stored low byte first, and the frame is 17 bytes plus the payload. Payload FF 02 in
// block 1 gives block 01 00, length 02 00 and sum 01 01, 19 bytes in all. The length is not
// checked here, so a test can build a frame that split_frames refuses.
bytes data_frame(uint16_t block, const bytes& data) {
    bytes out = {0x00, 0x00, 0x00, 0x00, 0x00, 0x96, 0x81, 0x10};
    out.push_back(static_cast<uint8_t>(block & 0xFF));
    out.push_back(static_cast<uint8_t>(block >> 8));
    out.insert(out.end(), {0x01, 0x40, 0xFE});
    out.push_back(static_cast<uint8_t>(data.size() & 0xFF));
    out.push_back(static_cast<uint8_t>(data.size() >> 8));
    uint16_t sum = 0;
    for (uint8_t b : data) {
        // The sum covers the payload alone and is kept modulo 65536: 512 bytes of 0xFF add up to
        // 130560, stored as 65024.
        sum = static_cast<uint16_t>(sum + b);
    }
    out.insert(out.end(), data.begin(), data.end());
    out.push_back(static_cast<uint8_t>(sum & 0xFF));
    out.push_back(static_cast<uint8_t>(sum >> 8));
    return out;
}

// Turns a short script into bytes: "E 1C" gives an ENQ frame, whatever data_for returns for '1',
// then a CAN frame. Spaces only ease reading. E, S, A, N and C are taken and cannot name data;
// data_for must be callable if other characters occur.
bytes planned_wire(const std::string& plan, const std::function<bytes(char)>& data_for) {
    bytes wire;
    for (char step : plan) {
        switch (step) {
            case 'E':
                append(wire, command_frame(ENQ));
                break;
            case 'S':
                append(wire, command_frame(SYN));
                break;
            case 'A':
                append(wire, command_frame(ACK));
                break;
            case 'N':
                append(wire, command_frame(NAK));
                break;
            case 'C':
                append(wire, command_frame(CAN));
                break;
            case ' ':
                break;
            default:
                append(wire, data_for(step));
        }
    }
    return wire;
}

// The two must be different objects, since a vector cannot insert a range of its own elements.
void append(bytes& to, const bytes& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Adds to frames without clearing it. On false, frames holds what came before the broken frame and
// bad_at is where that frame starts. An empty stream is whole and has no frames.
bool split_frames(const bytes& s, std::vector<wire_frame>& frames, size_t& bad_at) {
    static const uint8_t preamble[6] = {0, 0, 0, 0, 0, 0x96};
    static const uint8_t fixed[4] = {0x10, 0x01, 0x40, 0xFE};
    size_t i = 0;
    auto word = [&](size_t at) { return static_cast<uint16_t>(s[at] | (s[at + 1] << 8)); };
    while (i < s.size()) {
        bad_at = i;
        // Eight bytes is the shortest frame, so this check also covers the reads of the type and
        // code bytes below.
        if (s.size() - i < 8 || std::memcmp(&s[i], preamble, 6) != 0) {
            return false;
        }
        wire_frame f;
        if (s[i + 6] == 0x82) {
            f.code = s[i + 7];
            frames.push_back(f);
            i += 8;
            continue;
        }
        // 17 bytes is a data frame with no payload. The length test stands before the reads
        // further in, and the fixed bytes are compared in two parts because the block number lies
        // between them.
        if (s[i + 6] != 0x81 || s.size() - i < 17 || s[i + 7] != fixed[0] ||
            std::memcmp(&s[i + 10], fixed + 1, 3) != 0) {
            return false;
        }
        f.data = true;
        f.block = word(i + 8);
        size_t n = word(i + 13);
        // The announced length is checked against the bytes left, sum included, before the payload
        // is copied or the sum read.
        if (n > 512 || s.size() - i < 17 + n) {
            return false;
        }
        f.payload.assign(s.begin() + static_cast<long>(i + 15),
                         s.begin() + static_cast<long>(i + 15 + n));
        uint16_t sum = 0;
        for (uint8_t b : f.payload) {
            sum = static_cast<uint16_t>(sum + b);
        }
        if (word(i + 15 + n) != sum) {
            return false;
        }
        frames.push_back(f);
        i += 17 + n;
    }
    bad_at = s.size();
    return true;
}

// Gives one word per frame, each followed by a space, for easy comparison in tests. Block numbers
// are in hex and sizes in decimal: block 26 with 128 bytes is "D1A:128 ".
std::string frames_text(const std::vector<wire_frame>& frames) {
    std::string out;
    char piece[32];
    for (const wire_frame& f : frames) {
        if (f.data) {
            std::snprintf(piece, sizeof piece, "D%X:%zu ", f.block, f.payload.size());
        } else if (f.code == ENQ) {
            std::snprintf(piece, sizeof piece, "ENQ ");
        } else if (f.code == ACK) {
            std::snprintf(piece, sizeof piece, "ACK ");
        } else if (f.code == NAK) {
            std::snprintf(piece, sizeof piece, "NAK ");
        } else if (f.code == SYN) {
            std::snprintf(piece, sizeof piece, "SYN ");
        } else if (f.code == CAN) {
            std::snprintf(piece, sizeof piece, "CAN ");
        } else {
            std::snprintf(piece, sizeof piece, "C%02X ", f.code);
        }
        out += piece;
    }
    return out;
}

// An ENQ frame and a 128-byte block 1 followed by noise give "ENQ D1:128 <broken at byte 153>", as
// 8 + 145 bytes were good. Broken streams thus become a readable difference in a comparison.
std::string wire_text(const bytes& stream) {
    std::vector<wire_frame> frames;
    size_t bad_at = 0;
    bool whole = split_frames(stream, frames, bad_at);
    std::string text = frames_text(frames);
    if (!whole) {
        text += "<broken at byte " + std::to_string(bad_at) + ">";
    }
    return text;
}

}  // namespace e2e
