// The chip's memcpy and memset: word accesses where both ends are word
// aligned, bytes otherwise and for the tail. The C library's are unrolled
// for speed that the loader's copies (CAN frames, flash rows, records of a
// few dozen bytes) never need, at about 450 bytes of flash. Same contracts
// as the C library's: the destination is returned; the areas of memcpy do
// not overlap; memset stores the low byte of `value`.
//
// Built outside link-time optimisation and without loop-pattern
// recognition (cmake/target.cmake): the compiler must neither turn these
// loops back into calls of themselves nor drop them before it emits its own
// calls to them. Deliberately no <cstring>: under another name for the host
// test, they must not meet the C library's declarations.
#include <cstddef>
#include <cstdint>

#include <arch_placement.h>  // the include path's, chip or host

namespace {

typedef uint32_t __attribute__((may_alias)) Word;
constexpr size_t kWordBytes = sizeof(Word);
constexpr uintptr_t kWordMask = kWordBytes - 1;
constexpr uint32_t kByteMask = 0xFF;
constexpr uint32_t kByteInEveryLane = 0x01010101;

ARCH_INLINE bool word_aligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & kWordMask) == 0; }

}  // namespace

// In SRAM: the receive interrupts, which run while the flash is busy, copy
// records with it.
extern "C" ARCH_RAMFUNC void* memcpy(void* dst, const void* src, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    if (word_aligned(d) && word_aligned(s)) {
        for (; n >= kWordBytes; n -= kWordBytes, d += kWordBytes, s += kWordBytes)
            *reinterpret_cast<Word*>(d) = *reinterpret_cast<const Word*>(s);
    }
    for (; n > 0; --n) *d++ = *s++;
    return dst;
}

extern "C" void* memset(void* dst, int value, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto byte = static_cast<unsigned char>(value);
    if (word_aligned(d)) {
        const Word word = (uint32_t{byte} & kByteMask) * kByteInEveryLane;
        for (; n >= kWordBytes; n -= kWordBytes, d += kWordBytes) *reinterpret_cast<Word*>(d) = word;
    }
    for (; n > 0; --n) *d++ = byte;
    return dst;
}
