#include "board/stm32_util.h"

#include "os/board_hooks.h"

// ---------------------------------------------------------------------------
// Cache maintenance: the G4 has caches only in front of flash (FLASH_ACR),
// which the flash driver handles itself, so these have nothing to do.
// ---------------------------------------------------------------------------

void stm32_cacheBufferInvalidate(uint32_t, uint32_t) {}

void stm32_cacheBufferFlush(uint32_t, uint32_t) {}

// ---------------------------------------------------------------------------
// Halt hook: nothing of this board needs putting into a safe state before
// the processor stops in place.
// ---------------------------------------------------------------------------

extern "C" void system_halt_hook(void) {}
