// TAMP backup registers (TAMP_BKPxR at 0x40002500 + 4x, 32 of them on this
// category-4 part). They live in the backup domain: a system reset keeps
// them, a backup-domain reset (RCC_BDCR.BDRST) or a fresh power-on clears
// them. CPU writes are accepted only while PWR_CR1.DBP is set. The other
// TAMP registers (tamper control) read 0 and ignore writes.
#pragma once

#include <cstdint>

#include "peripheral.h"

namespace sim {

constexpr uint32_t kTampBase = 0x40002400;
constexpr uint32_t kTampBackupOffset = 0x100;
constexpr int kTampBackupCount = 32;

class Pwr;

class Tamp : public WordPeripheral {
public:
    // `pwr` decides whether CPU writes are accepted (PWR_CR1.DBP; none:
    // every write is refused, as after reset).
    Tamp(ModelContext& ctx, const Pwr* pwr);

    uint32_t read_word(uint32_t off) override;
    void write_word(uint32_t off, uint32_t value) override;
    void reset(ResetKind kind) override;
    // The backup domain was reset (RCC_BDCR.BDRST): the registers clear.
    void backup_domain_reset();

    uint32_t backup(int n) const;
    void set_backup(int n, uint32_t value);  // ignores write protection
    uint32_t backup_writes() const { return writes_; }
    uint32_t refused_writes() const { return refused_; }

private:
    const Pwr* pwr_;
    uint32_t bkp_[kTampBackupCount] = {};
    uint32_t writes_ = 0, refused_ = 0;
};

// ---- the host board's TAMP (sim::machine()), for tests and tools ----

// Backup register n (0-31) as the firmware would read it, at no bus cost.
uint32_t tamp_backup(int n);
// Sets backup register n, as an application would have before a reset.
// Ignores write protection.
void tamp_set_backup(int n, uint32_t value);

// CPU write accesses to any backup register since the last fresh power-on,
// whether or not write protection refused them; and those it refused.
uint32_t tamp_backup_writes();
uint32_t tamp_refused_writes();

}  // namespace sim
