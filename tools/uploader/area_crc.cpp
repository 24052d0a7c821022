#include "area_crc.h"

namespace uploader {

namespace {
constexpr uint32_t kPolynomial = 0xEDB88320u;
constexpr uint8_t kErased = 0xFF;
constexpr size_t kPadChunk = 256;
constexpr uint32_t kByteMask = 0xFFu;
constexpr unsigned kBitsPerByte = 8;
constexpr uint32_t kTableSize = 256;

uint32_t crc_table_entry(uint32_t index) {
    uint32_t c = index;
    for (unsigned bit = 0; bit < kBitsPerByte; ++bit) c = (c & 1u) ? (c >> 1) ^ kPolynomial : c >> 1;
    return c;
}

// A table keeps the host fast and, being derived independently of the
// loader's bitwise loop, cross-checks it.
struct Table {
    uint32_t entry[kTableSize];
    Table() {
        for (uint32_t i = 0; i < kTableSize; ++i) entry[i] = crc_table_entry(i);
    }
};
const Table& table() {
    static const Table t;
    return t;
}
}  // namespace

uint32_t crc32_noinv(uint32_t state, const uint8_t* data, size_t len) {
    const Table& t = table();
    for (size_t i = 0; i < len; ++i) state = t.entry[(state ^ data[i]) & kByteMask] ^ (state >> kBitsPerByte);
    return state;
}

uint32_t area_crc(const uint8_t* image, size_t len, uint32_t area_size) {
    size_t used = len < area_size ? len : area_size;
    uint32_t crc = crc32_noinv(0, image, used);
    uint8_t pad[kPadChunk];
    for (uint8_t& b : pad) b = kErased;
    size_t left = area_size - used;
    while (left > 0) {
        size_t chunk = left < sizeof pad ? left : sizeof pad;
        crc = crc32_noinv(crc, pad, chunk);
        left -= chunk;
    }
    return crc;
}

}  // namespace uploader
