// TIM2, the 32-bit general-purpose timer, as far as an up-counting time
// base with one compare channel needs: CR1 (CEN, UDIS, URS, UIFREMAP),
// DIER, SR (rc_w0), EGR (UG), CNT counting in virtual time at the timer
// clock / (PSC + 1), PSC taking effect at the update event, ARR, CCR1 with
// its match flag, and IRQ 28 asserted while (SR & DIER) has an interrupt
// flag set. CR2, SMCR, CCMR1/2, CCER and CCR2 to CCR4 read back as written;
// channels 2 to 4, slave modes, one-pulse, down-counting and DMA are not
// modelled.
#pragma once

#include <cstdint>

#include <functional>

#include "peripheral.h"

namespace sim {

class Tim2 : public WordPeripheral {
public:
    static constexpr uint32_t kBase = 0x40000000;
    static constexpr int kIrq = 28;
    static constexpr uint64_t kDefaultClockHz = 168000000;  // PCLK1 168 MHz, APB1 prescaler 1

    explicit Tim2(ModelContext& ctx);
    uint32_t read_word(uint32_t offset) override;
    void write_word(uint32_t offset, uint32_t value) override;
    void reset(ResetKind kind) override;
    Time next_event() const override { return next_; }
    void on_time(Time now) override;

    // Test hooks.
    // Puts the counter at `value` now, as a CNT write would (e.g. just below
    // 2^32 to see the wrap soon).
    void set_counter(uint32_t value);
    // The counter as the CPU would read it now.
    uint32_t counter();
    // The timer kernel clock; its board sets it from RCC when the clock tree
    // changes. Counting continues from the current value at the new rate.
    void set_clock_hz(uint64_t hz);
    uint64_t clock_hz() const { return clock_hz_; }
    // The bus clock enable (RCC_APB1ENR1.TIM2EN) as the board wires it;
    // clocked when none is wired. While unclocked, reads return 0, writes
    // do nothing, the counter stands still and the interrupt line keeps its
    // level. clock_gate_changed() is called when the enable may have moved.
    void set_clock_gate(std::function<bool()> gate);
    void clock_gate_changed();
    bool clocked() const { return clocked_; }
    bool irq_asserted() const;
    uint32_t ccr1() const { return ccr1_; }
    uint32_t dier() const { return dier_; }

private:
    void sync(Time now);
    void rebase(Time at, uint32_t value);
    uint64_t ticks_at(Time t) const;
    Time time_of_tick(uint64_t tick) const;
    uint64_t period() const;
    uint64_t first_tick_reaching(uint32_t value, uint64_t after) const;
    void update_event_by_software();
    void refresh();

    uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, ccmr1_ = 0, ccmr2_ = 0, ccer_ = 0;
    uint32_t psc_ = 0, arr_ = 0, ccr1_ = 0, ccr_other_[3] = {};
    uint32_t active_psc_ = 0;  // the prescaler in use; psc_ is its preload
    uint64_t clock_hz_ = kDefaultClockHz;

    // While counting: the counter was base_ at time origin_ and has made
    // ticks_at(t) counts since; synced_ is the tick up to which flags are
    // set. While stopped, base_ is the frozen value.
    Time origin_ = 0;
    uint32_t base_ = 0;
    uint64_t synced_ = 0;
    Time next_ = kNever;
    bool line_ = false;  // IRQ 28 as last driven
    std::function<bool()> gate_;
    bool clocked_ = true;
};

// The host board's TIM2 (sim::machine()).
Tim2& tim2();

}  // namespace sim
