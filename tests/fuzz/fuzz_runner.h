// The runner a board-level fuzz target drives: the host runner (the
// firmware compiled for the host, sim::machine()) or the emulator runner
// (the chip image on emu::EmuChip). Both give a fresh modelled board per
// input and the same view of it, so one session (serial_session.h,
// can_session.h) runs on either.
//
// The host runner is one per process; host_runner() hands out that one,
// powered on afresh. This is the only file that knows how each runner is
// reached.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "machine.h"
#include "runner.h"
#include "uart_line.h"
#include "uavcan_test_peer.h"

namespace fuzz {

// A fuzz target's view of one sim::Runner (sim/runner.h), which it converts
// to so that test peers join its bus.
class Runner {
public:
    virtual ~Runner() = default;
    virtual sim::Runner& target() = 0;
    operator sim::Runner&() { return target(); }
    sim::Board& board() { return target().board(); }
    sim::Time now() { return target().now(); }
    const std::vector<sim::Event>& timeline() { return target().events(); }
    sim::ModelContext& context() { return target().context(); }
    void add_source(sim::EventSource* s) { target().add_source(s); }
    void remove_source(sim::EventSource* s) { target().remove_source(s); }
    // The host end of USART1's line.
    sim::UartPeer& uart() { return target().uart(); }
    // One boot after a reset of `cause`, until `limit` (absolute).
    virtual sim::BootEnd boot(sim::ResetCause cause, sim::Time limit) { return target().boot(cause, limit); }
    // After bytes of flash or SRAM were changed behind the CPU.
    virtual void memory_changed(uint32_t addr, uint32_t len) = 0;

    // Copies bytes into a memory of the board (flash or SRAM) as a
    // programmer or a previous program would have left them.
    void put(uint32_t addr, const uint8_t* bytes, size_t n);
};

// A fresh board on the host runner.
std::unique_ptr<Runner> host_runner();
// A fresh board on the emulator runner with the chip image at `elf` loaded;
// nullptr (and a message) when it cannot be loaded.
std::unique_ptr<Runner> emu_runner(const std::string& elf);

}  // namespace fuzz
