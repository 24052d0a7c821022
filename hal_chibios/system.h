// System services of the HAL: the clocks everything above the board reads.
#pragma once

#include <cstdint>

namespace Orvel_HAL {

// ---------------------------------------------------------------- clocks
// Both run on the system timer from its start; see board/hrt.h.

// Microseconds since the system timer started (hrt_micros64). Any context.
uint64_t micros64();

// Milliseconds since the system timer started, wrapping after 2^32 ms
// (hrt_millis32). Compare by unsigned difference. Any context.
uint32_t millis();

}  // namespace Orvel_HAL
