#pragma once
// Processes of the end-to-end tests: the real tools against the simulated handheld over
// pseudo-terminals.
//
// Every test gets its own scratch directory (mkdtemp, removed at the end), so tests run in
// parallel without sharing a path. The sim is started with a role, its options and faults, and
// always a --timeout; its "PTY <path>" line(s) name the port. A tool runs with IRDEVICE set to
// that port and AUXDEVICE set to a path that does not exist, so no real serial port is ever
// touched. Its standard input is /dev/null, or a pipe the test can write a "key" into; its
// standard output and standard error go to files. Every process has a hard time limit: on expiry
// it is killed and the test fails, so no test hangs. Processes still running when their handle
// goes out of scope are killed.
//
// The tools can also run through another program, as the Windows build runs under Wine (all
// unset: this build's tools, run as themselves):
//   OMBRIX_TOOL_PREFIX  the command that runs a tool, words split at blanks ("wine"): the tool
//                       runs as PREFIX <bin>/<name><suffix> ARGUMENTS
//   OMBRIX_BIN_DIR      where the tools are (the sim always comes from the Linux build)
//   OMBRIX_EXE_SUFFIX   the tools' file name suffix (".exe")
//   OMBRIX_PORT_NAME    how IRDEVICE names a port: "%s" in it stands for the port's path with
//                       its slashes turned into backslashes ("Z:%s")
//   OMBRIX_TIME_SCALE   multiplies every tool's time limit, for a slow way of running them
//                       (Wine on a busy host moves the whole data area three times slower)
// With a prefix, the tools' standard output and error (finish_tool, wait_for_text) are given
// back as the Linux build prints them, in three ways only: CR LF becomes LF; the program as
// Wine names it (Z:\...\lightsave.exe, its full path whatever the command line said) becomes
// the bare tool name; the port as the tool was given it becomes the port's path.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "wire.h"

