// Our small kernel layer: the RTOS calls the loader makes, with the RTOS's
// names. One kernel tick is one microsecond.
//
// The system runs one thread of its own (main) plus idle; waiting is done by
// sleeping the core until an interrupt (WFI), which is what the idle thread
// would do, so no context switch is ever needed.
#pragma once

#include <cstdint>

#include "arch.h"

using sysinterval_t = uint32_t;  // ticks (µs)
using systimestamp_t = uint64_t;

constexpr uint32_t CH_KERNEL_LOCK_BASEPRI = 0x30;  // masks priorities 3 to 15

// Kernel lock: BASEPRI 0x30, the same from threads and interrupt handlers.
inline void chSysLock() { arch::set_basepri(CH_KERNEL_LOCK_BASEPRI); }
inline void chSysUnlock() { arch::set_basepri(0); }
inline void chSysLockFromISR() { arch::set_basepri(CH_KERNEL_LOCK_BASEPRI); }
inline void chSysUnlockFromISR() { arch::set_basepri(0); }

// Interrupt prologue and epilogue around every handler that uses the kernel.
// With no thread to switch to, the epilogue has nothing to reschedule.
inline void CH_IRQ_PROLOGUE() {}
inline void CH_IRQ_EPILOGUE() {}

// Halts the system: interrupts off, reason recorded for a debugger,
// memory_flush_all and system_halt_hook, then stays here. Never returns.
[[noreturn]] void chSysHalt(const char* reason);
// The text given to the last chSysHalt, or nullptr while running.
const char* chSysGetHaltReason();
