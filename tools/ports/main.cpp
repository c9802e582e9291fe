/*
 * Passes the command line to ports_main and returns its exit status.
 */
#include "tools/ports/ports.h"

int main(int argc, char** argv) {
    return ports_main(argc, argv);
}
