/*
 * Runs the restore tool by passing its description to run_tool.
 */
#include "tools/restore/restore.h"

int main(int argc, char** argv) {
    return run_tool(restore_tool, argc, argv);
}
