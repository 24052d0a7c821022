/*
 * Renews the process-wide machine: flash faults, counters and unique ID are set before the
 * power-on, the vector table after it.
 */
#include "runner_view.h"

#include "dbgmcu.h"
#include "startup.h"

namespace testsupport {

sim::Machine& fresh_host_board() {
    sim::Machine& m = sim::machine();
    m.board().flash_ctrl.clear_faults();
    m.board().flash_ctrl.reset_counters();
    sim::set_unique_id(sim::dbgmcu::kDefaultUid[0], sim::dbgmcu::kDefaultUid[1], sim::dbgmcu::kDefaultUid[2]);
    m.power_on_fresh();
    m.set_vector_table(vector_table.entry, kVectorCount);
    return m;
}

}  // namespace testsupport
