#include "arch.h"
#include "os/ch.h"

namespace {

constexpr uint32_t SCB_AIRCR = 0xE000ED0C;
constexpr uint32_t SCB_SHPR2 = 0xE000ED1C;
constexpr uint32_t SCB_SHPR3 = 0xE000ED20;
constexpr uint32_t SCB_DEMCR = 0xE000EDFC;
constexpr uint32_t DWT_CTRL = 0xE0001000;
constexpr uint32_t AIRCR_VECTKEY = 0x05FAu << 16;
constexpr uint32_t AIRCR_PRIGROUP_SHIFT = 8;
// PRIGROUP 3: priority bits 7:4 (the four this core has) are all pre-emption.
constexpr uint32_t kPrigroupAllPreemption = 3;
constexpr uint32_t DEMCR_TRCENA = 1u << 24;
constexpr uint32_t DWT_CTRL_CYCCNTENA = 1u << 0;
constexpr uint32_t SHPR2_SVCALL_SHIFT = 24;
constexpr uint32_t SHPR3_PENDSV_SHIFT = 16;
constexpr uint32_t kPriorityShift = 4;
constexpr uint32_t kPriorityByte = 0xFF;

alignas(8) uint8_t idle_wa[CH_IDLE_WA_SIZE];

void set_handler_priority(uint32_t reg, uint32_t shift, uint32_t prio) {
    arch::reg_write(reg, (arch::reg_read(reg) & ~(kPriorityByte << shift)) | ((prio << kPriorityShift) << shift));
}

}  // namespace

thread_t ch_threads[CH_THREAD_COUNT];

void chSysInit() {
    arch::set_basepri(CH_KERNEL_LOCK_BASEPRI);
    arch::enable_irq();
    arch::reg_write(SCB_AIRCR, AIRCR_VECTKEY | (kPrigroupAllPreemption << AIRCR_PRIGROUP_SHIFT));
    arch::reg_set(SCB_DEMCR, DEMCR_TRCENA);
    arch::reg_set(DWT_CTRL, DWT_CTRL_CYCCNTENA);
    set_handler_priority(SCB_SHPR2, SHPR2_SVCALL_SHIFT, CH_SVCALL_PRIORITY);
    set_handler_priority(SCB_SHPR3, SHPR3_PENDSV_SHIFT, CH_PENDSV_PRIORITY);
    ch_threads[0] = {"main", NORMALPRIO, nullptr, 0};
    ch_threads[1] = {"idle", IDLEPRIO, idle_wa, sizeof idle_wa};
    ch_vt_init();
    arch::set_basepri(0);
}
