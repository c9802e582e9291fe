#pragma once
// Option-Save: receives an option data file in announced blocks, answering SYN, ACK or NAK.

#include <cstdio>

#include "toolkit/tool_frame.h"

// Receives blocks 1, 2, 3, ... until the accepted block numbered 0xFFFF; a bad checksum gets a
// NAK and the block is awaited again. The block acknowledged last, sent again with the same
// bytes (our ACK was lost), gets ACK again and is not written again. Ends the program on a
// sequence or write failure.
void receive_option_file(std::FILE* file);

extern const tool_description optionsave_tool;
