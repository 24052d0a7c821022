// The loader's chip image on the emulator runner, on the modelled board:
// one sim::Board built on the runner's context, its memories mapped into
// the emulator and its models behind the memory-mapped I/O (the interrupt
// controller and the DWT cycle counter excepted, which the runner's own
// system control space answers). The core clock follows RCC, CPU stores
// into flash go to the flash interface, and a boot resets the board as the
// host runner does.
//
// The board's FDCAN1 sits on the chip's own CAN bus "can0" (an event
// source of the runner, on its context): test peers and tools join it.
//
// The image's fault, NMI and unhandled-vector handlers, which loop on the
// chip, end a boot as Halted naming the handler, the exception and the code
// it interrupted (a CPU fault itself ends the boot before its handler, at
// the faulting instruction: EmuBoard).
//
// The runner adds one clock rule to those the models check: a write to
// TIM2 or USART1 while its RCC clock enable is off is a "clock_fault"
// event (the chip ignores such writes; a loader that makes one is wrong).
//
// Construct one, load() the image (an ELF of the chip build), put an
// application into flash if wanted, then boot(). It is a sim::Runner: after
// an AppStarted boot, run_app() executes the application itself.
#pragma once

#include <cstdint>
#include <string>

#include "board.h"
#include "can_bus.h"
#include "can_bus_source.h"
#include "emu_board.h"
#include "runner.h"
#include "uart_line.h"

namespace emu {

class EmuChip : public sim::Runner {
public:
    explicit EmuChip(Workarounds w = {});
    EmuChip(const EmuChip&) = delete;
    EmuChip& operator=(const EmuChip&) = delete;

    // Copies the image into flash (and keeps it for symbol names). Returns
    // false with a reason if it cannot be read or does not fit.
    bool load(const std::string& elf_path, std::string* why = nullptr);
    const ElfImage& image() const { return image_; }
    // Address of a symbol of the loaded image, 0 if absent.
    uint32_t symbol(const std::string& name) const { return image_.symbol(name); }

    // Reads the application's ELF for its symbols, so that a fault in the
    // application names its function (the image itself goes into flash as
    // a programmer puts it there). False with a reason if unreadable.
    bool load_app_symbols(const std::string& elf_path, std::string* why = nullptr);

    // Boots until a boot ends other than by a reset request, or the limit
    // passes; the boots after the first are system resets.
    BootEnd run_boots(sim::ResetCause first, sim::Time limit = sim::kNever);

    // The "clock_fault" events of the timeline so far, joined by "; ".
    std::string clock_faults() const;

    EmuBoard runner;
    sim::UartPeer& peer() { return peer_; }  // the host end of USART1's line

    // ---- sim::Runner ----
    sim::Board& board() override { return board_; }
    sim::ModelContext& context() override { return runner; }
    sim::Time now() const override { return runner.now(); }
    bool running() const override { return runner.running(); }
    void add_source(sim::EventSource* s) override { runner.add_source(s); }
    void remove_source(sim::EventSource* s) override { runner.remove_source(s); }
    void set_after_events(std::function<void()> fn) override { runner.after_events = std::move(fn); }
    void end_run(BootEnd::Kind kind, const char* reason) override { runner.end_run(kind, reason); }
    std::vector<sim::Event>& events() override { return runner.timeline; }
    void set_on_event(std::function<void(const sim::Event&)> fn) override { runner.on_event = std::move(fn); }
    sim::CanBus& can_bus() override { return can_bus_; }
    sim::UartPeer& uart() override { return peer_; }
    // One boot after a reset of the given cause (limit absolute).
    BootEnd boot(sim::ResetCause cause, sim::Time limit) override { return runner.boot(cause, limit); }
    BootEnd boot(sim::ResetCause cause) { return boot(cause, sim::kNever); }
    BootEnd run_app(sim::Time limit) override { return runner.run_app(limit); }
    void idle_until(sim::Time t) override { runner.idle_until(t); }

private:
    void check_clock_enable(uint32_t addr);

    sim::Board board_;
    sim::UartPeer peer_;
    ElfImage image_;
    ElfImage app_image_;
    sim::CanBus can_bus_;  // FDCAN1's bus
    sim::CanBusSource bus_source_;
};

}  // namespace emu
