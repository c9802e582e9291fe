/*
 * Measures the handheld's silence from state that wait_start clears, wait_heard stamps and
 * wait_block labels. No timer runs: wait_silence compares the clock when it is called, so the
 * limit takes effect at the first call that finds it reached. A silence that long leaves as a
 * program_end, which unwinds to the main routine, where the message is written and a receiving
 * tool's bytes are kept.
 */
#include "toolkit/waits.h"

#include <cstdio>
#include <string>

#include "platform/dos.h"
#include "toolkit/port.h"
#include "toolkit/progress.h"
#include "toolkit/settings.h"

int32_t wait_silence_seconds = 60;

namespace {

// As long as the port's receive time-out: a slow echo is not a missing one.
constexpr int32_t echo_wait_seconds = 3;

const char* ready_text = nullptr;
bool ready_told = false;
bool heard = false;
int32_t heard_at = 0;
std::string block_name;
bool block_whole = false;

int32_t seconds_since(int32_t start) {
    // Unsigned subtraction keeps a wide gap from overflowing; a clock set back from 100 to 95
    // gives -5.
    return static_cast<int32_t>(static_cast<uint32_t>(dos_seconds()) -
                                static_cast<uint32_t>(start));
}

void tell_ready() {
    if (ready_told || ready_text == nullptr || tty_echo.absence_told ||
        dos_error_is_terminal() == 0) {
        return;
    }
    ready_told = true;
    progress_break();
    std::fprintf(stderr, "%s: waiting for the handheld: %s; a key or Ctrl-C ends the wait\n",
                 program_name, ready_text);
}

[[noreturn]] void end_in_silence() {
    std::string text = "the handheld has said nothing for " + std::to_string(wait_silence_seconds) +
                       " s since " +
                       (block_name.empty() ? std::string("its first frame") : block_name);
    if (block_whole) {
        text += "; it may have the whole file";
    } else {
        text += "; it has stopped, or is out of reach";
    }
    throw program_end{1, text};
}

}  // namespace

void wait_start(const char* ready) {
    // Only the pointer is kept, so the text must outlive the wait; wait_block copies its name and
    // may be given a temporary.
    ready_text = ready;
    ready_told = false;
    heard = false;
    heard_at = 0;
    block_name.clear();
    block_whole = false;
}

void wait_heard() {
    heard = true;
    heard_at = dos_seconds();
}

void wait_block(const char* name, bool whole) {
    block_name = name;
    block_whole = whole;
}

void wait_silence() {
    // Comes first because a missing echo told here sets absence_told, which keeps tell_ready
    // quiet.
    wait_check_echo();
    if (!heard) {
        tell_ready();
        return;
    }
    int32_t silent = seconds_since(heard_at);
    if (silent < 0) {
        heard_at = dos_seconds();  // the clock was set back: time the silence from now
        return;
    }
    if (silent >= wait_silence_seconds) {
        end_in_silence();
    }
    progress_status_wait(silent);
}

void wait_check_echo() {
    if (echo_enabled == 0 || tty_echo.heard || tty_echo.absence_told || !tty_echo.written) {
        return;
    }
    // A clock set back gives a negative count and merely delays the message.
    if (seconds_since(tty_echo.first_written) < echo_wait_seconds) {
        return;
    }
    tty_echo.absence_told = true;
    progress_break();
    std::fprintf(stderr, "%s: no echo from %s yet; a cable without echo needs -ne\n", program_name,
                 tty_port_name());
}
