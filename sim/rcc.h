// Reset and clock control model (RCC, 0x40021000).
//
// Oscillators (HSI16, HSE, HSI48, LSI, LSE) and the PLL come up a short,
// fixed virtual time after they are switched on, so the firmware's polls of
// the ready flags end; the system clock switch (CFGR SW to SWS) happens only
// once its target is ready. Peripheral enables, sleep enables and reset
// pulses are kept as written; a reset pulse of a GPIO port resets that
// port's model. RCC_BDCR is write-protected unless PWR_CR1.DBP, keeps RTCSEL
// once set, and BDRST resets the whole backup domain (subscribers hear of
// it). RCC_CSR collects the reset flags of each boot until RMVF.
//
// Clock rules the model checks (each breach is a timeline event
// "clock_fault" {reason} and is counted): HCLK above 150 MHz in range-1
// normal mode or above 170 MHz at all, in range 2 above 26 MHz, fewer flash
// wait states than HCLK needs, a switch to or from the PLL straight to an
// HCLK above 80 MHz, and the AHB prescaler returned to /1 less than 1 us
// after such a switch.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "peripheral.h"

namespace sim {

// Register offsets for the queries below.
namespace rcc {
constexpr uint32_t kBase = 0x40021000;
constexpr uint32_t CR = 0x00, CFGR = 0x08, PLLCFGR = 0x0C;
constexpr uint32_t AHB1RSTR = 0x28, AHB2RSTR = 0x2C, AHB3RSTR = 0x30, APB1RSTR1 = 0x38, APB1RSTR2 = 0x3C,
                   APB2RSTR = 0x40;
constexpr uint32_t AHB1ENR = 0x48, AHB2ENR = 0x4C, AHB3ENR = 0x50, APB1ENR1 = 0x58, APB1ENR2 = 0x5C, APB2ENR = 0x60;
constexpr uint32_t AHB1SMENR = 0x68, AHB2SMENR = 0x6C, AHB3SMENR = 0x70, APB1SMENR1 = 0x78, APB1SMENR2 = 0x7C,
                   APB2SMENR = 0x80;
constexpr uint32_t CCIPR = 0x88, BDCR = 0x90, CSR = 0x94, CRRCR = 0x98, CCIPR2 = 0x9C;
// CFGR.SWS / SW encodings.
constexpr uint32_t kSrcHsi16 = 1, kSrcHse = 2, kSrcPll = 3;
}  // namespace rcc

// Every register write since the last reset (first 4096): time, offset,
// value. For tests of the order of the clock set-up.
struct RccWrite {
    Time t;
    uint32_t offset;
    uint32_t value;
};

class Pwr;

class Rcc : public WordPeripheral {
public:
    explicit Rcc(ModelContext& ctx);

    uint32_t read_word(uint32_t off) override;
    void write_word(uint32_t off, uint32_t v) override;
    void reset(ResetKind kind) override;
    Time next_event() const override;
    void on_time(Time now) override;

    // ---- links the board makes ----
    // The power controller whose voltage range and DBP the model obeys
    // (none: range 1 normal mode, backup domain write-protected), and the
    // flash interface whose LATENCY the clock checks hold HCLK against.
    void set_power(const Pwr* pwr) { pwr_ = pwr; }
    void set_flash_interface(Peripheral* flash) { flash_ = flash; }
    // The cause of the next reset, for the CSR reset flags.
    void set_reset_cause(ResetCause cause) { cause_ = cause; }
    // Called after a write to an ENR register and after every reset, so
    // that models gated by their clock enable re-read it.
    void on_clock_enable_change(std::function<void()> fn) { enable_subscribers_.push_back(std::move(fn)); }
    // Called after the system clock switch completes and after a change of
    // the AHB or APB prescalers, so clocked models take their new rate.
    void on_clock_change(std::function<void()> fn) { clock_subscribers_.push_back(std::move(fn)); }
    // Called when the firmware resets the backup domain (BDCR.BDRST from 0
    // to 1). A power-on also clears the domain (the board has no backup
    // battery), but every model sees that as its own ResetKind::PowerOn and
    // this is not called.
    void on_backup_domain_reset(std::function<void()> fn) { domain_subscribers_.push_back(std::move(fn)); }
    // Called when peripheral reset bits are set in an RSTR register:
    // `offset` is the register (AHB1RSTR ... APB2RSTR), `bits` those that
    // went from 0 to 1. A GPIO port's reset pulse is one (AHB2RSTR bit n).
    void on_peripheral_reset(std::function<void(uint32_t offset, uint32_t bits)> fn) {
        reset_subscribers_.push_back(std::move(fn));
    }

