/*
 * Runs the option loader described by optionload_tool under the shared frame.
 */
#include "tools/optionload/optionload.h"

int main(int argc, char** argv) {
    return run_tool(optionload_tool, argc, argv);
}
