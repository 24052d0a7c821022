#include "board/malloc.h"

#include <cstdint>
#include <cstdlib>

#include "board/stm32_util.h"

namespace {
constexpr uint32_t kSramBase = 0x20000000;
constexpr uint32_t kSramSize = 0x18000;
constexpr uint32_t kCcmBase = 0x10000000;
constexpr uint32_t kCcmSize = 0x4000;
}  // namespace

extern "C" {

void memory_flush_all(void) {
    stm32_cacheBufferFlush(kSramBase, kSramSize);
    stm32_cacheBufferFlush(kCcmBase, kCcmSize);
}

// Must keep the C library's exception specification to replace it.
void free(void*) noexcept {}

void __wrap__free_r(void*, void* ptr) { free(ptr); }
}
