// PWR model, from RM0440 chapter 6 as summarised in the facts sheet (§4).
#include "pwr.h"

#include "machine.h"
#include "rcc.h"

namespace sim {

namespace {

constexpr uint32_t kBase = 0x40007000;
constexpr uint32_t kSize = 0x400;
constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kCr3 = 0x08, kCr4 = 0x0C, kSr1 = 0x10, kSr2 = 0x14, kScr = 0x18;
constexpr uint32_t kPucrA = 0x20, kPdcrG = 0x54, kCr5 = 0x80;
constexpr uint32_t kCr1Reset = 0x00000200;  // VOS = range 1
constexpr uint32_t kCr3Reset = 0x00008000;  // EIWUL
constexpr uint32_t kCr5Reset = 0x00000100;  // R1MODE: range-1 normal
constexpr uint32_t kCr1Dbp = bit(8);
constexpr unsigned kVosShift = 9;
constexpr uint32_t kVosMask = 3u << kVosShift;
constexpr uint32_t kVosRange1 = 1, kVosRange2 = 2;
constexpr uint32_t kSr2Vosf = bit(10);
constexpr uint32_t kCr5R1mode = bit(8);
constexpr uint32_t kSr1WakeFlags = 0x1F | bit(8);
constexpr unsigned kPullRegs = (kPdcrG - kPucrA) / 4 + 1;
constexpr unsigned kPwrEnBit = 28;
// Regulator settling after a VOS change (datasheet figure not in the sheet;
// a few tens of microseconds is typical of the family).
constexpr Time kVosSettle = us(20);

class Pwr : public WordPeripheral {
public:
    explicit Pwr(ModelContext& ctx) : WordPeripheral(ctx, "pwr", kBase, kSize) {}

    uint32_t read_word(uint32_t off) override {
        note_access();
        if (off >= kPucrA && off <= kPdcrG) return pull[(off - kPucrA) / 4];
        switch (off) {
        case kCr1: return cr1;
        case kCr2: return cr2;
        case kCr3: return cr3;
        case kCr4: return cr4;
        case kSr1: return sr1;
        case kSr2: return settling_until > ctx().now() ? kSr2Vosf : 0;
        case kCr5: return cr5;
        default: return 0;
        }
    }

    void write_word(uint32_t off, uint32_t v) override {
        note_access();
        if (off >= kPucrA && off <= kPdcrG) {
            pull[(off - kPucrA) / 4] = v;
            return;
        }
        switch (off) {
        case kCr1: write_cr1(v); break;
        case kCr2: cr2 = v; break;
        case kCr3: cr3 = v; break;
        case kCr4: cr4 = v; break;
        case kScr: sr1 &= ~(v & kSr1WakeFlags); break;
        case kCr5: cr5 = v & kCr5R1mode; break;
        default: break;
        }
    }

    // Every PWR register is cleared by a system reset as well as a power-on.
    void reset(ResetKind kind) override {
        cr1 = kCr1Reset;
        cr2 = cr4 = sr1 = 0;
        cr3 = kCr3Reset;
        cr5 = kCr5Reset;
        for (uint32_t& p : pull) p = 0;
        settling_until = 0;
        if (kind == ResetKind::PowerOn) unclocked = 0;
    }

    Time next_event() const override { return settling_until > ctx().now() ? settling_until : kNever; }
    void on_time(Time) override {}

    uint32_t vos() const { return (cr1 & kVosMask) >> kVosShift; }

    uint32_t cr1 = kCr1Reset, cr2 = 0, cr3 = kCr3Reset, cr4 = 0, sr1 = 0, cr5 = kCr5Reset;
    uint32_t pull[kPullRegs] = {};
    Time settling_until = 0;
    uint32_t unclocked = 0;

private:
    void write_cr1(uint32_t v) {
        const uint32_t new_vos = (v & kVosMask) >> kVosShift;
        // 00 and 11 are not allowed; the regulator keeps its range.
        if (new_vos != kVosRange1 && new_vos != kVosRange2) v = (v & ~kVosMask) | (cr1 & kVosMask);
        const bool changed = ((v ^ cr1) & kVosMask) != 0;
        cr1 = v;
        if (changed) settling_until = ctx().now() + kVosSettle;
    }
    void note_access() {
        if (!rcc_enabled(rcc::APB1ENR1, kPwrEnBit)) ++unclocked;
    }
};

Pwr g_pwr(machine());
Registration reg_pwr(&g_pwr);

}  // namespace

bool pwr_backup_writable() { return (g_pwr.cr1 & kCr1Dbp) != 0; }
uint32_t pwr_voltage_range() { return g_pwr.vos(); }
bool pwr_voltage_scaling() { return g_pwr.settling_until > g_pwr.ctx().now(); }
bool pwr_range1_boost() { return (g_pwr.cr5 & kCr5R1mode) == 0; }
uint32_t pwr_unclocked_accesses() { return g_pwr.unclocked; }

uint32_t pwr_peek(uint32_t offset) {
    const uint32_t saved = g_pwr.unclocked;
    const uint32_t v = g_pwr.read_word(offset);
    g_pwr.unclocked = saved;
    return v;
}

}  // namespace sim
