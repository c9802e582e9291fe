#pragma once
// What every MCD driver stand-in answers alike, whatever the system under it: the identification
// request ("MCD" and a zero byte into the caller's buffer) and the entry-table request (the far
// address of a table of entry offsets and their segment), as platform/mcd_interface.h numbers
// them.

#include <cstdint>

#include "platform/far.h"
#include "platform/mcd_interface.h"

// Answers the IOCTL request in buffer (function code, then payload) in place, with routines as the
// driver's entries. Returns the function answered, mcd_function_id or mcd_function_entries, or 0
// for a refused request.
uint16_t mcd_answer_request(uint8_t* buffer, uint16_t count, const mcd_entry_table& routines);
