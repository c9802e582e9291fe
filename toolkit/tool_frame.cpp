#include "toolkit/tool_frame.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "platform/dos.h"
#include "toolkit/link.h"
#include "toolkit/progress.h"

namespace {

void print_usage(const tool_description& tool) {
    std::fprintf(stderr, "usage: %s [options] <filename>\n", program_name);
    print_options();
    if (tool.own_help != nullptr) {
        std::fputs(tool.own_help, stderr);
    }
}

// What -h and --help add to the usage text: how to ask for it, and where the port is found.
void print_help_more() {
    std::string ports = ports_program_name();
    std::fputs("  -h, --help . this text; --version: the version\n", stderr);
    std::fputs("IRDEVICE names the port, a serial device (default: IR, a name in this folder);\n",
               stderr);
    std::fprintf(stderr, "where none opens there, the tool waits on AUXDEVICE (here: %s).\n",
                 dos_aux_name().c_str());
    std::fprintf(stderr, "Your serial ports: %s; whether one echoes: %s DEVICE.\n", ports.c_str(),
                 ports.c_str());
    std::fputs("-ne is for a cable or adapter that does not echo what the PC sends.\n", stderr);
}

// Says what is wrong with the file names, when the count is neither an error already told (-1)
// nor a bare call (no argument at all, which the usage alone answers).
void print_count_problem(int16_t count, int argc, char** argv) {
    if (count < 0 || count == 2 || argc <= 1) {
        return;
    }
    if (count < 2) {
        std::fprintf(stderr, "%s: no file name given\n", program_name);
        return;
    }
    int names = count - 1;
    std::string list;
    constexpr int shown = 3;
    for (int i = 1; i <= names && i <= shown; i++) {
        if (i > 1) {
            list += i == names ? " and " : ", ";
        }
        list += argv[i];
    }
    if (names > shown) {
        char more[32];
        std::snprintf(more, sizeof more, " and %d more", names - shown);
        list += more;
    }
    std::fprintf(stderr, "%s: %s file names, %s; give one\n", program_name,
                 names == 2 ? "two" : std::to_string(names).c_str(), list.c_str());
}

// -h, --help and --version end the program with 0; any other argument that begins with '-' and
// is no option of the tool makes the command line wrong (the count -1), so that no file is ever
// created or read under the name of an option.
int16_t answer_help_request(const tool_description& tool, int16_t count, char** argv) {
    int16_t at = 0;
    int16_t asked = count > 0 ? help_request(count, argv, &at) : asked_nothing;
    if (asked == asked_help) {
        print_usage(tool);
        print_help_more();
        dos_exit(0);
    }
    if (asked == asked_version) {
        dos_exit(0);  // the banner has said it
    }
    if (asked == asked_unknown) {
        print_unknown_option(argv[at]);
        return -1;
    }
    return count;
}

void trace(const tool_description& tool, const char* line) {
    if (tool.trace_file_close && debug_level >= 2) {
        std::fputs(line, stdout);
    }
}

// Puts a good run's file in place: flushed, committed, closed, and under its name. 1 done;
// otherwise the message is written and the file is left for keep_received.
int16_t close_output(const tool_description& tool, dos_output& output) {
    trace(tool, "start fflush\n");
    bool flushed = std::fflush(output.stream) == 0;
    trace(tool, "end fflush\n");
    trace(tool, "start fclose\n");
    int16_t done = flushed ? dos_output_commit(output) : 0;
    int error = errno;
    trace(tool, "end fclose\n");
    if (done == 0) {
        std::fprintf(stderr, "%s: write failed\n", program_name);
    } else if (done == -1) {
        std::fprintf(stderr, "%s: cannot keep the old %s as %s~ (%s)\n", program_name,
                     output.target.c_str(), output.target.c_str(), std::strerror(error));
    } else if (done == -2) {
        std::fprintf(stderr, "%s: cannot replace %s (%s)\n", program_name, output.target.c_str(),
                     std::strerror(error));
    }
    return done == 1 ? 1 : 0;
}

// After a failed run: says where the bytes received are, in one line after the message.
void keep_received(bool& opened, dos_output& output) {
    if (!opened) {
        return;
    }
    opened = false;
    if (dos_output_abandon(output) == 1) {
        progress_break();
        std::fprintf(stderr, "%s: the %lld %s received %s kept in %s\n", program_name,
                     static_cast<long long>(output.kept_bytes),
                     output.kept_bytes == 1 ? "byte" : "bytes",
                     output.kept_bytes == 1 ? "is" : "are", output.kept.c_str());
    }
}

// Opens a receiving tool's file, or ends the program with the tool's status for a file not
// opened: the message and, on a line of its own, the reason.
void open_output(const tool_description& tool, const char* name, dos_output& output) {
    int16_t opened = dos_output_open(name, output);
    if (opened == 1) {
        if (output.old_lost) {
            std::fprintf(stderr,
                         "%s: no new file can be made beside %s (%s): it is written in place, and "
                         "no copy of the old file is kept\n",
                         program_name, name, std::strerror(output.error));
        }
        return;
    }
    int error = errno;
    if (opened < 0) {
        std::fprintf(stderr, "%s: cannot keep the old %s as %s~ (%s)\n", program_name,
                     output.target.c_str(), output.target.c_str(), std::strerror(error));
    } else {
        std::fprintf(stderr, tool.file.open_failure, program_name, name);
        std::fprintf(stderr, "%s: %s: %s\n", program_name, name, std::strerror(error));
    }
    dos_exit(tool.file.open_status);
}

}  // namespace

