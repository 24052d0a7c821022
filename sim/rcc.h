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

#include "machine.h"

namespace sim {

// Called when the firmware resets the backup domain (RCC_BDCR.BDRST goes
// from 0 to 1). Subscribers (TAMP) clear their state. A power-on also clears
// the domain (the board has no backup battery), but every model sees that as
// its own ResetKind::PowerOn and this is not called. Subscriptions last for
// the whole process.
void rcc_on_backup_domain_reset(std::function<void()> fn);

// Called after a write to an ENR register and after every reset of the RCC,
// so that models gated by their clock enable re-read it.
void rcc_on_clock_enable_change(std::function<void()> fn);

// Called when a peripheral reset bit is set (held in reset) in one of the
// RSTR registers: `offset` is the RSTR register offset (0x28 AHB1RSTR ...
// 0x40 APB2RSTR), `bits` the bits that went from 0 to 1.
void rcc_on_peripheral_reset(std::function<void(uint32_t offset, uint32_t bits)> fn);

// Register offsets for the queries below.
namespace rcc {
constexpr uint32_t kBase = 0x40021000;
constexpr uint32_t CR = 0x00, CFGR = 0x08, PLLCFGR = 0x0C;
constexpr uint32_t AHB1RSTR = 0x28, AHB2RSTR = 0x2C, AHB3RSTR = 0x30, APB1RSTR1 = 0x38, APB1RSTR2 = 0x3C, APB2RSTR = 0x40;
constexpr uint32_t AHB1ENR = 0x48, AHB2ENR = 0x4C, AHB3ENR = 0x50, APB1ENR1 = 0x58, APB1ENR2 = 0x5C, APB2ENR = 0x60;
constexpr uint32_t AHB1SMENR = 0x68, AHB2SMENR = 0x6C, AHB3SMENR = 0x70, APB1SMENR1 = 0x78, APB1SMENR2 = 0x7C,
                   APB2SMENR = 0x80;
constexpr uint32_t CCIPR = 0x88, BDCR = 0x90, CSR = 0x94, CRRCR = 0x98, CCIPR2 = 0x9C;
// CFGR.SWS / SW encodings.
constexpr uint32_t kSrcHsi16 = 1, kSrcHse = 2, kSrcPll = 3;
}  // namespace rcc

// The register at `offset` as the firmware would read it, without the cost
// of a bus access.
uint32_t rcc_peek(uint32_t offset);
// Board wiring: the cause of the next reset (CSR reset flags) and the flash
// interface whose LATENCY the clock checks hold HCLK against.
void rcc_set_reset_cause(ResetCause cause);
void rcc_set_flash_interface(Peripheral* flash);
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

// Every register write since the last reset (first 4096): time, offset,
// value. For tests of the order of the clock set-up.
struct RccWrite {
    Time t;
    uint32_t offset;
    uint32_t value;
};
const std::vector<RccWrite>& rcc_write_log();

// Fault injection: the 16 MHz crystal never starts (HSERDY stays 0).
void rcc_set_hse_dead(bool dead);
// Sets RCC_BDCR as the application may have left it (e.g. RTCSEL = LSE),
// bypassing the write protection. For tests.
void rcc_force_bdcr(uint32_t value);

}  // namespace sim
