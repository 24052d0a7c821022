// The loader has no heap. What the C runtime and the kernel's halt path
// still ask of an allocator module lives here. Its memory_flush_all (the
// kernel's hook, os/board_hooks.h) flushes SRAM (0x20000000, 96 KB) and then
// CCM SRAM (0x10000000, 16 KB) through stm32_cacheBufferFlush.
#pragma once

#include "os/board_hooks.h"

extern "C" {

// The C library's free, replaced: nothing is ever allocated, so it releases
// nothing and never touches memory. It is declared by <cstdlib>.

// The linker sends the C library's own _free_r here (--wrap=_free_r), so
// that no allocator is linked in. Passes `ptr` on to free; `reent` is unused.
void __wrap__free_r(void* reent, void* ptr);
}
