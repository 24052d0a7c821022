// DBGMCU and the factory identity data (RM0440 §47, §48).
#include "identity.h"

#include <cstring>

#include "machine.h"

namespace sim {

namespace {

// Keeps the debug registers as plain stored words and puts the factory identity words into the
// machine's memory at power-on. One global Dbgmcu serves both the registered peripheral and the
// free functions, so a test and the firmware see the same state. Test values must be set after the
// power-on reset, which restores the defaults.
constexpr uint32_t kDbgmcuSize = 0x400;
constexpr uint32_t IDCODE = 0x00, CR = 0x04, APB1FZR1 = 0x08, APB1FZR2 = 0x0C, APB2FZ = 0x10;
// 0x10 / 4 + 1 = 5 words; slot 0 stays unused because IDCODE has its own field.
constexpr uint32_t kRegisters = APB2FZ / 4 + 1;

// Lot "ORVEL42" in ASCII, wafer 7, die at X=0x12, Y=0x34: readable and
// different in every word, so a swapped or shifted word shows.
constexpr std::array<uint32_t, 3> kDefaultUid = {0x00340012, 0x32344C07, 0x4F525645};
constexpr uint16_t kFlashSizeKb = 256;
constexpr uint32_t kPackageLqfp48 = 0x00000008;

void put_sys32(uint32_t addr, uint32_t value) {
    uint8_t* p = machine().host_ptr(addr, 4);
    // Copies through the host pointer because Machine::mem_write32 refuses this address range; an
    // unmapped address is skipped.
    if (p != nullptr) std::memcpy(p, &value, 4);
}

class Dbgmcu : public Peripheral {
public:
    Dbgmcu() : Peripheral("dbgmcu", kDbgmcuBase, kDbgmcuSize) {}

    uint32_t read(uint32_t off) override {
        if (off == IDCODE) return idcode;
        // Offset 0x06 is misaligned and 0x14 gives index 5, so both read 0.
        if (off % 4 != 0 || off / 4 >= kRegisters) return 0;
        return regs[off / 4];
    }

    void write(uint32_t off, uint32_t value) override {
        if (off == IDCODE || off % 4 != 0 || off / 4 >= kRegisters) return;
        regs[off / 4] = value;
    }

    void reset(ResetKind kind) override {
        if (kind != ResetKind::PowerOn) return;
        idcode = kDefaultIdcode;
        for (uint32_t& r : regs) r = 0;
        write_uid(kDefaultUid);
        // The size sits in the low half: 256 gives 0xFFFF0100.
        put_sys32(kFlashSizeAddress, 0xFFFF0000u | kFlashSizeKb);
        put_sys32(kPackageAddress, kPackageLqfp48);
    }

    static void write_uid(const std::array<uint32_t, 3>& words) {
        for (uint32_t i = 0; i < words.size(); ++i) put_sys32(kUidAddress + 4 * i, words[i]);
    }

    uint32_t idcode = kDefaultIdcode;
    uint32_t regs[kRegisters] = {};
};

Dbgmcu g_dbgmcu;
Registration reg_dbgmcu(&g_dbgmcu);

}  // namespace

void identity_set_idcode(uint32_t value) { g_dbgmcu.idcode = value; }
void identity_set_uid(const std::array<uint32_t, 3>& words) { Dbgmcu::write_uid(words); }
std::array<uint32_t, 3> identity_default_uid() { return kDefaultUid; }
uint32_t dbgmcu_peek(uint32_t offset) { return g_dbgmcu.read(offset); }

}  // namespace sim
