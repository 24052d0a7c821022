#include "node_can_stats.h"

namespace testsupport {

// No vptr check: it would refer to type information the firmware lacks.
__attribute__((no_sanitize("vptr"))) ChibiOS::CanDriverStats node_can_stats() {
    const ChibiOS::CANIface* iface = ChibiOS::CANIface::can_ifaces[0];
    return iface ? iface->get_stats() : ChibiOS::CanDriverStats{};
}

}  // namespace testsupport
