// The counters of the FDCAN1 driver instance that owns the controller (the
// CAN node's interface once it has started), read from outside the
// firmware. Tests compiled with type information may call this although the
// firmware has none.
#pragma once

#include "hal_chibios/CANFDIface.h"

namespace testsupport {

// A copy of the owning instance's counters; all zero while none owns the
// controller (before the node's first init of this boot).
ChibiOS::CanDriverStats node_can_stats();

}  // namespace testsupport
