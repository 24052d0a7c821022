// Independent watchdog model (IWDG at 0x40003000). Keys in IWDG_KR: 0xCCCC
// starts it, 0xAAAA reloads it, 0x5555 opens IWDG_PR, IWDG_RLR and
// IWDG_WINR for writing (any other key closes them). It counts down on the
// 32 kHz LSI in virtual time; reaching 0 requests a watchdog reset. Once
// started nothing but a reset stops it (the hardware-watchdog option is
// taken as off, so it never starts by itself).
//
// A start or reload loads the counter from IWDG_RLR and the divider from
// IWDG_PR as last written. IWDG_SR shows PVU/RVU/WVU for 5 LSI periods
// after a write of the matching register. A reload while the counter is
// above a window set in IWDG_WINR (below 0xFFF) is a watchdog reset too.
#pragma once

#include <cstdint>

#include "machine.h"

namespace sim {

constexpr uint32_t kIwdgBase = 0x40003000;

bool iwdg_running();
// Reload value and IWDG_PR field in effect since the last start or reload.
uint32_t iwdg_reload();
uint32_t iwdg_prescaler();
// The counter now (0 when stopped).
uint32_t iwdg_counter();
// Virtual time left until the reset; kNever when stopped.
Time iwdg_time_to_expiry();
// Number of reloads (0xAAAA) accepted while running, since the last reset.
uint32_t iwdg_reloads();

// LSI frequency in Hz (32000 at power-on); for testing a slow or fast RC
// oscillator. Takes effect at the next start or reload.
void iwdg_set_lsi_hz(uint32_t hz);

}  // namespace sim
