// The host board's FDCAN1 (a model of the Board) and the board's CAN bus
// "can0", which the host runner owns (Machine::can_bus()). A fresh board
// (power_on_fresh) empties the bus of traffic and faults and joins FDCAN1
// to it again; test peers attach to board_can_bus() themselves.
#pragma once

#include "can_bus.h"
#include "fdcan.h"

namespace sim {

Fdcan& fdcan1();
CanBus& board_can_bus();
// The host machine as a model context, for peers that need one.
ModelContext& machine_context();

}  // namespace sim
