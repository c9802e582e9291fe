// handheld-sim --help: the options, the roles, the faults, the log and the exit statuses.
#pragma once

#include <cstdio>

// Writes the whole usage text.
void print_usage(FILE* out);
// Writes the version line.
void print_version(FILE* out);
