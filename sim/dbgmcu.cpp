#include "dbgmcu.h"

#include <cstring>

#include "machine.h"

namespace sim {

namespace {

constexpr uint32_t kBlockSize = 0x400;
constexpr unsigned kRegisters = 5;  // IDCODE, CR, APB1FZR1, APB1FZR2, APB2FZR
constexpr uint32_t kIdcodeIndex = 0;

uint32_t g_uid[3] = {dbgmcu::kDefaultUid[0], dbgmcu::kDefaultUid[1], dbgmcu::kDefaultUid[2]};

void write_identity(Memory& sys) {
    uint8_t* uid = sys.ptr(dbgmcu::kUidAddress, sizeof g_uid);
    if (uid) std::memcpy(uid, g_uid, sizeof g_uid);
    uint8_t* size = sys.ptr(dbgmcu::kFlashSizeAddress, sizeof dbgmcu::kFlashSizeKb);
    if (size) std::memcpy(size, &dbgmcu::kFlashSizeKb, sizeof dbgmcu::kFlashSizeKb);
}

class Dbgmcu : public WordPeripheral {
public:
    Dbgmcu(ModelContext& ctx, Memory& sys) : WordPeripheral(ctx, "dbgmcu", dbgmcu::kBase, kBlockSize), sys_(sys) {}

    uint32_t read_word(uint32_t offset) override {
        const unsigned i = offset / 4;
        return i < kRegisters ? regs[i] : 0;
    }
    void write_word(uint32_t offset, uint32_t value) override {
        const unsigned i = offset / 4;
        if (i != kIdcodeIndex && i < kRegisters) regs[i] = value;
    }
    void reset(ResetKind kind) override {
        if (kind != ResetKind::PowerOn) return;
        for (uint32_t& r : regs) r = 0;
        regs[kIdcodeIndex] = dbgmcu::kIdcode;
        write_identity(sys_);
    }

    Memory& sys_;

    uint32_t regs[kRegisters] = {dbgmcu::kIdcode};
};

Dbgmcu g_dbgmcu(machine(), machine().system_memory());
Registration reg_dbgmcu(&g_dbgmcu);

}  // namespace

uint32_t dbgmcu_reg(unsigned index) { return index < kRegisters ? g_dbgmcu.regs[index] : 0; }

void set_unique_id(uint32_t w0, uint32_t w1, uint32_t w2) {
    g_uid[0] = w0;
    g_uid[1] = w1;
    g_uid[2] = w2;
    write_identity(g_dbgmcu.sys_);
}

void set_idcode(uint32_t value) { g_dbgmcu.regs[kIdcodeIndex] = value; }

}  // namespace sim
