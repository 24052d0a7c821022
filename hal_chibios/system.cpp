#include "system.h"

#include "board/hrt.h"

// ---------------------------------------------------------------- clocks

namespace Orvel_HAL {

uint64_t micros64() { return hrt_micros64(); }

uint32_t millis() { return hrt_millis32(); }

}  // namespace Orvel_HAL
