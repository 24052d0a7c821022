// The loader's resident side: the status LED with its 1 ms step, the serial
// command protocol, and the start of the application image.
#pragma once

#include <cstdint>

#include "os/ch.h"

// ---------------------------------------------------------------------------
// Status LED and countdown timers
//
// A kernel virtual timer runs sys_tick_handler every millisecond once the
// serial protocol has armed it. The step blinks the status LED according to
// `led_state` and counts both `timer` elements down to 0. Main-thread code
// writes `led_state` and the countdowns without a lock: each is one aligned
// store and the step's decrements happen wholly inside its interrupt.
// ---------------------------------------------------------------------------

// What the status LED shows. The global variable below has the same name;
// write `led_state::blink_fast` etc. for the values (a qualified name finds
// the type) and `enum led_state` where the type itself is meant.
enum class led_state : uint8_t {
    blink_fast = 0,  // toggled every 50 ms: waiting resident
    steady_on = 1,   // lit: erase blank check
    steady_off = 2,  // dark: erasing, programming, application started
    blink_slow = 3,  // toggled every 1000 ms: no valid application image
};

// Indices into `timer`.
constexpr uint32_t kTimerStayResident = 0;  // loaded by the serial protocol
constexpr uint32_t kTimerBlink = 1;         // owned by the 1 ms step
constexpr uint32_t kTimerCount = 2;

// Delay between two steps, in kernel ticks (1 tick = 1 µs).
constexpr sysinterval_t kSysTickInterval = 1000;

// The current LED state; blink_fast (0) at start.
extern volatile enum led_state led_state;

// Millisecond countdowns, 0 at start; each stops at 0.
extern volatile uint32_t timer[kTimerCount];

// The virtual timer that runs sys_tick_handler. Armed by its first user with
// chVTDoSetI(&systick_vt, kSysTickInterval, sys_tick_handler, nullptr) under
// the kernel lock; re-armed by every step; never stopped.
extern virtual_timer_t systick_vt;

// Stores `state` in `led_state`, then: blink_fast or blink_slow zero the
// blink countdown (the first toggle follows within 1 ms); steady_on lights
// the LED at once, steady_off darkens it at once. A value outside the enum
// is stored and nothing else happens: the step then neither blinks nor
// touches the pin.
void led_set(enum led_state state);

// The 1 ms step, run by the kernel from the system timer's interrupt:
// re-arms systick_vt for 1 ms from now (under the kernel lock, released to
// BASEPRI 0 afterwards), decrements each non-zero countdown, and toggles the
// LED when a blinking state's countdown has reached 0, reloading it with 50
// or 1000. `vtp` and `arg` are not read. Never call it from the main thread.
void sys_tick_handler(virtual_timer_t* vtp, void* arg);

// ---------------------------------------------------------------------------
// Start of the application image
// ---------------------------------------------------------------------------

// The image's first eight words (its vector table's head: stack pointer,
// entry address, fault vectors). The serial protocol holds them back until
// the boot command, and jump_to_app refuses an image where one is erased.
constexpr uint32_t kLeadWordCount = 8;
constexpr uint32_t kErasedWord = 0xFFFFFFFF;

// Checks the image (check_good_firmware) and, when it is valid, its lead
// words (the first eight, all programmed) and its entry address (inside the
// application area), then hands the processor over: watchdog started and
// reloaded, flash keep-unlocked mode ended and the controller locked, LED
// dark, PRIMASK set, every APB clock stopped, VTOR at the image, BASEPRI
// 0x30, both stack pointers at word 0, branch to word 1. Returns only when
// it refuses: after an invalid check with the LED set to blink_slow, or
// after a refused lead word or entry address with nothing changed at all.
void jump_to_app();

// jump_to_app without the image check, for a caller that has just had
// check_good_firmware report ImageValid and has written no flash since:
// the check reads the whole image, and a start at once must not pay for it
// twice. Returns only when it refuses the lead words or the entry address,
// with nothing changed at all.
void jump_to_checked_app();

// ---------------------------------------------------------------------------
// Serial command protocol
// ---------------------------------------------------------------------------

// Runs the serial command protocol with fresh protocol state and returns in
// two cases only: the stay-resident window of `timeout_ms` ran out before a
// host took over (0 = no window: wait for the host for ever), or the host
// sent the boot command, whose held-back lead words are then in flash.
// While no command byte waits, gives the processor to the CAN node
// (can_update). The first call arms the 1 ms step (systick_vt); later calls
// leave it running. Never starts the application itself.
void bootloader(uint32_t timeout_ms);

// True when the next byte on the serial port, within `timeout_ms`, is the
// end-of-command byte 0x20. Consumes that byte (or whatever came instead).
bool wait_for_eoc(uint32_t timeout_ms);

// Sends the status reply "carried out": 0x12 0x10.
void sync_response();
