// TAMP backup registers (TAMP_BKPxR at 0x40002500 + 4x, 32 of them on this
// category-4 part). They live in the backup domain: a system reset keeps
// them, a backup-domain reset (RCC_BDCR.BDRST) or a fresh power-on clears
// them. CPU writes are accepted only while PWR_CR1.DBP is set. The other
// TAMP registers (tamper control) read 0 and ignore writes.
#pragma once

#include <cstdint>

namespace sim {

constexpr uint32_t kTampBase = 0x40002400;
constexpr uint32_t kTampBackupOffset = 0x100;
constexpr int kTampBackupCount = 32;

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
