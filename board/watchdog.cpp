#include "board/watchdog.h"

#include "arch.h"

namespace {

constexpr uint32_t kIwdgBase = 0x40003000;
constexpr uint32_t IWDG_KR = kIwdgBase + 0x00;
constexpr uint32_t IWDG_PR = kIwdgBase + 0x04;
constexpr uint32_t IWDG_RLR = kIwdgBase + 0x08;
constexpr uint32_t kIwdgKeyUnlock = 0x5555;
constexpr uint32_t kIwdgKeyStart = 0xCCCC;
constexpr uint32_t kIwdgKeyReload = 0xAAAA;
constexpr uint32_t kIwdgPrDiv16 = 2;
constexpr uint32_t kIwdgReloadMax = 0xFFF;  // with LSI/16: 2048 ms at 32 kHz

constexpr uint32_t RCC_CSR = 0x40021094;
constexpr uint32_t RCC_CSR_RMVF = 1u << 23;
constexpr uint32_t RCC_CSR_IWDGRSTF = 1u << 29;

// RCC_CSR as it read at the first look that found a flag set; 0 until then.
uint32_t reset_reason = 0;
bool watchdog_enabled = false;

}  // namespace

void stm32_watchdog_init() {
    // No IWDG_SR polling between the writes: each register is written once
    // and the start key does not depend on the updates having landed.
    arch::reg_write(IWDG_KR, kIwdgKeyUnlock);
    arch::reg_write(IWDG_PR, kIwdgPrDiv16);
    arch::reg_write(IWDG_RLR, kIwdgReloadMax);
    arch::reg_write(IWDG_KR, kIwdgKeyStart);
    watchdog_enabled = true;
}

void stm32_watchdog_pat() {
    if (!watchdog_enabled) return;
    arch::reg_write(IWDG_KR, kIwdgKeyReload);
}

void stm32_watchdog_save_reason() {
    if (reset_reason != 0) return;
    reset_reason = arch::reg_read(RCC_CSR);
}

void stm32_watchdog_clear_reason() {
    // RMVF alone: LSION is written 0 as well, which is harmless because the
    // resident loader runs nothing on LSI and a watchdog start forces it on.
    arch::reg_write(RCC_CSR, RCC_CSR_RMVF);
}

bool stm32_was_watchdog_reset() {
    stm32_watchdog_save_reason();
    return (reset_reason & RCC_CSR_IWDGRSTF) != 0;
}
