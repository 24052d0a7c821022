// The independent watchdog and the reset flags of the reset controller.
//
// The loader starts the watchdog only when it hands over to the
// application, and reloads it once there; the resident loader never arms
// it. The reset flags are latched once per run so that a caller still sees
// why this run started after the hardware flags have been cleared.
#pragma once

#include <cstdint>

// Starts the independent watchdog with a 2048 ms time-out (LSI / 16, reload
// 4095) and marks it enabled for stm32_watchdog_pat. Does not poll IWDG_SR
// between the writes. Once started only a reset stops it.
void stm32_watchdog_init();

// Reloads the watchdog when stm32_watchdog_init has run in this boot;
// otherwise writes nothing.
void stm32_watchdog_pat();

// Latches RCC_CSR when no copy is held yet (the copy is still 0). Flags that
// read all zero are read again at the next call. Runs at the end of the
// platform start-up, before main.
void stm32_watchdog_save_reason();

// Clears the hardware reset flags (RCC_CSR.RMVF). The latched copy is kept,
// so stm32_was_watchdog_reset keeps its answer for the rest of the run.
void stm32_watchdog_clear_reason();

// True when the latched reset flags show a reset by the independent
// watchdog (IWDGRSTF). Latches the flags first if that has not happened.
bool stm32_was_watchdog_reset();
