// Independent watchdog model (IWDG at 0x40003000). Keys in IWDG_KR: 0xCCCC
// starts it, 0xAAAA reloads it, 0x5555 opens IWDG_PR, IWDG_RLR and
// IWDG_WINR for writing (any other key closes them). It counts down on the
// 32 kHz LSI in virtual time; reaching 0 requests a watchdog reset. Once
// started nothing but a reset stops it (the hardware-watchdog option is
// taken as off, so it never starts by itself).
//
// A start or reload loads the counter from IWDG_RLR and the divider from
// IWDG_PR as last written. IWDG_SR shows PVU/RVU/WVU for 5 LSI periods
// after a write of the matching register. A reload while the counter is
// above a window set in IWDG_WINR (below 0xFFF) is a watchdog reset too.
#pragma once

#include <cstdint>

#include "peripheral.h"

namespace sim {

constexpr uint32_t kIwdgBase = 0x40003000;

class Iwdg : public WordPeripheral {
public:
    explicit Iwdg(ModelContext& ctx);

    uint32_t read_word(uint32_t off) override;
    void write_word(uint32_t off, uint32_t value) override;
    void reset(ResetKind kind) override;
    Time next_event() const override { return running_ ? expiry_ : kNever; }
    void on_time(Time now) override;

    bool running() const { return running_; }
    // Reload value and IWDG_PR field in effect since the last start or reload.
    uint32_t reload_value() const { return loaded_count_; }
    uint32_t prescaler() const { return loaded_pr_; }
    uint32_t counter() const;                      // 0 when stopped
    Time time_to_expiry() const;                   // kNever when stopped
    uint32_t reloads() const { return reloads_; }  // accepted since the last reset
    // LSI frequency in Hz (32000 at power-on); takes effect at the next
    // start or reload. 0 is ignored.
    void set_lsi_hz(uint32_t hz);

private:
    void key(uint32_t k);
    void refresh();
    void reload();
    uint32_t status() const;
    Time lsi_periods(uint32_t n) const;

    bool running_ = false, unlocked_ = false;
    uint32_t pr_ = 0, rlr_, winr_;
    uint32_t loaded_count_ = 0, loaded_pr_ = 0, divider_, reloads_ = 0;
    uint32_t lsi_hz_;
    Time loaded_at_ = 0, expiry_ = kNever;
    Time pvu_until_ = 0, rvu_until_ = 0, wvu_until_ = 0;
};

// ---- the host board's IWDG (sim::machine()), for tests and tools ----

bool iwdg_running();
// Reload value and IWDG_PR field in effect since the last start or reload.
uint32_t iwdg_reload();
uint32_t iwdg_prescaler();
// The counter now (0 when stopped).
uint32_t iwdg_counter();
// Virtual time left until the reset; kNever when stopped.
Time iwdg_time_to_expiry();
// Number of reloads (0xAAAA) accepted while running, since the last reset.
uint32_t iwdg_reloads();

// LSI frequency in Hz (32000 at power-on); for testing a slow or fast RC
// oscillator. Takes effect at the next start or reload.
void iwdg_set_lsi_hz(uint32_t hz);

}  // namespace sim
