#include "hrt.h"

#include "os/ch.h"

// In SRAM, as the kernel's time stamp it reads: interrupt handlers that run
// while the flash is busy call it.
ARCH_RAMFUNC uint64_t hrt_micros64() {
    // A caller already running masked (the kernel lock or above) keeps its
    // mask: restoring 0 here would open the lock under its feet.
    if (arch::get_basepri() != 0) return chVTGetTimeStampI();
    chSysLock();
    const uint64_t now = chVTGetTimeStampI();
    chSysUnlock();
    return now;
}

uint32_t hrt_micros_to_millis32(uint64_t micros) {
    // Long division in base 2^16 of the low word, after the high word's
    // remainder: whole multiples of 2^32 in the high word only add whole
    // multiples of 2^32 ms, which the 32-bit result drops. Every partial
    // dividend stays below 1000 * 2^16, so each quotient digit fits 16 bits.
    constexpr uint32_t kMicrosPerMilli = 1000;
    constexpr uint32_t kDigitBits = 16;
    constexpr uint32_t kDigitMask = 0xFFFF;
    constexpr uint32_t kWordBits = 32;
    const uint32_t high = uint32_t(micros >> kWordBits);
    const uint32_t low = uint32_t(micros);
    const uint32_t upper = (high % kMicrosPerMilli) << kDigitBits | low >> kDigitBits;
    const uint32_t lower = (upper % kMicrosPerMilli) << kDigitBits | (low & kDigitMask);
    return (upper / kMicrosPerMilli) << kDigitBits | lower / kMicrosPerMilli;
}

uint32_t hrt_millis32() { return hrt_micros_to_millis32(hrt_micros64()); }
