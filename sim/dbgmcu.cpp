/*
 * Models the debug block's registers and keeps the chip's identity words in system memory, where
 * code reads them as plain data.
 */
#include "dbgmcu.h"

#include <cstring>

namespace sim {

namespace {
constexpr uint32_t kBlockSize = 0x400;
constexpr uint32_t kIdcodeIndex = 0;
}  // namespace

Dbgmcu::Dbgmcu(ModelContext& ctx, Memory& sys) : WordPeripheral(ctx, "dbgmcu", dbgmcu::kBase, kBlockSize), sys_(sys) {}

uint32_t Dbgmcu::read_word(uint32_t offset) { return reg(offset / 4); }

void Dbgmcu::write_word(uint32_t offset, uint32_t value) {
    const unsigned i = offset / 4;
    // Writes to the identity register or past the last register are ignored.
    if (i != kIdcodeIndex && i < dbgmcu::kRegisters) regs_[i] = value;
}

void Dbgmcu::reset(ResetKind kind) {
    // Other resets leave the registers as they were.
    if (kind != ResetKind::PowerOn) return;
    for (uint32_t& r : regs_) r = 0;
    regs_[kIdcodeIndex] = dbgmcu::kIdcode;
    write_identity();
}

void Dbgmcu::set_unique_id(uint32_t w0, uint32_t w1, uint32_t w2) {
    uid_[0] = w0;
    uid_[1] = w1;
    uid_[2] = w2;
    write_identity();
}

// Bypasses the write guard, but lasts only until the next power-on reset; a unique id set above
// survives that, since reset() writes uid_ out again.
void Dbgmcu::set_idcode(uint32_t value) { regs_[kIdcodeIndex] = value; }

void Dbgmcu::write_identity() {
    uint8_t* uid = sys_.ptr(dbgmcu::kUidAddress, sizeof uid_);
    if (uid) std::memcpy(uid, uid_, sizeof uid_);
    uint8_t* size = sys_.ptr(dbgmcu::kFlashSizeAddress, sizeof dbgmcu::kFlashSizeKb);
    if (size) std::memcpy(size, &dbgmcu::kFlashSizeKb, sizeof dbgmcu::kFlashSizeKb);
}

}  // namespace sim
