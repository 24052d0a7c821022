#include "board/watchdog.h"

#include "arch.h"
#include "stm32g4.h"

using namespace stm32g4;

namespace {

constexpr uint32_t kIwdgReloadMax = 0xFFF;  // with LSI/16: 2048 ms at 32 kHz

// RCC_CSR as it read at the first look that found a flag set; 0 until then.
uint32_t reset_reason = 0;
bool watchdog_enabled = false;

}  // namespace

void stm32_watchdog_init() {
    // No IWDG_SR polling between the writes: each register is written once
    // and the start key does not depend on the updates having landed.
    arch::reg_write(IWDG_KR, IWDG_KEY_UNLOCK);
    arch::reg_write(IWDG_PR, IWDG_PR_DIV16);
    arch::reg_write(IWDG_RLR, kIwdgReloadMax);
    arch::reg_write(IWDG_KR, IWDG_KEY_START);
    watchdog_enabled = true;
}

void stm32_watchdog_pat() {
    if (!watchdog_enabled) return;
    arch::reg_write(IWDG_KR, IWDG_KEY_RELOAD);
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
