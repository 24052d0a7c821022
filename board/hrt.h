// High-resolution time of the board: microseconds and milliseconds since
// the system timer started, from the kernel's 64-bit time stamp.
#pragma once

#include <cstdint>

// Microseconds since the system timer started. Callable from threads and
// interrupt handlers, inside or outside the kernel lock: takes the lock only
// when BASEPRI is 0, and then puts it back to 0; otherwise leaves BASEPRI
// as it found it. One counter read, no division, no waiting.
uint64_t hrt_micros64();

// Milliseconds since the system timer started:
// hrt_micros_to_millis32(hrt_micros64()), so it wraps after 2^32 ms (about
// 49.7 days). Compare values by unsigned difference.
uint32_t hrt_millis32();

// `micros` / 1000 truncated to 32 bits, exactly as the 64-bit division
// would give it, from three 32-bit divisions (the chip's own instruction)
// instead of the C library's 64-bit division routine. Any value, any
// context; no side effects.
uint32_t hrt_micros_to_millis32(uint64_t micros);
