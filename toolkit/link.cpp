#include "toolkit/link.h"

#include "toolkit/progress.h"
#include "toolkit/waits.h"

void tty_reset_link() {
    tty_reset_port();
    tty_reset_writer();
    progress_reset();
    wait_start(nullptr);
}
