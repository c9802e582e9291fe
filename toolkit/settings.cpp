/*
 * Takes the options it knows out of the argument array and stores them as global settings, so that
 * a tool finds its file name at argv[1]. slow_option_offered and compare_option have to be set
 * before parse_options, which consults them to decide what counts as an option. help_request then
 * judges only what is left.
 */
#include "toolkit/settings.h"

#include <cstdio>
#include <cstring>

int16_t debug_level = 0;
int16_t slow_mode = 0;
int16_t echo_enabled = 1;
int16_t slow_option_offered = 0;
int16_t compare_mode = 0;
const char* compare_option = nullptr;
const char* program_name = "";

namespace {

// Removes element i; the later elements, the null entry included, move one place forward.
void remove_argument(int16_t count, char** argv, int16_t i) {
    // The last step reads argv[count], so that entry must exist. With count 3 and i 1, argv[2]
    // moves to 1 and the null of argv[3] to 2.
    for (int16_t j = i; j < count; j++) {
        argv[j] = argv[j + 1];
    }
}

}  // namespace

int16_t parse_options(int16_t count, char** argv) {
    int16_t i = 1;
    while (i < count && argv[i] != nullptr) {
        const char* arg = argv[i];
        bool taken = true;
        if (std::strcmp(arg, "-d") == 0) {
            debug_level = 1;
        } else if (std::strcmp(arg, "-d2") == 0) {
            debug_level = 2;
        } else if (slow_option_offered != 0 && std::strcmp(arg, "-s") == 0) {
            slow_mode = 1;
        } else if (std::strcmp(arg, "-ne") == 0) {
            echo_enabled = 0;
        } else if (compare_option != nullptr && std::strcmp(arg, compare_option) == 0) {
            compare_mode = 1;
        } else {
            taken = false;
        }
        if (taken) {
            remove_argument(count, argv, i);
            count--;
        } else {
            // Only a kept argument moves i on, since a removal has already brought the next one to
            // i: "-d -d2 f" (count 4) loses both options at index 1, leaves debug_level at 2 and
            // returns 2.
            i++;
        }
    }
    return count;
}

void print_options() {
    std::fputs("options:\n", stderr);
    std::fputs("  -d ......... debug option (print getting/putting chars)\n", stderr);
    std::fputs("  -d2 ........ debug option (print chars and tracing)\n", stderr);
    if (slow_option_offered != 0) {
        std::fputs("  -s ......... slow option (wait one echo by one putting)\n", stderr);
    }
    std::fputs("  -ne ........ no echoback option (for IBM thinkpad)\n", stderr);
}

int16_t help_request(int16_t count, char** argv, int16_t* at) {
    for (int16_t i = 1; i < count && argv[i] != nullptr; i++) {
        const char* arg = argv[i];
        if (arg[0] != '-') {
            continue;
        }
        *at = i;
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            return asked_help;
        }
        if (std::strcmp(arg, "--version") == 0) {
            return asked_version;
        }
        return asked_unknown;
    }
    // *at keeps the caller's value here.
    return asked_nothing;
}

void print_unknown_option(const char* argument) {
    std::fprintf(stderr, "%s: %s is not an option; for a file of that name write ./%s\n",
                 program_name, argument, argument);
}
