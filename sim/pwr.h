// Power controller model (PWR, 0x40007000): core voltage range and its
// scaling flag, the regulator's range-1 sub-mode, the backup-domain write
// enable, and the wake-up / pull control registers kept as written.
#pragma once

#include <cstdint>

#include "peripheral.h"

namespace sim {

class Rcc;

class Pwr : public WordPeripheral {
public:
    static constexpr uint32_t kBase = 0x40007000;
    static constexpr unsigned kPullRegs = 14;  // PUCRA/PDCRA to PUCRG/PDCRG
    // `rcc` is asked for RCC_APB1ENR1.PWREN on every access (none: clocked).
    Pwr(ModelContext& ctx, const Rcc* rcc);

    uint32_t read_word(uint32_t off) override;
    void write_word(uint32_t off, uint32_t v) override;
    // Every PWR register is cleared by a system reset as well as a power-on.
    void reset(ResetKind kind) override;
    Time next_event() const override;

    bool backup_writable() const;    // PWR_CR1.DBP
    uint32_t voltage_range() const;  // VOS: 1 or 2
    bool voltage_scaling() const;    // SR2.VOSF
    bool range1_boost() const;       // CR5.R1MODE = 0
    uint32_t peek(uint32_t offset);  // a read that is not counted as an access
    uint32_t unclocked_accesses() const { return unclocked_; }

private:
    void write_cr1(uint32_t v);
    void note_access();

    const Rcc* rcc_;
    uint32_t cr1_, cr2_ = 0, cr3_, cr4_ = 0, sr1_ = 0, cr5_;
    uint32_t pull_[kPullRegs] = {};
    Time settling_until_ = 0;
    uint32_t unclocked_ = 0;
};

// ---- the host board's PWR (sim::machine()), for tests and tools ----

// True while PWR_CR1.DBP is set: RCC_BDCR, RTC and TAMP accept writes.
// The TAMP and RCC models ask this before every backup-domain write.
bool pwr_backup_writable();

// PWR_CR1.VOS as last accepted (1 = range 1, 2 = range 2).
uint32_t pwr_voltage_range();
// True while PWR_SR2.VOSF is set (the regulator is still settling).
bool pwr_voltage_scaling();
// True when PWR_CR5.R1MODE is 0: range-1 boost, rated up to 170 MHz.
bool pwr_range1_boost();

// The register at `offset` as the firmware would read it, without the cost
// of a bus access. For tests.
uint32_t pwr_peek(uint32_t offset);

// Number of PWR register accesses made while RCC_APB1ENR1.PWREN was clear.
// The chip does not support those; the model still performs them so that
// driver tests need not run the bring-up first, and counts them here.
uint32_t pwr_unclocked_accesses();

}  // namespace sim
