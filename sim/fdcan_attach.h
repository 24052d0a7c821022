// FDCAN1 and the board's CAN bus on the host machine (machine.h).
//
// The models are written against a ModelContext; this attaches them to the
// host runner: a context on machine(), FDCAN1's two register blocks on the
// address bus, its clock enable and reset pulse from the RCC model (APB1ENR1
// and APB1RSTR1 bit 25), and the bus "can0" as an event source. A fresh
// board (power_on_fresh) empties the bus of traffic and faults; test peers
// attach to board_can_bus() themselves.
#pragma once

#include "can_bus.h"
#include "fdcan.h"

namespace sim {

Fdcan& fdcan1();
CanBus& board_can_bus();
// The host machine as a model context, for peers that need one.
ModelContext& machine_context();

}  // namespace sim
