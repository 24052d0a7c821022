#include "arch.h"
#include "os/ch.h"
#include "stm32g4.h"

using namespace stm32g4;

namespace {

// PRIGROUP 3: priority bits 7:4 (the four this core has) are all pre-emption.
constexpr uint32_t kPrigroupAllPreemption = 3;
constexpr uint32_t kPriorityByte = 0xFF;

alignas(8) uint8_t idle_wa[CH_IDLE_WA_SIZE];

void set_handler_priority(uint32_t reg, uint32_t shift, uint32_t prio) {
    arch::reg_write(reg, (arch::reg_read(reg) & ~(kPriorityByte << shift)) | ((prio << NVIC_PRIO_Pos) << shift));
}

}  // namespace

thread_t ch_threads[CH_THREAD_COUNT];

void chSysInit() {
    arch::set_basepri(CH_KERNEL_LOCK_BASEPRI);
    arch::enable_irq();
    arch::reg_write(SCB_AIRCR, SCB_AIRCR_VECTKEY | (kPrigroupAllPreemption << SCB_AIRCR_PRIGROUP_Pos));
    arch::reg_set(DEMCR, DEMCR_TRCENA);
    arch::reg_set(DWT_CTRL, DWT_CTRL_CYCCNTENA);
    set_handler_priority(SCB_SHPR2, SCB_SHPR2_SVCALL_Pos, CH_SVCALL_PRIORITY);
    set_handler_priority(SCB_SHPR3, SCB_SHPR3_PENDSV_Pos, CH_PENDSV_PRIORITY);
    ch_threads[0] = {"main", NORMALPRIO, nullptr, 0};
    ch_threads[1] = {"idle", IDLEPRIO, idle_wa, sizeof idle_wa};
    ch_vt_init();
    arch::set_basepri(0);
}

// The kernel's SVCall entry. A context switch is requested through SVC only
// when there is another thread to run; this kernel's only other thread is the
// idle loop, which the main thread replaces by waiting in place, so a call
// finds nothing to switch and returns.
extern "C" void SVC_Handler(void) {}
