#include "platform/mcd_requests.h"

#include <cstring>

namespace {

constexpr uint16_t function_id = 9;
constexpr uint16_t function_entries = 21;

uint16_t entry_offsets[20];

}  // namespace

uint16_t mcd_answer_request(uint8_t* buffer, uint16_t count, const far_routine* routines) {
    if (count < 2) {
        return 0;
    }
    uint16_t function = get_word(buffer);
    uint8_t* payload = buffer + 2;
    if (function == function_id && count >= 2 + 6) {
        uint8_t* identification = far_memory(get_far(payload + 2), 10);
        if (identification == nullptr) {
            return 0;
        }
        std::memcpy(identification, "MCD", 4);
        put_word(payload, 0x0101);  // the driver's version, not used by the tools
        return function;
    }
    if (function == function_entries && count >= 2 + 8) {
        uint16_t segment = far_code_segment(routines, 20);
        for (int i = 0; i < 20; i++) {
            entry_offsets[i] = static_cast<uint16_t>(i * far_code_step);
        }
        put_far(payload, far_pointer(entry_offsets, sizeof entry_offsets));
        put_word(payload + 4, segment);
        return function;
    }
    return 0;
}