    // ---- queries (no bus cost) ----
    uint32_t peek(uint32_t offset) const;
    bool enabled(uint32_t enr_offset, unsigned bit_index) const { return (peek(enr_offset) & bit(bit_index)) != 0; }
    uint32_t sws() const;  // CFGR.SWS: rcc::kSrcHsi16, kSrcHse, kSrcPll
    uint64_t sysclk() const;
    uint64_t hclk() const;
    uint64_t pclk1() const;
    uint64_t pclk2() const;
    uint64_t apb1_timer_clock() const;  // PCLK1, twice that when divided
    // FDCAN's kernel clock as CCIPR.FDCANSEL chooses it: HSE while it runs,
    // PLL "Q" while the PLL is locked and PLLQEN set, PCLK1; 0 for a stopped
    // source and the reserved value.
    uint64_t fdcan_kernel_clock() const;
    uint32_t clock_faults() const { return faults_; }
    const std::vector<RccWrite>& write_log() const { return log_; }

    // ---- fault injection and test set-up ----
    void set_hse_dead(bool dead) { hse_dead_ = dead; }
    void force_bdcr(uint32_t value);

    // One oscillator or the PLL: an enable bit, a ready bit, a start-up time.
    struct Osc {
        uint32_t reg, on, rdy;
        Time startup;
        Time ready_at = kNever;
    };
    enum OscId { kHsi, kHse, kPll, kHsi48, kLsi, kLse, kOscCount };
    static constexpr uint32_t kRegs = 0xA0 / 4;

private:
    static bool is_enable_register(uint32_t off);
    void notify_enables();
    void notify_clocks();
    uint64_t pclk(unsigned shift) const;
    uint64_t pll_vco_hz() const;
    uint64_t pll_r_hz() const;
    uint64_t pll_q_hz() const;
    bool ready(OscId id) const;
    bool pll_source_ready() const;
    bool source_ready(uint32_t src) const;
    bool used_by_sysclk(OscId id) const;
    void set_on(OscId id, bool on);
    void write_cr(uint32_t v);
    void write_cfgr(uint32_t v);
    void write_pllcfgr(uint32_t v);
    void write_rstr(uint32_t off, uint32_t v);
    void write_bdcr(uint32_t v);
    void write_csr(uint32_t v);
    void settle();
    void fault(const char* reason);
    void on_switch(uint32_t before, uint64_t old_hclk);
    void on_hpre_change(uint32_t old_cfgr, uint64_t old_hclk);
    void check_limits();
    void check_wait_states(uint64_t f);
    bool backup_writable() const;
    uint32_t voltage_range() const;
    bool range1_boost() const;

    uint32_t r_[kRegs] = {};
    Osc osc_[kOscCount];
    std::vector<RccWrite> log_;
    uint32_t faults_ = 0;
    bool hse_dead_ = false;
    Time pll_switch_at_ = kNever;
    ResetCause cause_ = ResetCause::Power;
    const Pwr* pwr_ = nullptr;
    Peripheral* flash_ = nullptr;
    std::vector<std::function<void()>> enable_subscribers_, domain_subscribers_, clock_subscribers_;
    std::vector<std::function<void(uint32_t, uint32_t)>> reset_subscribers_;
};

// ---- the host board's RCC (sim::machine()), for tests and tools ----

// The register at `offset` as the firmware would read it, without the cost
// of a bus access.
uint32_t rcc_peek(uint32_t offset);
// True when bit `bit` of the enable register at `enr_offset` is set, e.g.
// rcc_enabled(rcc::APB2ENR, 14) for USART1.
bool rcc_enabled(uint32_t enr_offset, unsigned bit);

// The system clock source in use (CFGR.SWS: rcc::kSrcHsi16, kSrcHse, kSrcPll).
uint32_t rcc_sysclk_source();
// Clock frequencies in Hz from the current SWS, PLL and prescalers.
uint64_t rcc_sysclk_hz();
uint64_t rcc_hclk_hz();
uint64_t rcc_pclk1_hz();
uint64_t rcc_pclk2_hz();
// Kernel clock of the APB1 timers (TIM2): PCLK1, twice that when divided.
uint64_t rcc_apb1_timer_hz();

// Breaches of the clock rules since the last power-on (see above).
uint32_t rcc_clock_faults();
void rcc_on_peripheral_reset(std::function<void(uint32_t offset, uint32_t bits)> fn);

const std::vector<RccWrite>& rcc_write_log();

// Fault injection: the 16 MHz crystal never starts (HSERDY stays 0).
void rcc_set_hse_dead(bool dead);
// Sets RCC_BDCR as the application may have left it (e.g. RTCSEL = LSE),
// bypassing the write protection. For tests.
void rcc_force_bdcr(uint32_t value);

}  // namespace sim
