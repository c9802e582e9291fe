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

#include <cstdint>
#include <string>
#include <vector>

#include "faults.h"
#include "line.h"

struct role_job {
    std::string role;
    std::string file;
    std::vector<uint8_t> input;  // the file's bytes, for the sending roles
    std::vector<fault> faults;   // each run starts with a fresh copy
};

// True for the names of the roles.
bool role_known(const std::string& role);

// True for the roles that take a FILE argument (all but silent and relay).
bool role_takes_file(const std::string& role);

// Reads the FILE of a sending role, or checks that a receiving role can create it. False with a
// message in error otherwise.
bool role_prepare(role_job& job, std::string& error);

// Runs the role once over the line: waits for the tool to configure the line, plays the
// exchange, and returns how it ended (exit status and "result:" text). Never throws.
run_end role_run(line& ln, const role_job& job);

// The usage text's list of roles.
const char* roles_help();
