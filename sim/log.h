// The sim's frame log: one line per event, to standard error or to the --log file.
#pragma once

#include <string>

// Opens the log (an empty path: standard error). False if the file cannot be created.
bool log_open(const std::string& path);

// Writes one line to the log, printf style; the newline is added, and the line is flushed.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