void tool_fail(const char* format) {
    progress_status_end();
    std::fprintf(stderr, format, program_name);
    dos_exit(1);
}

void tool_end(int status, const std::string& message) {
    throw program_end{status, message};
}

void tool_exit(int status) {
    dos_exit(status);
}

int16_t tool_ask_yes(const char* question) {
    return dos_ask_yes(question);
}

tool_session::tool_session() {
    dos_start();
}

tool_session::~tool_session() {
    dos_stop();
}

int tool_caught_end() {
    try {
        throw;
    } catch (const program_end& end) {
        std::fflush(stdout);
        if (!end.message.empty()) {
            std::fprintf(stderr, "%s: %s\n", program_name, end.message.c_str());
        }
        return end.status;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", program_name, error.what());
        return 1;
    }
}

void tool_fail_read(int error) {
    progress_status_end();
    progress_break();
    std::fprintf(stderr, "%s: read failed: %s\n", program_name, std::strerror(error));
    dos_exit(1);
}

void note_frames_sent_again(int32_t count, const std::string& advice) {
    if (count <= 0) {
        return;
    }
    progress_status_end();
    progress_break();
    std::fprintf(stderr,
                 "%s: the line damaged %ld %s on the way (sent again); a checksum cannot catch "
                 "every damage: %s\n",
                 program_name, static_cast<long>(count), count == 1 ? "frame" : "frames",
                 advice.c_str());
}

int run_tool(const tool_description& tool, int argc, char** argv) {
    tool_session session;
    std::FILE* file = nullptr;   // a sending tool's
    dos_output output;           // a receiving tool's
    bool output_opened = false;  // and not yet put in place or abandoned
    bool receiving = tool.file.mode[0] == 'w';
    try {
        std::fprintf(stderr, "%s%s%s", tool.banner_title, tool_version, tool_copyright);
        std::fflush(stderr);
        slow_option_offered = tool.slow_option_offered;
        compare_option = tool.compare_option;
        program_name = argc > 0 && argv[0] != nullptr ? argv[0] : "";
        int16_t count = argc > 32767 ? 32767 : static_cast<int16_t>(argc);
        count = parse_options(count, argv);
        if (tool.own_options != nullptr && count >= 0) {
            count = tool.own_options(count, argv);
        }
        count = answer_help_request(tool, count, argv);
        if (count != 2) {
            print_count_problem(count, argc, argv);
            print_usage(tool);
            dos_exit(tool.usage_status);
        }
        // A comparison only reads the file that a backup would write; one that cannot be read
        // ends it with the tool's status for a file not opened.
        const tool_file opened_as =
            receiving && compare_mode != 0
                ? tool_file{"rb", sent_file.open_failure, tool.file.open_status}
                : tool.file;
        receiving = receiving && compare_mode == 0;
        // The last good file is replaced only by a good run: see dos_output_open.
        if (receiving) {
            open_output(tool, argv[1], output);
            output_opened = true;
        } else {
            file = dos_input_open(argv[1]);
            if (file == nullptr) {
                // As for a file that cannot be created: the message, then the reason.
                int error = errno;
                std::fprintf(stderr, opened_as.open_failure, program_name, argv[1]);
                std::fprintf(stderr, "%s: %s: %s\n", program_name, argv[1], std::strerror(error));
                dos_exit(opened_as.open_status);
            }
        }
        if (tool.check_file != nullptr) {
            tool.check_file(file, argv[1]);
        }
        tty_reset_link();
        tty_open(9600);
        tool.transfer(receiving ? output.stream : file);
        progress_status_end();
        if (receiving) {
            if (close_output(tool, output) == 0) {
                keep_received(output_opened, output);
                return 1;
            }
            output_opened = false;
        } else {
            std::FILE* done = file;
            file = nullptr;
            std::fclose(done);
        }
        std::fflush(stdout);
        return 0;
    } catch (const program_end& end) {
        if (file != nullptr) {
            std::fclose(file);
        }
        std::fflush(stdout);
        progress_status_end();  // never left on the screen, with or without a message
        if (!end.message.empty()) {
            progress_break();
            std::fprintf(stderr, "%s: %s\n", program_name, end.message.c_str());
        }
        keep_received(output_opened, output);
        return end.status;
    } catch (const std::exception& error) {
        // Whatever else goes wrong still leaves through here, so the terminal is restored.
        if (file != nullptr) {
            std::fclose(file);
        }
        progress_status_end();
        progress_break();
        std::fprintf(stderr, "%s: %s\n", program_name, error.what());
        keep_received(output_opened, output);
        return 1;
    }
}
