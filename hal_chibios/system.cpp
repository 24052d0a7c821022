#include "system.h"

#include "arch.h"
#include "board/hrt.h"
#include "os/ch.h"
#include "stm32g4.h"

using namespace stm32g4;

// ---------------------------------------------------------------- clocks

namespace Orvel_HAL {

// In SRAM: the CAN receive interrupt stamps frames with it while the flash
// is busy.
ARCH_RAMFUNC uint64_t micros64() { return hrt_micros64(); }

uint32_t millis() { return hrt_millis32(); }

}  // namespace Orvel_HAL

// ---------------------------------------------------------------- stopping

namespace {

// R0-R3, R12, LR, PC, xPSR, S0-S15, FPSCR, reserved: the extended frame.
constexpr uint32_t kExtendedFrameWords = 26;
static_assert(kExtendedFrameWords * 4 == 104, "the extended exception frame is 104 bytes");

// The copies live in this frame, which stays on the handler's stack while
// the processor loops: volatile keeps the compiler from dropping them.
[[noreturn]] void stop_with_frame(uint32_t fault_address_register, const char* why) {
    volatile uint32_t frame[kExtendedFrameWords];
    const uint32_t psp = arch::get_psp();
    for (uint32_t i = 0; i < kExtendedFrameWords; ++i) frame[i] = arch::mem_read32(psp + 4 * i);
    volatile uint32_t active_exception = arch::get_ipsr();
    volatile uint32_t fault_address = arch::reg_read(fault_address_register);
    (void)frame;
    (void)active_exception;
    (void)fault_address;
    arch::stop_here(why);
}

}  // namespace

namespace Orvel_HAL {

void panic(const char* fmt, ...) {
    chSysHalt(fmt);
    for (;;) {
    }
}

}  // namespace Orvel_HAL

extern "C" {

void HardFault_Handler(void) { stop_with_frame(SCB_BFAR, "HardFault"); }
void BusFault_Handler(void) __attribute__((alias("HardFault_Handler")));
void MemManage_Handler(void) { stop_with_frame(SCB_MMFAR, "MemManage"); }
void UsageFault_Handler(void) { HardFault_Handler(); }
void NMI_Handler(void) { arch::stop_here("NMI"); }

}  // extern "C"
