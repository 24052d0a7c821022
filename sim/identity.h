// The chip's identity: the DBGMCU block (0xE0042000: IDCODE, CR and the
// freeze registers APB1FZR1, APB1FZR2, APB2FZ) and the factory data in
// system memory (96-bit unique device ID at 0x1FFF7590, flash size word at
// 0x1FFF75E0, package word at 0x1FFF7500).
//
// IDCODE is read-only: DEV_ID 0x479 (category 4, single bank, 2 KB pages)
// with REV_ID 0x1000 unless a test sets another value. The factory data is
// written into machine().sysmem() at every power-on; a system reset keeps
// it. The DBGMCU registers keep their values across a system reset, as the
// debug domain does, and return to 0 at power-on.
#pragma once

#include <array>
#include <cstdint>

namespace sim {

constexpr uint32_t kDbgmcuBase = 0xE0042000;
constexpr uint32_t kDefaultIdcode = 0x10000479;
constexpr uint32_t kUidAddress = 0x1FFF7590;
constexpr uint32_t kFlashSizeAddress = 0x1FFF75E0;
constexpr uint32_t kPackageAddress = 0x1FFF7500;

// What IDCODE reads from now on (until the next power-on).
void identity_set_idcode(uint32_t value);
// The unique ID as three words (offsets 0, 4, 8), written into system
// memory at once (until the next power-on).
void identity_set_uid(const std::array<uint32_t, 3>& words);
// The default unique ID of a fresh board.
std::array<uint32_t, 3> identity_default_uid();

// DBGMCU register at `offset` (0x00 IDCODE ... 0x10 APB2FZ), without bus cost.
uint32_t dbgmcu_peek(uint32_t offset);

}  // namespace sim
