// The handheld's side of each tool's exchange, played over the simulated line.
//
// A role is a checking peer: it follows the exchange as the handheld would and reports how the
// tool on the other side behaved. It logs every frame it receives ("rx ...") or sends
// ("tx ..."), and a run ends with a run_end: exit status 0 when the exchange completed as a
// correct peer would expect, 1 when the tool broke the protocol or its data failed a check, 3 on
// the time-out, 4 when the tool closed the line first. Where the protocol lets the exchange go
// on after a fault of the tool (a checksum the sim answers NAK), it goes on, and the run still
// ends with status 1. Faults named on the command line are injected on purpose (faults.h); the
// frame-level steps that the roles share are in peer.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "faults.h"
#include "line.h"

struct peer;

// One row of the table of roles.
struct role {
    const char* name;
    unsigned bit;       // its bit in the sets of roles that a fault applies to
    bool takes_file;    // a FILE argument follows the role's name
    bool sends;         // it sends FILE; a receiving role with a FILE writes it
    size_t most_input;  // a sending role's largest FILE
    bool cuts_input;    // a larger FILE is cut to most_input rather than refused
    void (*run)(peer& p, const std::vector<uint8_t>& input);  // nullptr: main relays itself
};

// The role of that name, or nullptr.
const role* role_find(const std::string& name);

struct role_job {
    const role* r;
    std::string file;
    std::vector<uint8_t> input;  // the file's bytes, for the sending roles
    std::vector<fault> faults;   // each run starts with a fresh copy
};

// Runs the role once over the line: waits for the tool to configure the line, plays the
// exchange, and returns how it ended (exit status and "result:" text). Never throws.
run_end role_run(line& ln, const role_job& job);
