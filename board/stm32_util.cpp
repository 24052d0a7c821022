#include "board/stm32_util.h"

// ---------------------------------------------------------------------------
// Cache maintenance: the G4 has caches only in front of flash (FLASH_ACR),
// which the flash driver handles itself, so these have nothing to do.
// ---------------------------------------------------------------------------

void stm32_cacheBufferInvalidate(uint32_t, uint32_t) {}

void stm32_cacheBufferFlush(uint32_t, uint32_t) {}
