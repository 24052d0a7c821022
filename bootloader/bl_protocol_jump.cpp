// Hand-off from the loader to the application image.
#include "arch.h"
#include "bl_protocol.h"
#include "board/board_config.h"
#include "board/watchdog.h"
#include "CheckFirmware.h"
#include "os/ch.h"
#include "stm32g4.h"
#include "support.h"

using namespace stm32g4;

namespace {

constexpr uint32_t kStackWordAt = board_config::kAppBase;
constexpr uint32_t kEntryWordAt = board_config::kAppBase + 4;

bool lead_words_programmed() {
    for (uint32_t i = 0; i < kLeadWordCount; i++) {
        if (arch::mem_read32(board_config::kAppBase + 4 * i) == kErasedWord) return false;
    }
    return true;
}

bool entry_inside_area(uint32_t entry) {
    return entry >= board_config::kAppBase && entry - board_config::kAppBase < board_info.fw_size;
}

// Each enable and its sleep-mode enable go to 0; the read-back makes sure
// the clocks are off before the next group is touched.
void stop_apb_clocks() {
    arch::reg_write(RCC_APB1ENR1, 0);
    arch::reg_write(RCC_APB1SMENR1, 0);
    (void)arch::reg_read(RCC_APB1SMENR1);
    arch::reg_write(RCC_APB1ENR2, 0);
    arch::reg_write(RCC_APB1SMENR2, 0);
    (void)arch::reg_read(RCC_APB1SMENR2);
    arch::reg_write(RCC_APB2ENR, 0);
    arch::reg_write(RCC_APB2SMENR, 0);
    (void)arch::reg_read(RCC_APB2SMENR);
}

}  // namespace

void jump_to_app() {
    if (check_good_firmware() != ImageValid) {
        led_set(led_state::blink_slow);
        return;
    }
    jump_to_checked_app();
}

void jump_to_checked_app() {
    if (!lead_words_programmed()) return;
    const uint32_t entry = arch::mem_read32(kEntryWordAt);
    if (!entry_inside_area(entry)) return;

    // From here on the application has one watchdog period to its first
    // reload.
    stm32_watchdog_init();
    stm32_watchdog_pat();
    flash_set_keep_unlocked(false);
    led_set(led_state::steady_off);
    // Masked before the clocks stop: a handler of an unclocked peripheral
    // could not clear its flag and would run again until the watchdog bites.
    arch::disable_irq();
    stop_apb_clocks();

    arch::reg_write(SCB_VTOR, board_config::kAppBase);
    arch::set_basepri(CH_KERNEL_LOCK_BASEPRI);
    // The new VTOR and BASEPRI must be in force at the image's first
    // instruction.
    arch::dsb();
    arch::isb();
    arch::jump_to_image(arch::mem_read32(kStackWordAt), entry);
}
