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
// application into flash if wanted, then boot().
#pragma once

#include <cstdint>
#include <string>

#include "board.h"
#include "can_bus.h"
#include "emu_board.h"
#include "lockstep.h"
#include "uart_line.h"

namespace emu {

class EmuChip : public sim::LockstepHost {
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

    // One boot after a reset of the given cause (limit absolute).
    BootEnd boot(sim::ResetCause cause, sim::Time limit = sim::kNever);
    // Boots until a boot ends other than by a reset request, or the limit
    // passes; the boots after the first are system resets.
    BootEnd run_boots(sim::ResetCause first, sim::Time limit = sim::kNever);

    // The "clock_fault" events of the timeline so far, joined by "; ".
    std::string clock_faults() const;

    EmuBoard runner;
    sim::Board board;
    sim::UartPeer peer;  // the host end of USART1's line
    sim::CanBus can_bus;  // FDCAN1's bus

    // ---- LockstepHost: sim::run_with_peer(chip, ...) ----
    sim::Time now() const override { return runner.now(); }
    bool running() const override { return runner.running(); }
    void add_source(sim::EventSource* s) override { runner.add_source(s); }
    void remove_source(sim::EventSource* s) override { runner.remove_source(s); }
    void set_after_events(std::function<void()> fn) override { runner.after_events = std::move(fn); }
    void end_peer_run() override { runner.end_run(BootEnd::PeerDone, "peer returned"); }
    sim::UartPeer& uart() override { return peer; }

private:
    // The bus as an event source of the runner. A frame queued on an idle
    // bus is due at once: the bus names the time its node became ready or
    // the bus went idle, long past when a register write queues it, and the
    // runner serves a source at the time it names (exactly, even when the
    // CPU ran a little beyond it). So a start due in the past is due now.
    class BusSource : public sim::EventSource {
    public:
        BusSource(sim::CanBus& bus, const sim::ModelContext& ctx) : bus_(bus), ctx_(ctx) {}
        sim::Time next_event() const override;
        void on_time(sim::Time now) override { bus_.on_time(now); }

    private:
        sim::CanBus& bus_;
        const sim::ModelContext& ctx_;
    };

    void check_clock_enable(uint32_t addr);

    ElfImage image_;
    BusSource bus_source_;
};

}  // namespace emu
