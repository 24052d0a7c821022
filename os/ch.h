// Our small kernel layer: the RTOS calls the loader makes, with the RTOS's
// names. One kernel tick is one microsecond.
//
// The system runs one thread of its own (main) plus idle; waiting is done by
// sleeping the core until an interrupt (WFI), which is what the idle thread
// would do, so no context switch is ever needed.
#pragma once

#include <cstdint>

#include "arch.h"
#include "stm32g4.h"

using sysinterval_t = uint32_t;  // ticks (µs)
using systimestamp_t = uint64_t;

constexpr uint32_t CH_KERNEL_LOCK_BASEPRI = 0x30;  // masks priorities 3 to 15

// Kernel lock: BASEPRI 0x30, the same from threads and interrupt handlers.
ARCH_INLINE void chSysLock() { arch::set_basepri(CH_KERNEL_LOCK_BASEPRI); }
ARCH_INLINE void chSysUnlock() { arch::set_basepri(0); }
ARCH_INLINE void chSysLockFromISR() { arch::set_basepri(CH_KERNEL_LOCK_BASEPRI); }
ARCH_INLINE void chSysUnlockFromISR() { arch::set_basepri(0); }

// Interrupt prologue and epilogue around every handler that uses the kernel.
// With no thread to switch to, the epilogue has nothing to reschedule.
ARCH_INLINE void CH_IRQ_PROLOGUE() {}
ARCH_INLINE void CH_IRQ_EPILOGUE() {}

// Halts the system: interrupts off, reason recorded for a debugger,
// memory_flush_all and system_halt_hook, then stays here. Never returns.
[[noreturn]] void chSysHalt(const char* reason);
// The text given to the last chSysHalt, or nullptr while running.
const char* chSysGetHaltReason();

// ---------------------------------------------------------------- time
//
// The system timer is TIM2, a free-running 32-bit counter at 1 MHz; one
// count is one kernel tick. The kernel is tick-less: compare channel 1 is
// programmed for the nearest virtual-timer expiry and its interrupt is
// enabled only while a timer is pending.

using systime_t = uint32_t;  // the counter itself, wraps every 2^32 µs

constexpr sysinterval_t TIME_IMMEDIATE = 0;
constexpr sysinterval_t TIME_INFINITE = 0xFFFFFFFF;
// Alarms are never programmed closer than this to the counter, so that the
// counter cannot pass the compare value before the write lands.
constexpr sysinterval_t CH_CFG_ST_TIMEDELTA = 10;

// Interrupt line and priority of the system timer (IRQ 28, VectorB0);
// enabling it in the NVIC is the platform start-up's job.
constexpr int ST_TIM2_IRQ = int(stm32g4::TIM2_IRQn);
constexpr uint32_t ST_TIM2_IRQ_PRIORITY = 7;

struct ch_virtual_timer;
using virtual_timer_t = ch_virtual_timer;
// Called from the timer interrupt with the kernel lock released; the timer
// is already disarmed, so the callback may re-arm it.
using vtfunc_t = void (*)(virtual_timer_t* vtp, void* par);

// A one-shot kernel timer. Opaque to callers: use only the chVT calls.
struct ch_virtual_timer {
    ch_virtual_timer* next;  // in the pending list while armed
    systime_t start;         // counter value when armed
    sysinterval_t delay;     // ticks from start to expiry
    vtfunc_t func;           // nullptr while not armed
    void* par;
};

// Sets up TIM2 as the system timer: its clock in run and sleep mode (RCC
// APB1ENR1/APB1SMENR1 TIM2EN), frozen while a debugger halts the core
// (DBGMCU_APB1FZR1 bit 0), 1 MHz from 168 MHz, full 32-bit period, no
// interrupt enabled, update event, counter started. Leaves the NVIC alone.
void st_lld_init();

// Kernel start of the time services: the time stamp becomes the counter
// value with upper half 0 and no timer is pending. Called by chSysInit,
// after st_lld_init. Never touches the timer registers except to read CNT.
void ch_vt_init();

// The counter now (ticks). Any context, no lock needed; wraps every 2^32 µs.
systime_t chVTGetSystemTimeX();

// 64-bit time stamp in µs: advances by the counter's progress since the
// previous call, modulo 2^32. Call with the kernel lock held, at least once
// per counter period (2^32 µs) for the value to stay exact.
systimestamp_t chVTGetTimeStampI();

// Marks a timer as not armed. Call once before its first use.
void chVTObjectInit(virtual_timer_t* vtp);

// Arms vtp to call func(vtp, par) `delay` ticks from now (at least
// CH_CFG_ST_TIMEDELTA; TIME_INFINITE is taken as the longest delay). A
// timer that is already armed is first disarmed. Kernel lock held; the call
// never waits and never runs a callback itself.
void chVTDoSetI(virtual_timer_t* vtp, sysinterval_t delay, vtfunc_t func, void* par);

// Disarms vtp if armed; its callback will not run. Kernel lock held.
void chVTDoResetI(virtual_timer_t* vtp);

// True while vtp is armed and its callback has not yet started.
bool chVTIsArmedI(const virtual_timer_t* vtp);

// Sleeps the calling thread (main) for `delay` ticks (µs), waiting with WFI
// until the system timer interrupt ends the sleep; other interrupts run
// meanwhile. Call with interrupts enabled and the kernel lock released.
// TIME_IMMEDIATE returns at once; TIME_INFINITE never returns.
void chThdSleep(sysinterval_t delay);

extern "C" {
// TIM2 interrupt (IRQ 28): clears the enabled status flags and runs the
// expired timers when compare 1 was among them.
void VectorB0(void);
}

// ---------------------------------------------------------------- kernel start

// A thread as a debugger finds it in ch_threads. The kernel never switches
// threads: main runs on the process stack and idle is only recorded.
struct ch_thread {
    const char* name;
    uint32_t prio;
    void* wa;          // work area (stack), nullptr for main (the process stack)
    uint32_t wa_size;  // bytes
};
using thread_t = ch_thread;

constexpr uint32_t NORMALPRIO = 128;
constexpr uint32_t IDLEPRIO = 1;
constexpr uint32_t CH_IDLE_WA_SIZE = 528;
constexpr uint32_t CH_THREAD_COUNT = 2;  // main, idle
constexpr uint32_t CH_SVCALL_PRIORITY = 2;
constexpr uint32_t CH_PENDSV_PRIORITY = 3;

// The thread records, main first. Read by a debugger.
extern thread_t ch_threads[CH_THREAD_COUNT];

// Starts the kernel: BASEPRI 0x30 and then interrupts enabled; priority
// grouping with all four priority bits pre-emptive; the DWT cycle counter
// on; SVCall priority 2, PendSV 3; the running code becomes thread "main"
// (priority 128) and "idle" (priority 1, 528-byte work area) is recorded;
// the time stamp starts (ch_vt_init); BASEPRI back to 0. Call once after
// halInit, with interrupts disabled. Returns with interrupts enabled.
void chSysInit();
