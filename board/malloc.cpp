#include "board/malloc.h"

#include <cstdint>
#include <cstdlib>

#include "board/stm32_util.h"
#include "memory_map.h"

namespace {
constexpr uint32_t kSramSize = memory_map::kSramEnd - memory_map::kSramBase;
// CCM SRAM: outside the loader's memory map, but a debugger may look there.
constexpr uint32_t kCcmBase = 0x10000000;
constexpr uint32_t kCcmSize = 0x4000;
static_assert(kSramSize == 0x18000, "96 KB of SRAM");
}  // namespace

extern "C" {

void memory_flush_all(void) {
    stm32_cacheBufferFlush(memory_map::kSramBase, kSramSize);
    stm32_cacheBufferFlush(kCcmBase, kCcmSize);
}

// Must keep the C library's exception specification to replace it.
void free(void*) noexcept {}

void __wrap__free_r(void*, void* ptr) { free(ptr); }
}
