// What a scenario test (runner_fixture.h) and a board-level fuzz target
// (fuzz_runner.h) hold of the runner they drive: one sim::Runner
// (sim/runner.h), the shorthands both read it through, and the way both
// place bytes in the board's memories behind the CPU. It converts to the
// runner, so test peers built on it join the board's CAN bus.
//
// fresh_host_board() is the one place that makes the host runner's board
// new: the host runner is one per process, so each test or input starts it
// over.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "board.h"
#include "machine.h"
#include "runner.h"
#include "uart_line.h"

namespace testsupport {

class RunnerView {
public:
    virtual ~RunnerView() = default;
    virtual sim::Runner& target() = 0;
    operator sim::Runner&() { return target(); }
    sim::Board& board() { return target().board(); }
    sim::Time now() { return target().now(); }
    const std::vector<sim::Event>& timeline() { return target().events(); }
    sim::ModelContext& context() { return target().context(); }
    sim::CanBus& can_bus() { return target().can_bus(); }
    // The host end of USART1's line.
    sim::UartPeer& uart() { return target().uart(); }
    void add_source(sim::EventSource* s) { target().add_source(s); }
    void remove_source(sim::EventSource* s) { target().remove_source(s); }

    // After bytes of flash or SRAM were changed behind the CPU: the runner
    // drops what it cached of them (the emulator's translated code).
    void memory_changed(uint32_t addr, uint32_t len) { context().memory_changed(addr, len); }
    // Copies bytes into a memory of the board (flash or SRAM) as a
    // programmer or a previous program would have left them; nothing
    // outside the memories.
    void put(uint32_t addr, const uint8_t* bytes, size_t n) {
        for (sim::Memory* m : board().memories()) {
            uint8_t* p = m->ptr(addr, static_cast<uint32_t>(n));
            if (p == nullptr) continue;
            std::memcpy(p, bytes, n);
            memory_changed(addr, static_cast<uint32_t>(n));
            return;
        }
    }
};

// The host runner's board as a new chip: injected flash faults and the
// models' settings that outlive resets (by design, for power-loss tests)
// start over too, the default unique ID, the firmware's vector table.
sim::Machine& fresh_host_board();

}  // namespace testsupport
