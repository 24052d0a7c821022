/*
 * Brings up the timer and virtual timers before their interrupt is given a priority and enabled.
 */
#include "system_timer.h"

#include "arch.h"
#include "os/ch.h"

namespace testsupport {

namespace {
constexpr uint32_t kNvicIser0 = 0xE000E100;
constexpr uint32_t kNvicIpr0 = 0xE000E400;
constexpr uint32_t kPriorityShift = 4;  // only bits 7:4 are implemented
}  // namespace

void start_system_timer() {
    st_lld_init();
    ch_vt_init();
    // IRQ 28 uses the register at 0xE000E41C with shift 0; priority 7 is stored as 0x70.
    const uint32_t ipr = kNvicIpr0 + (ST_TIM2_IRQ / 4) * 4;
    const uint32_t shift = (ST_TIM2_IRQ % 4) * 8;
    const uint32_t others = arch::reg_read(ipr) & ~(0xFFu << shift);
    arch::reg_write(ipr, others | ((ST_TIM2_IRQ_PRIORITY << kPriorityShift) << shift));
    // Zero bits written here leave other interrupts unchanged.
    arch::reg_write(kNvicIser0 + (ST_TIM2_IRQ / 32) * 4, 1u << (ST_TIM2_IRQ % 32));
}

}  // namespace testsupport
