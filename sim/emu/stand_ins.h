// Stand-in register blocks for the emulator runner, used where the board's
// own models cannot yet be built on a context of their own (RCC, PWR, GPIO,
// USART1, TAMP, IWDG, EXTI, DBGMCU live as single objects of the host
// runner). Each answers only what the loader's bring-up and boot path need
// and says so; the flash interface and TIM2 are the real models.
//
// None of them checks the chip's rules the way the real models do, except
// the two clock rules of the system clock switch (flash wait states for the
// new HCLK, a peripheral used while its RCC clock is off), recorded as
// "clock_fault" {reason} events.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "peripheral.h"

namespace emu {

// A block of 32-bit registers that read back as written, with reset values
// and an optional view that turns a stored value into what a read returns.
class RegisterBlock : public sim::WordPeripheral {
public:
    RegisterBlock(sim::ModelContext& ctx, const char* name, uint32_t base, uint32_t size)
        : WordPeripheral(ctx, name, base, size) {}
    void reset(sim::ResetKind kind) override;
    uint32_t reg(uint32_t offset) const;
    void set_reg(uint32_t offset, uint32_t value) { regs_[offset] = value; }
    // Registers that keep their value over a system reset (backup domain).
    bool keep_on_system_reset = false;
    std::map<uint32_t, uint32_t> reset_values;
    std::function<uint32_t(uint32_t offset, uint32_t stored)> view;
    std::function<void(uint32_t offset, uint32_t value)> on_write;

protected:
    uint32_t read_word(uint32_t offset) override;
    void write_word(uint32_t offset, uint32_t value) override;
    uint32_t stored(uint32_t offset) override { return reg(offset); }

private:
    std::map<uint32_t, uint32_t> regs_;
};

// The independent watchdog: started by the 0xCCCC key, reloaded by 0xAAAA,
// expiring after (4 << PR) * (RLR + 1) cycles of the 32 kHz LSI, which is a
// watchdog reset of the board.
class WatchdogStandIn : public RegisterBlock {
public:
    explicit WatchdogStandIn(sim::ModelContext& ctx);
    void reset(sim::ResetKind kind) override;
    sim::Time next_event() const override { return expiry_; }
    void on_time(sim::Time now) override;
    bool running() const { return running_; }

private:
    void key(uint32_t value);
    sim::Time period() const;
    bool running_ = false;
    sim::Time expiry_ = sim::kNever;
};

}  // namespace emu
