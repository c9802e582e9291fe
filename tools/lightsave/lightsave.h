#pragma once
// Light-Save: receives a light data stream (numbered data frames, no answers) into a file.

#include <cstdio>

#include "toolkit/tool_frame.h"

// Receives frames 1, 2, 3, ... until the frame numbered 0xFFFF, appending their data to file.
// Ends the program on a sequence, checksum or write failure.
void receive(std::FILE* file);

extern const tool_description lightsave_tool;
