// A CAN bus as one event source of a runner.
//
// A frame queued on an idle bus is due at once: the bus names the time its
// node became ready or the bus went idle, which may lie well before the
// register write that queued the frame, and a runner may serve a source at
// the time it names (the emulator does, exactly, even when the CPU ran a
// little beyond it). So a start due in the past is due now.
#pragma once

#include <algorithm>

#include "can_bus.h"

namespace sim {

class CanBusSource : public EventSource {
public:
    CanBusSource(CanBus& bus, const ModelContext& ctx) : bus_(bus), ctx_(ctx) {}
    Time next_event() const override {
        const Time t = bus_.next_event();
        return bus_.busy() || t == kNever ? t : std::max(t, ctx_.now());
    }
    void on_time(Time now) override { bus_.on_time(now); }

private:
    CanBus& bus_;
    const ModelContext& ctx_;
};

}  // namespace sim
