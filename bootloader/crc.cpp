#include "crc.h"

namespace {
constexpr uint32_t kCrc32Polynomial = 0xEDB88320;  // reflected 0x04C11DB7
constexpr int kBitsPerByte = 8;
}  // namespace

// Bit by bit on purpose: a 1 KB table would cost more flash than the time a
// check of the whole area saves.
uint32_t crc32_small(uint32_t crc, const uint8_t* buf, uint32_t size) {
    while (size--) {
        crc ^= *buf++;
        for (int bit = 0; bit < kBitsPerByte; bit++) {
            crc = (crc & 1u) ? (crc >> 1) ^ kCrc32Polynomial : crc >> 1;
        }
    }
    return crc;
}
