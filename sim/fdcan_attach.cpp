/*
 * Ties one CAN bus to the machine during static initialisation: constructing attach_once registers
 * the bus as an event source and attaches it to FDCAN1.
 */
#include "fdcan_attach.h"

#include "machine.h"

namespace sim {

namespace {

CanBus bus(machine(), "can0");

class BusSource : public EventSource {
public:
    Time next_event() const override { return bus.next_event(); }
    void on_time(Time now) override { bus.on_time(now); }
};

BusSource bus_source;

// Defined after bus and bus_source, so both are constructed before it uses them.
struct Attach {
    Attach() {
        machine().add_source(&bus_source);
        fdcan1().attach(&bus);
        machine().fresh_hooks.push_back([] {
            bus.reset();
            fdcan1().attach(&bus);
        });
    }
} attach_once;

}  // namespace

Fdcan& fdcan1() { return machine().board().fdcan1; }
CanBus& board_can_bus() { return bus; }
ModelContext& machine_context() { return machine(); }

}  // namespace sim
