// A model context of its own for unit tests of models outside the machine:
// virtual time that moves only when the test says, interrupt levels and
// timeline entries kept for inspection, and a loop that runs the events of
// the sources it is given.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "event_sources.h"
#include "model_context.h"
#include "peripheral.h"

namespace testsupport {

class TestContext : public sim::ModelContext {
public:
    sim::Time now() const override { return now_; }
    void stall(sim::Time dt) override { now_ += dt; }
    void set_irq(int irq, bool level) override { irq_[irq] = level; }
    void record(const std::string& name, std::vector<sim::Event::Field> fields) override {
        events.push_back({now_, name, std::move(fields)});
    }
    void request_stop(sim::StopKind, const std::string&) override { ++stops; }
    void memory_changed(uint32_t, uint32_t) override {}

    bool irq(int n) const {
        auto it = irq_.find(n);
        return it != irq_.end() && it->second;
    }

    void add(sim::EventSource* s) { sources_.add(s); }
    // Runs every due event of the added sources up to t, then sets the time to t.
    void run_until(sim::Time t) {
        sources_.run_until(
            t,
            [this](sim::Time at) {
                now_ = std::max(now_, at);
                return now_;
            },
            [] { return false; }, [] { return true; });
        now_ = std::max(now_, t);
    }
    void run_for(sim::Time dt) { run_until(now_ + dt); }

    std::vector<sim::Event> events;
    int stops = 0;

private:
    sim::Time now_ = 0;
    std::map<int, bool> irq_;
    sim::EventSources sources_;
};

}  // namespace testsupport
