/*
 * Builds the expected output as plain strings, so that a test can join the pieces with + in the
 * order a tool writes them and compare the result byte for byte. A message that does not apply
 * comes back as an empty string, which lets callers append it without asking first. Two functions
 * read real output instead, because part of their line varies: the banner is checked by its start
 * and cut off before the comparison, and a lost line is matched around its reason. No call changes
 * state that another relies on, so the order of calls is free.
 */
#include "texts.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace e2e {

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
    // An unknown name fails the running test but does not end it, so a string still has to be
    // returned.
    ADD_FAILURE() << "no such tool " << tool;
    return "?";
}

bool take_banner(const std::string& tool, std::string& err) {
    size_t end = err.find('\n');
    if (end == std::string::npos) {
        return false;
    }
    std::string line = err.substr(0, end + 1);
    std::string start = banner_start(tool);
    // The line still holds its newline, so this asks for at least one character between the fixed
    // start and the line's end. On false, err is left as it came.
    if (line.compare(0, start.size(), start) != 0 || line.size() <= start.size() + 1) {
        return false;
    }
    err.erase(0, end + 1);
    return true;
}

std::string usage_text(const std::string& tool) {
    // The tools that send a file to the handheld; only their usage has -s.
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
    if (tool == "backup") {
        text += "  --compare .. compare the handheld's area with the file; nothing is written\n";
    }
    if (tool == "restore") {
        text +=
            "  --allow-short  restore a file of less than a data area (a NAME.part too)\n"
            "               without asking\n";
        text += "  --verify ... then back the handheld up and compare its area with the file\n";
    }
    return text;
}

std::string help_text(const std::string& tool, const std::string& aux) {
    return usage_text(tool) + "  -h, --help . this text; --version: the version\n" +
           "IRDEVICE names the port, a serial device (default: IR, a name in this folder);\n" +
           "where none opens there, the tool waits on AUXDEVICE (here: " + aux + ").\n" +
           "Your serial ports: ports; whether one echoes: ports DEVICE.\n" +
           "-ne is for a cable or adapter that does not echo what the PC sends.\n";
}

std::string unknown_option_line(const std::string& tool, const std::string& argument) {
    return tool + ": " + argument + " is not an option; for a file of that name write ./" +
           argument + "\n";
}

std::string progress_text(int marks, bool finished) {
    std::string text = "0%       20%       40%       60%       80%       100%\n";
    text += "+----+----+----+----+----+----+----+----+----+----+\n";
    // The marks must not be negative: the cast would turn -1 into a huge length. Unfinished text
    // stays on an open line, so a caller expecting a message next adds the newline itself or uses
    // then_line.
    text += std::string(static_cast<size_t>(marks), '*');
    if (finished) {
        text += "\n";
    }
    return text;
}

std::string sent_again_note(const std::string& tool, int count, const std::string& file) {
    if (count == 0) {
        return "";
    }
    // The file name is used for restore alone; any other tool gets the optionsave advice.
    std::string advice = tool == "restore"
                             ? "to be sure, run backup --compare " + file +
                                   " and start a backup on the handheld, or restore with --verify"
                             : "to be sure, save it back with optionsave and compare";
    return tool + ": the line damaged " + std::to_string(count) +
           (count == 1 ? " frame" : " frames") +
           " on the way (sent again); a checksum cannot catch every damage: " + advice + "\n";
}

std::string area_size_warning(size_t size) {
    // The message texts spell this number out again, so a change here has to be made in them too.
    // Sizes 0 to 393215 get the first message, 393216 gets none, 393217 and up the last.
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

std::string kept_line(const std::string& tool, const std::string& target, size_t kept) {
    if (kept == 0) {
        return "";
    }
    return tool + ": the " + std::to_string(kept) + (kept == 1 ? " byte" : " bytes") +
           " received " + (kept == 1 ? "is" : "are") + " kept in " + target + ".part\n";
}

std::string block_lines(unsigned last) {
    std::string text;
    char line[32];
    // Counts in steps of two: a last of 4 gives 0000, 0002 and 0004, and 0x600 gives 769 lines. An
    // odd last ends at the even number below it.
    for (unsigned n = 0; n <= last; n += 2) {
        std::snprintf(line, sizeof line, "block no %04X\n", n);
        text += line;
    }
    return text;
}

::testing::AssertionResult lost_the_line(const std::string& err, const std::string& before,
                                         const std::string& tool, const std::string& port) {
    std::string start = before + tool + ": lost the line on " + port + " (";
    // The size is tested before the last two characters are taken: start, one character of reason
    // and ")\n" make the + 3.
    if (err.compare(0, start.size(), start) != 0 || err.size() < start.size() + 3 ||
        err.substr(err.size() - 2) != ")\n") {
        return ::testing::AssertionFailure() << "not \"" << start << "<reason>)\\n\": " << err;
    }
    std::string reason = err.substr(start.size(), err.size() - start.size() - 2);
    // A second message after the first could also end in ")\n" and pass the test above; its text
    // would then be part of the reason, with the first message's ")" and newline in it.
    if (reason.find_first_of("()\n") != std::string::npos) {
        return ::testing::AssertionFailure() << "more than one message: " << err;
    }
    return ::testing::AssertionSuccess();
}

std::string then_line(const std::string& before, const std::string& line) {
    // The test for empty comes first because back() must not be called on an empty string.
    return before + (before.empty() || before.back() == '\n' ? "" : "\n") + line;
}

std::string stop_line(const std::string& tool, const std::string& signal) {
    return tool + ": " + (signal.empty() ? std::string("a key press") : signal) +
           " ended the transfer\n";
}

std::string echo_note(int count) {
    // A count of 0 still gives a line, "0 echoes", unlike sent_again_note.
    return "lightload: " + std::to_string(count) + (count == 1 ? " echo" : " echoes") +
           " came back changed or not at all: the line may have damaged frames, and the "
           "handheld may not have the whole file; send it again to be sure\n";
}

std::string abort_line(const std::string& tool) {
    return tool + ": the handheld stopped the transfer\n";
}

std::string no_echo_told(const std::string& tool, const std::string& port) {
    // The tests on waits send SIGTERM once "needs -ne" and the newline show up, so a new ending
    // here needs the same change there.
    return tool + ": no echo from " + port + " yet; a cable without echo needs -ne\n";
}

}  // namespace e2e
