/*
 * Draws two displays on the standard error stream: a ruler with a row of marks for a file, and a
 * status line kept below the block lines. For the first, progress_start sets the size,
 * progress_advance adds the marks newly due and progress_finish ends the row. For the second,
 * progress_status_start decides whether a status line is drawn; after that, block lines and
 * waiting times replace one another, with status_shown telling how much to blank out.
 */
#include "toolkit/progress.h"

#include <algorithm>
#include <string>

#include "platform/dos.h"
#include "toolkit/file.h"
#include "toolkit/settings.h"

int64_t progress_size = 0;
int64_t progress_count = 0;

namespace {

// True while the row of marks has no newline yet, so that progress_break can end it before other
// text.
bool line_open = false;

bool status_on = false;          // a terminal, no tracing
bool status_shown_once = false;  // since the start: for the closing line
int32_t status_began = 0;
std::size_t status_shown = 0;  // characters of the status line now on the screen
int32_t status_total = 0;
bool pace_started = false;
int32_t pace_seconds = 0;  // the clock and the count at the phase's first line
int32_t pace_done = 0;

// " 37%  285 of 769 blocks  5:12 left"
std::string status_text(int32_t done) {
    // The dashes stay until a second has passed and a block has followed the first line, which
    // also keeps the division below from a zero divisor.
    char left[24] = "--:--";
    int64_t seconds = dos_seconds() - pace_seconds;
    int64_t blocks = done - pace_done;
    if (seconds >= 1 && blocks > 0 && done <= status_total) {
        // Total 100, first line at 10, now 40 after 60 seconds: 60 * 60 / 30 = 120, shown as 2:00.
        int64_t rest = (status_total - done) * seconds / blocks;
        std::snprintf(left, sizeof left, "%lld:%02lld", static_cast<long long>(rest / 60),
                      static_cast<long long>(rest % 60));
    }
    int share = status_total > 0 ? static_cast<int>(int64_t{done} * 100 / status_total) : 0;
    char text[80];
    std::snprintf(text, sizeof text, "%3d%%  %d of %d blocks  %s left", share,
                  static_cast<int>(done), static_cast<int>(status_total), left);
    return text;
}

// What takes the status line off the screen: back to its start, blanks over it, back again.
std::string status_eraser() {
    if (status_shown == 0) {
        return "";
    }
    return "\r" + std::string(status_shown, ' ') + "\r";
}

// Never more than the ruler's 50 after the first: the end-mark byte a loading tool adds to a
// tiny file would otherwise add up to 50 more.
int64_t marks_due(int64_t count) {
    // With no known size, the first bytes counted bring all 50 marks at once.
    if (progress_size <= 0) {
        return count > 0 ? 50 : 0;
    }
    // Rounds to the nearest mark: 2 bytes of 200 give (100 + 100) / 200 = 1.
    return std::min<int64_t>(50, (progress_size / 2 + count * 50) / progress_size);
}

}  // namespace

void progress_start(std::FILE* file) {
    int64_t size = file_size(file);
    progress_size = size > 0 ? size : 0;
    progress_count = 0;
    std::fprintf(stderr, "0%%       20%%       40%%       60%%       80%%       100%%\n");
    std::fprintf(stderr, "+----+----+----+----+----+----+----+----+----+----+\n");
    // This mark stands under 0%, so a complete row has 51, as wide as the ruler.
    std::fprintf(stderr, "*");
    std::fflush(stderr);
    line_open = true;
}

void progress_advance(int32_t n) {
    // Marks come from the running totals, so small steps lose nothing to rounding.
    int64_t before = marks_due(progress_count);
    progress_count += n;
    int64_t after = marks_due(progress_count);
    for (int64_t i = before; i < after; i++) {
        std::fprintf(stderr, "*");
    }
    std::fflush(stderr);
}

void progress_finish() {
    std::fprintf(stderr, "\n");
    line_open = false;
}

void progress_break() {
    if (line_open) {
        progress_finish();
    }
}

void progress_status_start(int32_t total) {
    progress_status_end();
    status_on = debug_level == 0 && dos_error_is_terminal() != 0;
    // Kept apart from status_on, which progress_status_end clears before the closing line is
    // decided.
    status_shown_once = status_on;
    status_began = dos_seconds();
    status_total = total;
    pace_started = false;
}

void progress_block_line(uint16_t number, int32_t done) {
    char line[24];
    std::snprintf(line, sizeof line, "block no %04X\n", number);
    if (!status_on) {
        std::fputs(line, stderr);
        return;
    }
    // The pace counts from the first block line, leaving out any wait before it.
    if (!pace_started) {
        pace_started = true;
        pace_seconds = dos_seconds();
        pace_done = done;
    }
    std::string status = status_text(done);
    // The eraser needs the old status_shown, so it is built before the new length is stored.
    std::string out = status_eraser() + line + status;
    status_shown = status.size();
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
}

void progress_status_end() {
    status_on = false;
    if (status_shown == 0) {
        return;
    }
    std::fputs(status_eraser().c_str(), stderr);
    std::fflush(stderr);
    status_shown = 0;
}

void progress_status_wait(int32_t seconds) {
    if (!status_on) {
        return;
    }
    char text[48];
    std::snprintf(text, sizeof text, "waiting for the handheld  %d s", static_cast<int>(seconds));
    std::string out = status_eraser() + text;
    status_shown = std::string(text).size();
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
}

void progress_status_done(int32_t blocks, int64_t bytes) {
    progress_status_end();
    if (!status_shown_once) {
        return;
    }
    status_shown_once = false;
    int64_t seconds = dos_seconds() - status_began;
    // A clock set back gives 0:00 rather than a negative time.
    seconds = seconds > 0 ? seconds : 0;
    std::fprintf(stderr, "%s: %ld blocks, %lld bytes in %lld:%02lld\n", program_name,
                 static_cast<long>(blocks), static_cast<long long>(bytes),
                 static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
}

// Writes nothing: text already on the screen stays there.
void progress_reset() {
    progress_size = 0;
    progress_count = 0;
    line_open = false;
    status_on = false;
    status_shown = 0;
    status_total = 0;
    pace_started = false;
    pace_seconds = 0;
    pace_done = 0;
    status_shown_once = false;
    status_began = 0;
}
