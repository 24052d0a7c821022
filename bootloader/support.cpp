// Serial port access for the command protocol (support.h, serial section).
#include <cstring>

#include "os/serial.h"
#include "support.h"

namespace {
// A failed or short read pauses before returning, which paces the idle
// poll of the protocol loop.
constexpr sysinterval_t kFailedReadPause = 500;  // µs
constexpr uint32_t kTicksPerMs = 1000;
constexpr sysinterval_t kWriteTimeout = 100000;  // µs, per full output queue
constexpr uint8_t kReadPort = 0;                 // the only port a host can be heard on
}  // namespace

SerialDriver* const uarts[] = {&SD1};
uint8_t last_uart = 0;
uint8_t locked_uart = kNoUartLock;
SerialConfig sercfg = {};

void init_uarts() {
    sercfg.speed = kDefaultBaud;
    sdStart(uarts[0], &sercfg);
}

void port_setbaud(uint32_t baud) {
    std::memset(&sercfg, 0, sizeof sercfg);
    sercfg.speed = baud;
    // The driver refuses a speed it cannot produce and keeps the old one.
    sdStart(uarts[last_uart], &sercfg);
}

bool port_baud_supported(uint32_t baud) { return sd_baud_supported(uarts[last_uart], baud); }

void lock_bl_port() { locked_uart = last_uart; }

bool cin_data(uint8_t* buf, uint8_t n, uint32_t timeout_ms) {
    if (locked_uart != kNoUartLock && locked_uart != kReadPort) {
        chThdSleep(kFailedReadPause);
        return false;
    }
    // Long enough never to be taken for TIME_INFINITE.
    const uint64_t ticks = uint64_t(timeout_ms) * kTicksPerMs;
    const sysinterval_t timeout = ticks < TIME_INFINITE ? sysinterval_t(ticks) : TIME_INFINITE - 1;
    if (chnReadTimeout(uarts[kReadPort], buf, n, timeout) == n) {
        last_uart = kReadPort;
        return true;
    }
    chThdSleep(kFailedReadPause);
    return false;
}

int cin(uint32_t timeout_ms) {
    uint8_t c = 0;
    return cin_data(&c, 1, timeout_ms) ? c : -1;
}

int cin_word(uint32_t* word, uint32_t timeout_ms) {
    // Bytes land in memory order: on this little-endian core the first byte
    // received is the least significant.
    return cin_data(reinterpret_cast<uint8_t*>(word), 4, timeout_ms) ? 0 : -1;
}

void cout(const uint8_t* data, uint32_t len) { chnWriteTimeout(uarts[last_uart], data, len, kWriteTimeout); }
