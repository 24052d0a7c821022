// What this kernel layer calls in the board above it. The board defines
// each of these; nothing here provides a default.
#pragma once

// Called by halInit after the serial driver's set-up and before the system
// timer starts, with interrupts still off. Takes and returns nothing; may
// set up board peripherals, must not sleep or use a kernel service.
void boardInit();

extern "C" {

// Called by chSysHalt with interrupts disabled, first of the two hooks:
// makes the contents of RAM visible to a debugger before the processor
// stops. Must return; must not use a kernel service.
void memory_flush_all(void);

// Called by chSysHalt after memory_flush_all, just before the processor
// stops in place. Must return; must not use a kernel service.
void system_halt_hook(void);
}
