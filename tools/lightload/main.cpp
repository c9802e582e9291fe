/*
 * Runs the light loader described by lightload_tool under the shared frame.
 */
#include "tools/lightload/lightload.h"

int main(int argc, char** argv) {
    return run_tool(lightload_tool, argc, argv);
}
