/*
 * Answers a driver's two IOCTL requests by overwriting the payload in place, using the far-address
 * model to reach the caller's buffer and to publish the entry table.
 */
#include "platform/mcd_requests.h"

#include <cstring>

namespace {

// Static because the caller receives only its far address and reads it after the request has
// returned.
uint16_t entry_offsets[mcd_entry_count];

}  // namespace

uint16_t mcd_answer_request(uint8_t* buffer, uint16_t count, const mcd_entry_table& routines) {
    if (count < 2) {
        return 0;
    }
    uint16_t function = get_word(buffer);
    uint8_t* payload = buffer + 2;
    if (function == mcd_function_id && count >= 2 + mcd_id_payload) {
        uint8_t* identification = far_memory(get_far(payload + 2), mcd_id_size);
        if (identification == nullptr) {
            return 0;
        }
        std::memcpy(identification, mcd_signature, sizeof mcd_signature);
        put_word(payload, 0x0101);  // the driver's version, not used by the tools
        return function;
    }
    if (function == mcd_function_entries && count >= 2 + mcd_entries_payload) {
        // The model keeps this pointer, not a copy, so routines must outlive every later far_call.
        uint16_t segment = far_code_segment(routines.data(), mcd_entry_count);
        for (int i = 0; i < mcd_entry_count; i++) {
            entry_offsets[i] = static_cast<uint16_t>(i * far_code_step);
        }
        put_far(payload, far_pointer(entry_offsets, sizeof entry_offsets));
        put_word(payload + 4, segment);
        return function;
    }
    return 0;
}
