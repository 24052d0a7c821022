// Views of the system control block model for tests and the image start.
#pragma once

#include <cstdint>

namespace sim {

uint32_t scb_vtor();
uint32_t scb_cpacr();
uint32_t scb_fpccr();
uint32_t scb_demcr();
// What a fault leaves in MMFAR and BFAR, for fault-handler tests.
void scb_set_fault_address(uint32_t mmfar, uint32_t bfar);

}  // namespace sim
