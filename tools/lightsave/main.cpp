/*
 * Runs the light receiver described by lightsave_tool under the shared frame.
 */
#include "tools/lightsave/lightsave.h"

int main(int argc, char** argv) {
    return run_tool(lightsave_tool, argc, argv);
}
