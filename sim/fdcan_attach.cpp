/*
 * Looks everything up through machine() on each call and stores no reference.
 */
#include "fdcan_attach.h"

#include "machine.h"

namespace sim {

Fdcan& fdcan1() { return machine().board().fdcan1; }
CanBus& board_can_bus() { return machine().can_bus(); }
ModelContext& machine_context() { return machine(); }

}  // namespace sim
