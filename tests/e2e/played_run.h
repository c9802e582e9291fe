#pragma once
// The test as the handheld: the sim's relay joins the tool's port (side A, echoed as the
// handheld echoes) to the test's own end (side B) and dumps every byte the tool sends, so that
// each step of a conversation can wait for the tool's exact answer. For the states that no fault
// of the sim reaches: an abort byte or silence at any wait, a frame cut short, a verdict too long.

#include <string>
#include <vector>

#include "processes.h"
#include "wire.h"

namespace e2e {

// One step of a conversation: bytes the handheld sends, or bytes the tool must send next.
struct step {
    bool from_tool;
    bytes wire;
};

inline step tool_says(const bytes& wire) {
    return {true, wire};
}

inline step handheld_says(const bytes& wire) {
    return {false, wire};
}

struct played_run {
    scratch dir;
    sim_process relay;
    tool_process tool;
    int port = -1;  // side B: the handheld's end
    bytes said;     // what the tool has said so far
    std::string file;

    played_run() = default;
    played_run(const played_run&) = delete;
    played_run& operator=(const played_run&) = delete;
    ~played_run();

    // Starts the relay, takes side B in raw mode, then starts the tool on side A with source
    // as its file (a sending tool) or a new file to write. The relay gives up after relay_s
    // seconds in which the tool sends nothing; the tool is killed after limit_s.
    bool start(const std::string& name, const std::vector<std::string>& args, bool sending,
               const bytes& source, const std::vector<std::string>& relay_options = {},
               double relay_s = 30, double limit_s = 60);

    bytes rx() const;  // every byte the tool has sent

    // Plays the steps in order; false (the test failed) when the tool does not answer as
    // expected within seconds.
    bool play(const std::vector<step>& steps);
};

}  // namespace e2e
