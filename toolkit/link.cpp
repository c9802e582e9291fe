#include "toolkit/link.h"

#include "toolkit/progress.h"

void tty_reset_link() {
    tty_reset_port();
    tty_reset_writer();
    progress_reset();
}
