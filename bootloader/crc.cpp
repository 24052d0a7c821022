#include "crc.h"

namespace {

constexpr uint32_t kCrc32Polynomial = 0xEDB88320;  // reflected 0x04C11DB7
constexpr uint32_t kBitsPerByte = 8;
constexpr uint32_t kTableSize = 256;
constexpr uint32_t kByteMask = 0xFF;

// Entry i is the CRC of the single byte i from state 0, computed by the
// compiler and kept in flash as constant data (1 KB). It was once built in
// RAM on the first call to save flash; the RAM is now what is short, since
// the receive interrupts run from SRAM.
struct Table {
    uint32_t entry[kTableSize];
};

constexpr Table build_table() {
    Table t{};
    for (uint32_t i = 0; i < kTableSize; ++i) {
        uint32_t c = i;
        for (uint32_t bit = 0; bit < kBitsPerByte; ++bit) c = (c & 1u) ? (c >> 1) ^ kCrc32Polynomial : c >> 1;
        t.entry[i] = c;
    }
    return t;
}

constexpr Table table = build_table();

// One byte's worth of the CRC: the low byte of `crc` (already xor-ed with
// the data byte) through the table. Inlined: a call would cost as much as
// the step itself.
__attribute__((always_inline)) inline uint32_t step(uint32_t crc) {
    return table.entry[crc & kByteMask] ^ (crc >> kBitsPerByte);
}

// Four bytes, least significant first as they lie in memory and on the wire.
__attribute__((always_inline)) inline uint32_t le_word(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

__attribute__((always_inline)) inline uint32_t word_step(uint32_t crc, const uint8_t* p) {
    return step(step(step(step(crc ^ le_word(p)))));
}

constexpr uint32_t kBlockBytes = 8;

}  // namespace

uint32_t crc32_small(uint32_t crc, const uint8_t* buf, uint32_t size) {
    // Eight bytes a round where there are, each word with one (possibly
    // unaligned) load: the loop's own cost then stays small beside the
    // table steps. The image check runs this over the whole image before
    // every start.
    const uint8_t* const blocks_end = buf + (size - size % kBlockBytes);
    for (; buf != blocks_end; buf += kBlockBytes) crc = word_step(word_step(crc, buf), buf + 4);
    for (uint32_t rest = size % kBlockBytes; rest > 0; --rest) crc = step(crc ^ *buf++);
    return crc;
}
