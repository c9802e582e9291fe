/*
 * Hands backup_tool to run_tool, whose result becomes the process's exit status.
 */
#include "tools/backup/backup.h"

int main(int argc, char** argv) {
    return run_tool(backup_tool, argc, argv);
}
