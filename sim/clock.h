// The one clock of the sim: monotonic, in nanoseconds; every deadline is a value of it.
#pragma once

#include <cstdint>

// Monotonic clock in nanoseconds.
int64_t clock_ns();
