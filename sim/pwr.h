// Power controller model (PWR, 0x40007000): core voltage range and its
// scaling flag, the regulator's range-1 sub-mode, the backup-domain write
// enable, and the wake-up / pull control registers kept as written.
#pragma once

#include <cstdint>

namespace sim {

// True while PWR_CR1.DBP is set: RCC_BDCR, RTC and TAMP accept writes.
// The TAMP and RCC models ask this before every backup-domain write.
bool pwr_backup_writable();

// PWR_CR1.VOS as last accepted (1 = range 1, 2 = range 2).
uint32_t pwr_voltage_range();
// True while PWR_SR2.VOSF is set (the regulator is still settling).
bool pwr_voltage_scaling();
// True when PWR_CR5.R1MODE is 0: range-1 boost, rated up to 170 MHz.
bool pwr_range1_boost();

// The register at `offset` as the firmware would read it, without the cost
// of a bus access. For tests.
uint32_t pwr_peek(uint32_t offset);

// Number of PWR register accesses made while RCC_APB1ENR1.PWREN was clear.
// The chip does not support those; the model still performs them so that
// driver tests need not run the bring-up first, and counts them here.
uint32_t pwr_unclocked_accesses();

}  // namespace sim
