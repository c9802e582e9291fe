// What the line's own files share (line.cpp: the loop and the handheld's side; line_pty.cpp:
// the pseudo-terminals; line_crossing.cpp: the bytes crossing the line and the adapter model).
// The roles and main use line.h only.
#pragma once

#include <climits>
#include <cstdint>

#include "line.h"

constexpr int64_t no_limit = INT64_MAX;

// True while side e's pseudo-terminal is open and the tool has not configured it yet.
bool line_waits_for_config(const pty_end& end);

// Side e is closed by the tool: what it still had coming is dropped, and it is logged.
void line_mark_closed(line& ln, int e);

// Notices the tool's raw mode on each side that waits for it (every 10 ms at most).
void line_check_config(line& ln, int64_t now);

// True when an adapter model stands between the line and the PC (--latency, --fifo).
bool line_adapter_modelled(const line& ln);

// When the adapter model hands on what it holds on that side (no_limit: it holds nothing).
int64_t line_held_due(const line& ln, const pty_end& end);

// Hands on every event whose deadline has come, and what the adapter model holds that is due.
void line_deliver(line& ln, int64_t now);
