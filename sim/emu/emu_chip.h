// The loader's chip image on the emulator runner, on the modelled board:
// one sim::Board built on the runner's context, its memories mapped into
// the emulator and its models behind the memory-mapped I/O (the interrupt
// controller and the DWT cycle counter excepted, which the runner's own
// system control space answers). The core clock follows RCC, CPU stores
// into flash go to the flash interface, and a boot resets the board as the
// host runner does.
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

    // ---- LockstepHost: sim::run_with_peer(chip, ...) ----
    sim::Time now() const override { return runner.now(); }
    bool running() const override { return runner.running(); }
    void add_source(sim::EventSource* s) override { runner.add_source(s); }
    void remove_source(sim::EventSource* s) override { runner.remove_source(s); }
    void set_after_events(std::function<void()> fn) override { runner.after_events = std::move(fn); }
    void end_peer_run() override { runner.end_run(BootEnd::PeerDone, "peer returned"); }
    sim::UartPeer& uart() override { return peer; }

private:
    void check_clock_enable(uint32_t addr);

    ElfImage image_;
};

}  // namespace emu
