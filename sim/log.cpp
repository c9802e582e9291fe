/*
 * Formats printf-style lines to one process-wide stream, standard error until log_open succeeds
 * with a path, and flushes after each so that a killed run keeps its log.
 */
#include "log.h"

#include <cstdarg>
#include <cstdio>

namespace {

FILE* log_file = stderr;

}  // namespace

bool log_open(const std::string& path) {
    if (path.empty()) {
        log_file = stderr;
        return true;
    }
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    log_file = f;
    return true;
}

void log_line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(log_file, format, args);
    va_end(args);
    std::fputc('\n', log_file);
    std::fflush(log_file);
}
