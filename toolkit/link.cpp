/*
 * Clears the link's state by calling each stateful module's own reset.
 */
#include "toolkit/link.h"

#include "toolkit/answer_watch.h"
#include "toolkit/progress.h"
#include "toolkit/waits.h"

void tty_reset_link() {
    tty_reset_port();
    watch_reset();
    progress_reset();
    wait_start(nullptr);
}
