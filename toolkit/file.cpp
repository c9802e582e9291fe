/*
 * Writes a received block through a stream towards the disk, and sizes an open stream by seeking
 * to its end and back.
 */
#include "toolkit/file.h"

int16_t file_put_block(std::FILE* file, const uint8_t* data, uint16_t n) {
    if (n > 0 && std::fwrite(data, 1, n, file) < n) {
        return 0;
    }
    return std::fflush(file) == 0 ? 1 : 0;
}

int64_t file_size(std::FILE* file) {
    long position = std::ftell(file);
    if (position < 0 || std::fseek(file, 0, SEEK_END) != 0) {
        return -1;
    }
    long end = std::ftell(file);
    std::fseek(file, position, SEEK_SET);
    return end;
}
