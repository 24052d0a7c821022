#include "fdcan_attach.h"

#include "machine.h"
#include "rcc.h"

namespace sim {

namespace {

constexpr unsigned kFdcanEnableBit = 25;  // APB1ENR1.FDCANEN, APB1RSTR1.FDCANRST

Fdcan model(machine());
CanBus bus(machine(), "can0");

void sync_clock() { model.set_clocked(rcc_enabled(rcc::APB1ENR1, kFdcanEnableBit)); }

// A context-built register block as the machine's bus sees one.
class OnMachine : public Peripheral {
public:
    explicit OnMachine(Peripheral& p) : Peripheral(p.ctx(), p.name(), p.base(), p.size()), p_(p) {}
    uint32_t read(uint32_t offset, Width w) override {
        sync_clock();
        return p_.read(offset, w);
    }
    void write(uint32_t offset, uint32_t value, Width w) override {
        sync_clock();
        p_.write(offset, value, w);
    }
    void reset(ResetKind kind) override { p_.reset(kind); }
    Time next_event() const override { return p_.next_event(); }
    void on_time(Time now) override { p_.on_time(now); }

private:
    Peripheral& p_;
};

class BusSource : public EventSource {
public:
    Time next_event() const override { return bus.next_event(); }
    void on_time(Time now) override {
        sync_clock();
        bus.on_time(now);
    }
};

OnMachine regs(model.registers());
OnMachine ram(model.message_ram());
BusSource bus_source;

struct Attach {
    Attach() {
        machine().attach(&regs);
        machine().attach(&ram);
        machine().add_source(&bus_source);
        model.attach(&bus);
        rcc_on_peripheral_reset([](uint32_t offset, uint32_t bits) {
            if (offset == rcc::APB1RSTR1 && (bits & bit(kFdcanEnableBit))) model.peripheral_reset();
        });
        machine().fresh_hooks.push_back([] {
            bus.reset();
            model.attach(&bus);
        });
    }
} attach_once;

}  // namespace

Fdcan& fdcan1() { return model; }
CanBus& board_can_bus() { return bus; }
ModelContext& machine_context() { return machine(); }

}  // namespace sim
