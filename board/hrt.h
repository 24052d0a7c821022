// High-resolution time of the board: microseconds and milliseconds since
// the system timer started, from the kernel's 64-bit time stamp.
#pragma once

#include <cstdint>

// Microseconds since the system timer started. Callable from threads and
// interrupt handlers, inside or outside the kernel lock: takes the lock only
// when BASEPRI is 0, and then puts it back to 0; otherwise leaves BASEPRI
// as it found it. One counter read, no division, no waiting.
uint64_t hrt_micros64();

// Milliseconds since the system timer started: hrt_micros64() / 1000 as an
// exact 64-bit division, truncated to 32 bits (wraps after 2^32 ms, about
// 49.7 days). Compare values by unsigned difference.
uint32_t hrt_millis32();
