#include "hrt.h"

#include "os/ch.h"

uint64_t hrt_micros64() {
    // A caller already running masked (the kernel lock or above) keeps its
    // mask: restoring 0 here would open the lock under its feet.
    if (arch::get_basepri() != 0) return chVTGetTimeStampI();
    chSysLock();
    const uint64_t now = chVTGetTimeStampI();
    chSysUnlock();
    return now;
}

uint32_t hrt_millis32() {
    constexpr uint64_t kMicrosPerMilli = 1000;
    return uint32_t(hrt_micros64() / kMicrosPerMilli);
}
