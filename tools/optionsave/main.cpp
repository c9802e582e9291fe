/*
 * Runs the option receiver described by optionsave_tool under the shared frame.
 */
#include "tools/optionsave/optionsave.h"

int main(int argc, char** argv) {
    return run_tool(optionsave_tool, argc, argv);
}
