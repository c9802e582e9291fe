#pragma once
// How the tools are run: as themselves, or through another program as the Windows build runs
// under Wine, from the OMBRIX_* variables that processes.h describes; and their output given back
// as the Linux build prints it.

#include <string>
#include <vector>

namespace e2e {

// How the tools are started, from the OMBRIX_* variables (see processes.h).
struct tool_launch {
    std::vector<std::string> prefix;  // empty: the tool itself
    std::string bin_dir = OMBRIX_BIN_DIR;
    std::string suffix;
    std::string port_format;  // empty: the port's path as it is
    double time_scale = 1;
};

const tool_launch& launch();
// The tools run as themselves, not through Wine: POSIX links, devices, signals and terminals.
bool launched_as_itself();

// path with its slashes turned into backslashes.
std::string backslashed(std::string path);
// The port as the tool is given it in IRDEVICE.
std::string port_as_given(const std::string& path);

// What a tool run through the prefix prints in place of what the Linux build prints.
struct printed_names {
    std::string program, name;     // argv[0] as the tool sees it, the bare tool name
    std::string port_given, port;  // IRDEVICE as given, the port's path
};

// Remembers the names that the tool writing into path prints; forgets them.
void remember_printed_names(const std::string& path, const printed_names& names);
void forget_printed_names(const std::string& path);
// The text of a tool's standard output or error file as the Linux build prints it; unchanged
// without a prefix.
std::string output_text(const std::string& path);

}  // namespace e2e
