/*
 * Keeps two registries, data blocks and code tables, and makes each entry's index its segment:
 * data counts up from 0x1000, code from 0xF000. Lookups subtract the base again to find the entry.
 * Entries are never removed, since that would shift the segments already handed out.
 */
#include "platform/far.h"

#include <vector>

namespace {

struct data_block {
    uint8_t* memory;
    std::size_t size;
};

struct code_block {
    const far_routine* routines;
    int count;
};

constexpr uint16_t first_data_segment = 0x1000;
constexpr uint16_t first_code_segment = 0xF000;

std::vector<data_block> data_blocks;
std::vector<code_block> code_blocks;

}  // namespace

far_address far_pointer(void* memory, std::size_t size) {
    auto* bytes = static_cast<uint8_t*>(memory);
    for (std::size_t i = 0; i < data_blocks.size(); i++) {
        // A pointer seen before gets its old segment back with the size replaced, so repeated
        // requests do not grow the table.
        if (data_blocks[i].memory == bytes) {
            data_blocks[i].size = size;
            return {0, static_cast<uint16_t>(first_data_segment + i)};
        }
    }
    data_blocks.push_back({bytes, size});
    return {0, static_cast<uint16_t>(first_data_segment + data_blocks.size() - 1)};
}

uint8_t* far_memory(far_address address, std::size_t size) {
    if (address.segment < first_data_segment) {
        return nullptr;
    }
    std::size_t index = address.segment - first_data_segment;
    if (index >= data_blocks.size()) {
        return nullptr;
    }
    const data_block& block = data_blocks[index];
    // The offset is tested first so that the subtraction cannot wrap: in a 10-byte block, offset 4
    // leaves room for 6 bytes, and offset 10 passes only with size 0.
    if (address.offset > block.size || size > block.size - address.offset) {
        return nullptr;
    }
    return block.memory + address.offset;
}

uint16_t far_code_segment(const far_routine* routines, int count) {
    for (std::size_t i = 0; i < code_blocks.size(); i++) {
        if (code_blocks[i].routines == routines) {
            code_blocks[i].count = count;
            return static_cast<uint16_t>(first_code_segment + i);
        }
    }
    code_blocks.push_back({routines, count});
    return static_cast<uint16_t>(first_code_segment + code_blocks.size() - 1);
}

uint16_t far_call(far_address entry, const uint16_t* words, int count) {
    if (entry.segment < first_code_segment) {
        return 0;
    }
    std::size_t index = entry.segment - first_code_segment;
    // The offset must fall exactly on a routine: 0x80 is routine 8, while 0x85 is refused.
    if (index >= code_blocks.size() || entry.offset % far_code_step != 0) {
        return 0;
    }
    const code_block& block = code_blocks[index];
    int routine = entry.offset / far_code_step;
    if (routine >= block.count || block.routines[routine] == nullptr) {
        return 0;
    }
    return block.routines[routine](words, count);
}
