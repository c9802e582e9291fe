/*
 * Drives one tool through a scripted conversation over a relay with two pty ends. A test calls
 * start once, then play, which writes the handheld's bytes to the port and checks the tool's bytes
 * against the relay's dump. Both share the running record of expected bytes, so a later play
 * continues where the last one ended.
 */
#include "played_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

namespace e2e {

played_run::~played_run() {
    if (port >= 0) {
        close(port);
    }
}

bool played_run::start(const std::string& name, const std::vector<std::string>& args, bool sending,
                       const bytes& source, const std::vector<std::string>& relay_options,
                       double relay_s, double limit_s) {
    if (!start_sim(dir, {"relay", "", relay_options, relay_s}, relay)) {
        return false;
    }
    port = open(relay.ptys[1].c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (port < 0 || tcgetattr(port, &settings) != 0) {
        ADD_FAILURE() << "cannot open " << relay.ptys[1];
        return false;
    }
    // Without raw mode the terminal layer could echo, translate or act on control bytes in the
    // binary frames.
    cfmakeraw(&settings);
    tcsetattr(port, TCSANOW, &settings);
    if (!wait_for_log(relay, "line b: ready")) {
        ADD_FAILURE() << sim_log(relay);
        return false;
    }
    file = dir.file(sending ? "source" : "received");
    if (sending) {
        write_bytes(file, source);
    }
    std::vector<std::string> tool_args = args;
    tool_args.push_back(file);
    if (!start_tool(dir, {name, tool_args, relay.ptys[0], true, limit_s}, tool)) {
        return false;
    }
    if (!wait_for_log(relay, "line a: ready")) {
        ADD_FAILURE() << sim_log(relay);
        return false;
    }
    return true;
}

bytes played_run::rx() const {
    return sim_rx(relay);
}

bool played_run::play(const std::vector<step>& steps) {
    for (const step& s : steps) {
        if (!s.from_tool) {
            size_t done = 0;
            // A write may take only part of the frame, so the loop resumes at the first unsent
            // byte.
            while (done < s.wire.size()) {
                ssize_t n = write(port, s.wire.data() + done, s.wire.size() - done);
                if (n <= 0) {
                    ADD_FAILURE() << "cannot write to " << relay.ptys[1];
                    return false;
                }
                done += static_cast<size_t>(n);
            }
            continue;
        }
        // The dump holds everything since the start, so expectations accumulate: steps of 1 and
        // then 3 bytes wait for sizes 1 and 4, and each comparison covers the whole conversation
        // so far.
        append(said, s.wire);
        wait_for_size(relay.rx_path, said.size());
        bytes got = head(rx(), said.size());
        if (got != said) {
            ADD_FAILURE() << "the tool said " << wire_text(got) << "\nnot " << wire_text(said);
            return false;
        }
    }
    return true;
}

}  // namespace e2e
