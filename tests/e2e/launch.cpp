/*
 * Reads the launch settings from the environment once and turns what a prefixed tool prints back
 * into the Linux build's text. The settings decide how a port path is spelled for the tool and
 * whether output is rewritten at all. Names remembered under an output file's path are looked up
 * when that file is read, so they must be stored before the read and under the same path string.
 */
#include "launch.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "processes.h"

namespace e2e {

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // An empty from matches at every position, so the loop would never end.
    if (from.empty() || from == to) {
        return text;
    }
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        // Steps past the inserted text, so a to that contains from is not replaced again.
        at += to.size();
    }
    return text;
}

// The tools' standard output and error files, each with the names its tool prints.
std::map<std::string, printed_names> tool_outputs;

// The tool's output as the Linux build prints it; unchanged without a prefix.
std::string as_linux_prints(const std::string& text, const printed_names& names) {
    if (launch().prefix.empty()) {
        return text;
    }
    std::string out = replaced(text, "\r\n", "\n");
    out = replaced(out, names.program, names.name);
    return replaced(out, names.port_given, names.port);
}

}  // namespace

const tool_launch& launch() {
    // Built on the first call; later changes to the environment have no effect.
    static const tool_launch settings = [] {
        tool_launch l;
        std::istringstream words(variable("OMBRIX_TOOL_PREFIX"));
        std::string word;
        while (words >> word) {
            l.prefix.push_back(word);
        }
        if (!variable("OMBRIX_BIN_DIR").empty()) {
            l.bin_dir = std::filesystem::absolute(variable("OMBRIX_BIN_DIR")).string();
        }
        l.suffix = variable("OMBRIX_EXE_SUFFIX");
        l.port_format = variable("OMBRIX_PORT_NAME");
        if (!variable("OMBRIX_TIME_SCALE").empty()) {
            // Text that is no number reads as 0 and becomes 1; "0.5" also gives 1, "3" gives 3.
            l.time_scale = std::max(1.0, std::atof(variable("OMBRIX_TIME_SCALE").c_str()));
        }
        return l;
    }();
    return settings;
}

std::string backslashed(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::string port_as_given(const std::string& path) {
    const std::string& format = launch().port_format;
    // With the format "X%s", /dev/pts/3 becomes X\dev\pts\3.
    return format.empty() ? path : replaced(format, "%s", backslashed(path));
}

void remember_printed_names(const std::string& path, const printed_names& names) {
    tool_outputs[path] = names;
}

void forget_printed_names(const std::string& path) {
    tool_outputs.erase(path);
}

std::string output_text(const std::string& path) {
    std::string text = read_text(path);
    auto found = tool_outputs.find(path);
    // A path with no remembered names gives its text unchanged, even under a prefix.
    return found == tool_outputs.end() ? text : as_linux_prints(text, found->second);
}

bool launched_as_itself() {
    return launch().prefix.empty();
}

}  // namespace e2e
