#include "fdcan_attach.h"

#include "machine.h"
#include "rcc.h"

namespace sim {

namespace {

constexpr unsigned kFdcanEnableBit = 25;  // APB1ENR1.FDCANEN, APB1RSTR1.FDCANRST

class MachineContext : public ModelContext {
public:
    Time now() const override { return machine().now(); }
    void stall(Time dt) override { machine().stall(dt); }
    void set_irq(int irq, bool level) override { machine().set_irq_level(irq, level); }
    void record(const std::string& name, std::vector<Event::Field> fields) override {
        machine().record(name, std::move(fields));
    }
    void request_stop(StopKind kind, const std::string& reason) override {
        switch (kind) {
        case StopKind::ResetRequest: machine().request_reset(ResetCause::Software); break;
        case StopKind::WatchdogReset: machine().request_reset(ResetCause::Watchdog); break;
        case StopKind::PowerLoss:
            if (machine().running()) machine().end_run(BootEnd::PowerLoss, reason.c_str());
            break;
        case StopKind::Halt:
            if (machine().running()) machine().end_run(BootEnd::Halted, reason.c_str());
            break;
        }
    }
    void memory_changed(uint32_t, uint32_t) override {}
};

MachineContext context;
Fdcan model(context);
CanBus bus(context, "can0");

void sync_clock() { model.set_clocked(rcc_enabled(rcc::APB1ENR1, kFdcanEnableBit)); }

// A context-built register block as the machine's bus sees one.
class OnMachine : public Peripheral {
public:
    explicit OnMachine(ContextPeripheral& p) : Peripheral(p.name(), p.base(), p.size()), p_(p) {}
    uint32_t read(uint32_t offset) override {
        sync_clock();
        return p_.read(offset, Width::Word);
    }
    void write(uint32_t offset, uint32_t value) override {
        sync_clock();
        p_.write(offset, value, Width::Word);
    }
    void reset(ResetKind kind) override { p_.reset(kind); }
    Time next_event() const override { return p_.next_event(); }
    void on_time(Time now) override { p_.on_time(now); }

private:
    ContextPeripheral& p_;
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
ModelContext& machine_context() { return context; }

}  // namespace sim
