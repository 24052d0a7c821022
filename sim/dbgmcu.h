// DBGMCU (0xE0042000) and the factory identity data in system memory.
//
// IDCODE reads a category-4 device (DEV_ID 0x479, REV_ID 0x1001); CR and
// the freeze registers APB1FZR1, APB1FZR2 and APB2FZR read back as written
// and keep their value over a system reset (the debug domain is reset at
// power-on only). Freezing is not modelled: the core never halts in debug.
// At power-on the 96-bit unique device ID (0x1FFF7590) and the flash size
// word (0x1FFF75E0, 256 KB) are written into system memory.
#pragma once

#include <cstdint>

#include "memory.h"
#include "peripheral.h"

namespace sim {

namespace dbgmcu {
constexpr uint32_t kBase = 0xE0042000;
constexpr uint32_t kDevId = 0x479;
constexpr uint32_t kRevId = 0x1001;
constexpr uint32_t kIdcode = (kRevId << 16) | kDevId;
constexpr uint32_t kUidAddress = 0x1FFF7590;
constexpr uint32_t kFlashSizeAddress = 0x1FFF75E0;
constexpr uint16_t kFlashSizeKb = 256;
// The board's unique ID by default: wafer X 0x21, Y 0x45; wafer 7, lot
// "ORVEL01" (LOT_NUM[23:0] = "ORV" in word 1 bits 31:8, "EL01" in word 2).
constexpr uint32_t kDefaultUid[3] = {0x00450021, 0x56524F07, 0x31304C45};
constexpr unsigned kRegisters = 5;  // IDCODE, CR, APB1FZR1, APB1FZR2, APB2FZR
}  // namespace dbgmcu

// DBGMCU with the identity words it writes into `sys` (system memory).
class Dbgmcu : public WordPeripheral {
public:
    Dbgmcu(ModelContext& ctx, Memory& sys);

    uint32_t read_word(uint32_t offset) override;
    void write_word(uint32_t offset, uint32_t value) override;
    void reset(ResetKind kind) override;

    // Register `index` as dbgmcu_reg() numbers them.
    uint32_t reg(unsigned index) const { return index < dbgmcu::kRegisters ? regs_[index] : 0; }
    // The unique ID written at every power-on; written now as well.
    void set_unique_id(uint32_t w0, uint32_t w1, uint32_t w2);
    // IDCODE reads `value` until the next power-on.
    void set_idcode(uint32_t value);

private:
    void write_identity();
    Memory& sys_;
    uint32_t uid_[3] = {dbgmcu::kDefaultUid[0], dbgmcu::kDefaultUid[1], dbgmcu::kDefaultUid[2]};
    uint32_t regs_[dbgmcu::kRegisters] = {dbgmcu::kIdcode};
};

// ---- the host board's DBGMCU (sim::machine()), for tests and tools ----

// Registers as the CPU would read them: 0 IDCODE, 1 CR, 2 APB1FZR1,
// 3 APB1FZR2, 4 APB2FZR.
uint32_t dbgmcu_reg(unsigned index);
// Sets the unique ID written at every power-on, and writes it now.
void set_unique_id(uint32_t w0, uint32_t w1, uint32_t w2);
// Makes IDCODE read `value` until the next power-on (another device or
// revision, for tests of what the firmware reports).
void set_idcode(uint32_t value);

}  // namespace sim