namespace e2e {

// A directory of the test's own, removed with everything in it when the value goes.
struct scratch {
    std::string path;
    scratch();
    ~scratch();
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    // The path of a file named name inside the directory.
    std::string file(const std::string& name) const;
};

// The path of one of the programs of the Linux build (a tool or handheld-sim).
std::string program_path(const std::string& name);
// A copy of the built program name in dir, which dir is opened up to other users for: the build
// folder may lie where another user cannot reach it (a clone under a private folder). Its path,
// or "" when it cannot be made.
std::string program_copy(const std::string& name, const scratch& dir);

// Whole-file helpers; reading a missing file gives an empty result.
bytes read_bytes(const std::string& path);
std::string read_text(const std::string& path);
void write_bytes(const std::string& path, const bytes& data);
bool file_exists(const std::string& path);
// True once the file contains text (a tool's standard output or error as the Linux build
// prints it); false after limit_s.
bool wait_for_text(const std::string& path, const std::string& text, double limit_s = 10);
// True once the file holds at least size bytes; false after limit_s.
bool wait_for_size(const std::string& path, size_t size, double limit_s = 10);

// A receiving tool writes a new file beside its target, target.part.XXXXXX, and renames it
// over the target after a good run, or to target.part after a failed one.
std::string part_path(const std::string& target);
// The files target.part.XXXXXX there are now.
std::vector<std::string> writing_paths(const std::string& target);
// The one file a running tool writes for target, once it is there; empty after limit_s.
std::string writing_path(const std::string& target, double limit_s = 10);

// Waits ms milliseconds.
void pause_ms(int ms);
// Seconds of a monotonic clock.
double now_s();
// Waits for pid until the deadline (now_s() time); its raw wait status, or -1 when it was still
// running (then it has been killed and reaped).
int wait_until(pid_t pid, double deadline);
// The environment of a tool: this process's, with the given "NAME=value" entries in place.
std::vector<std::string> environment_with(const std::vector<std::string>& entries);

// The simulated handheld.
struct sim_setup {
    std::string role;                  // light-send, option-receive, relay, silent, ...
    std::string file;                  // the role's FILE, or empty
    std::vector<std::string> options;  // further options, --fault ones included
    double timeout_s;                  // --timeout
    sim_setup(std::string role_, std::string file_ = "", std::vector<std::string> options_ = {},
              double timeout = 5)
        : role(std::move(role_)),
          file(std::move(file_)),
          options(std::move(options_)),
          timeout_s(timeout) {}
};

struct sim_process {
    pid_t pid = -1;
    std::vector<std::string> ptys;  // slave paths, in the order printed (relay: A then B)
    std::string log_path, rx_path, tx_path, out_path, err_path;
    int status = -1;  // exit status once finished
    sim_process() = default;
    ~sim_process();
    sim_process(const sim_process&) = delete;
    sim_process& operator=(const sim_process&) = delete;
};

// Starts the sim and waits (at most a few seconds) for its PTY line(s). Fails the test and
// returns false when they do not come.
bool start_sim(const scratch& dir, const sim_setup& setup, sim_process& sim);
// Waits for the sim to end: its exit status; on expiry kills it, fails the test, returns -1.
int finish_sim(sim_process& sim, double limit_s = 15);
// True once the sim's log holds a line containing text; false (no failure) after limit_s.
bool wait_for_log(const sim_process& sim, const std::string& text, double limit_s = 10);
std::string sim_log(const sim_process& sim);
bytes sim_rx(const sim_process& sim);  // every byte the tool sent (before echo)
bytes sim_tx(const sim_process& sim);  // every byte the handheld sent

// The AUXDEVICE that every tool of the directory is given: a path that does not exist.
std::string missing_aux(const scratch& dir);

// A tool.
struct tool_setup {
    std::string name;               // lightload, lightsave, ...: also its argv[0]
    std::vector<std::string> args;  // the arguments after the program's name
    std::string port;               // IRDEVICE's path; empty: a path that does not exist
    bool key_pipe;                  // standard input a pipe for press_key, else /dev/null
    double limit_s;                 // hard time limit of the run
    // Further "NAME=value" entries of its environment (AUXDEVICE's among them replaces the
    // missing one), and the words of a program that runs it ("setpriv --reuid=..."; it then
    // gets the tool's full path as its name). Both empty unless a test sets them.
    std::vector<std::string> env = {};
    std::vector<std::string> runner = {};
    std::string program;  // a copy of the program to run in its place; empty: the built one
    std::string cwd;      // its working directory; empty: the test's
    tool_setup(std::string name_, std::vector<std::string> args_, std::string port_ = "",
               bool key_pipe_ = false, double limit = 20)
        : name(std::move(name_)),
          args(std::move(args_)),
          port(std::move(port_)),
          key_pipe(key_pipe_),
          limit_s(limit) {}
};

struct tool_process {
    pid_t pid = -1;
    int key_fd = -1;  // write end of the standard input pipe
    std::string out_path, err_path;
    double limit_s = 20;
    double started = 0;
    tool_process() = default;
    ~tool_process();
    tool_process(const tool_process&) = delete;
    tool_process& operator=(const tool_process&) = delete;
};

struct tool_result {
    int status = -1;         // exit status; -1 when it did not exit normally
    int signal = 0;          // the signal that ended it, if one did
    bool timed_out = false;  // killed at its time limit (the test has failed)
    std::string out, err;    // standard output and standard error, as the Linux build prints them
};

// Starts a tool. Fails the test and returns false when it cannot be started.
bool start_tool(const scratch& dir, const tool_setup& setup, tool_process& tool);
// Writes one byte into the tool's standard input pipe: a key press.
void press_key(tool_process& tool, char key = 'q');
// Sends a signal to the tool.
void send_signal(tool_process& tool, int signal);
// Waits for the tool to end within its time limit (killed and the test failed on expiry).
tool_result finish_tool(tool_process& tool);
// start_tool and finish_tool in one.
tool_result run_tool(const scratch& dir, const tool_setup& setup);

// A sending tool run to its end against the sim's receiving role.
struct sending_run {
    tool_result tool;
    int sim_status = -1;
    bytes rx, received;  // all that the tool sent; the sim's file
    std::string log;     // the sim's
};
// Writes source to a file of a scratch directory, starts the sim in role with options, and runs
// tool with tool_args and the file until both have ended.
sending_run run_sender(const std::string& tool, const std::string& role, const bytes& source,
                       const std::vector<std::string>& tool_args,
                       const std::vector<std::string>& sim_options = {});

// True while the tool has not ended; it is not reaped, so finish_tool still sees its status.
bool still_running(const tool_process& tool);
// "--fault F" for each fault, as sim_setup's options.
std::vector<std::string> fault_options(const std::vector<std::string>& faults);
// A key press (signal 0) or a signal.
void stop_tool(tool_process& tool, int signal);

}  // namespace e2e
