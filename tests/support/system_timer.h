// Starts the system timer on the modelled board as the platform start-up
// does, for tests that run firmware code without a full boot.
#pragma once

namespace testsupport {

// st_lld_init, ch_vt_init, then TIM2's interrupt (IRQ 28) enabled in the
// NVIC at priority 7. Call from firmware context (inside run()).
void start_system_timer();

}  // namespace testsupport
