#pragma once
// What every MCD driver stand-in answers alike, whatever the system under it: the identification
// request (function 9: "MCD" and a zero byte into the caller's 10-byte buffer) and the entry-table
// request (function 21: the far address of a table of twenty entry offsets and their segment).

#include <cstdint>

#include "platform/far.h"

// Answers the IOCTL request in buffer (function code, then payload) in place, with routines as the
// driver's twenty entries. Returns the function answered, 9 or 21, or 0 for a refused request.
uint16_t mcd_answer_request(uint8_t* buffer, uint16_t count, const far_routine* routines);
