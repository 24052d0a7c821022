// The parts of the Cortex-M4 system control space that only the emulator
// runner models: SysTick, which counts core clock cycles, and DWT's cycle
// counter. Every other register of the space (NVIC, SCB, FPU control) and
// the exceptions' state are the board's interrupt controller model
// (sim/nvic.h), shared with the host runner; this front answers its own
// registers and hands the rest to that model. It knows nothing of the CPU
// emulator.
#pragma once

#include <cstdint>

#include "model_context.h"
#include "nvic.h"
#include "peripheral.h"

namespace emu {

// Exception numbers, as the interrupt controller model numbers them.
constexpr int kExcSvcall = sim::Nvic::kSvcall, kExcSystick = sim::Nvic::kSystick;
constexpr int kIrqLines = sim::Nvic::kIrqLines;
constexpr int kNoException = 0;

// Address window of the system control space and the DWT unit.
constexpr uint32_t kScsBase = sim::Nvic::kBase, kScsSize = sim::Nvic::kSize;
constexpr uint32_t kDwtBase = 0xE0001000, kDwtSize = 0x1000;

// What SysTick and the cycle counter need from their runner.
class ScsHost {
public:
    virtual ~ScsHost() = default;
    virtual sim::Time now() const = 0;
    virtual uint64_t cycles() const = 0;   // core clock cycles since reset
    virtual uint32_t hclk_hz() const = 0;  // current core clock
};

class Scs : public sim::EventSource {
public:
    Scs(ScsHost& host, sim::Nvic& nvic) : host_(host), nvic_(&nvic) {}
    // The interrupt controller the rest of the space goes to.
    void use_nvic(sim::Nvic& nvic) { nvic_ = &nvic; }
    sim::Nvic& nvic() const { return *nvic_; }
    // SysTick and the cycle counter to their reset state.
    void reset();

    // Register accesses; addr is absolute. Returns false if the address is
    // neither in the system control space nor a modelled DWT register (the
    // runner reports it).
    bool read(uint32_t addr, sim::Width w, uint32_t& value);
    bool write(uint32_t addr, uint32_t value, sim::Width w);

    // SysTick as an event source of the runner.
    sim::Time next_event() const override;
    void on_time(sim::Time now) override;
    // The core clock changed: SysTick keeps its count, at the new rate.
    void clock_changed();

private:
    bool read_own(uint32_t addr, uint32_t& value);
    bool write_own(uint32_t addr, uint32_t value);
    uint32_t systick_value() const;
    void systick_restart(sim::Time from);

    ScsHost& host_;
    sim::Nvic* nvic_;
    uint32_t dwt_ctrl_ = 0;
    uint64_t cyccnt_base_ = 0;  // cycles() when CYCCNT read 0
    uint32_t cyccnt_at_stop_ = 0;
    uint32_t st_ctrl_ = 0, st_load_ = 0;
    sim::Time st_start_ = 0;  // time the counter was last loaded from LOAD
    uint32_t st_start_value_ = 0;
    sim::Time st_next_ = sim::kNever;
};

}  // namespace emu
