// System services of the HAL: the clocks everything above the board reads.
#pragma once

#include <cstdint>

namespace Orvel_HAL {

// ---------------------------------------------------------------- clocks
// Both run on the system timer from its start; see board/hrt.h.

// Microseconds since the system timer started (hrt_micros64). Any context.
uint64_t micros64();

// Milliseconds since the system timer started, wrapping after 2^32 ms
// (hrt_millis32). Compare by unsigned difference. Any context.
uint32_t millis();

}  // namespace Orvel_HAL

// ---------------------------------------------------------------- stopping

namespace Orvel_HAL {

// Halts the system with `fmt` as the kernel's halt reason (chSysHalt):
// interrupts disabled, the text left where a debugger reads it
// (chSysGetHaltReason). The further arguments are not formatted. Never
// returns; should the halt ever come back, loops in place.
[[noreturn]] void panic(const char* fmt, ...);

}  // namespace Orvel_HAL

// Fault handlers, named by the vector table. None returns: each copies what
// a debugger needs into its own stack frame and stops the processor there.
// The copy is the main thread's extended exception frame, 104 bytes from
// the process stack pointer (even when the fault was taken on the main
// stack): R0-R3, R12, LR, return PC, xPSR, S0-S15, FPSCR, a reserved word.
extern "C" {
// HardFault, and BusFault (BusFault_Handler is the same function): the
// frame, IPSR and SCB BFAR (0xE000ED38).
void HardFault_Handler(void);
void BusFault_Handler(void);
// MemManage: the frame, IPSR and SCB MMFAR (0xE000ED34).
void MemManage_Handler(void);
// UsageFault: runs the hard-fault handler.
void UsageFault_Handler(void);
// NMI: stops in place.
void NMI_Handler(void);
}
