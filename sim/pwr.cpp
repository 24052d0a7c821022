// PWR model, from RM0440 chapter 6 as summarised in the facts sheet (§4).
#include "pwr.h"

#include "rcc.h"

namespace sim {

namespace {

// Keeps the power registers mostly as stored words. Timing enters through VOS: write_cr1 sets
// settling_until_ when the range changes, SR2.VOSF is computed by comparing that time with now,
// and next_event offers it so that a runner can step to the moment the flag drops. Bus reads and
// writes first pass note_access, which counts those made with the PWR clock off but does not
// refuse them.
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
// (0x54 - 0x20) / 4 + 1 = 14, so the range test in read_word and write_word cannot index past
// pull_.
static_assert(Pwr::kPullRegs == (kPdcrG - kPucrA) / 4 + 1, "one word per pull register");
constexpr unsigned kPwrEnBit = 28;
// Regulator settling after a VOS change (datasheet figure not in the sheet;
// a few tens of microseconds is typical of the family).
constexpr Time kVosSettle = us(20);

}  // namespace

Pwr::Pwr(ModelContext& ctx, const Rcc* rcc)
    : WordPeripheral(ctx, "pwr", kBase, kSize), rcc_(rcc), cr1_(kCr1Reset), cr3_(kCr3Reset), cr5_(kCr5Reset) {}

uint32_t Pwr::read_word(uint32_t off) {
    note_access();
    if (off >= kPucrA && off <= kPdcrG) return pull_[(off - kPucrA) / 4];
    switch (off) {
        case kCr1:
            return cr1_;
        case kCr2:
            return cr2_;
        case kCr3:
            return cr3_;
        case kCr4:
            return cr4_;
        case kSr1:
            return sr1_;
        case kSr2:
            return voltage_scaling() ? kSr2Vosf : 0;
        case kCr5:
            return cr5_;
        default:
            return 0;
    }
}

void Pwr::write_word(uint32_t off, uint32_t v) {
    note_access();
    if (off >= kPucrA && off <= kPdcrG) {
        pull_[(off - kPucrA) / 4] = v;
        return;
    }
    switch (off) {
        case kCr1:
            write_cr1(v);
            break;
        case kCr2:
            cr2_ = v;
            break;
        case kCr3:
            cr3_ = v;
            break;
        case kCr4:
            cr4_ = v;
            break;
        case kScr:
            // Write one to clear: a 1 in v clears the same flag in SR1, a 0 leaves it.
            sr1_ &= ~(v & kSr1WakeFlags);
            break;
        case kCr5:
            cr5_ = v & kCr5R1mode;
            break;
        default:
            break;
    }
}

void Pwr::reset(ResetKind kind) {
    cr1_ = kCr1Reset;
    cr2_ = cr4_ = sr1_ = 0;
    cr3_ = kCr3Reset;
    cr5_ = kCr5Reset;
    for (uint32_t& p : pull_) p = 0;
    // Zero is never later than now, so VOSF reads clear and no settling event is left over.
    settling_until_ = 0;
    if (kind == ResetKind::PowerOn) unclocked_ = 0;
}

// Needs no on_time: once now reaches settling_until_, voltage_scaling() is false and this returns
// kNever.
Time Pwr::next_event() const { return voltage_scaling() ? settling_until_ : kNever; }

bool Pwr::backup_writable() const { return (cr1_ & kCr1Dbp) != 0; }
uint32_t Pwr::voltage_range() const { return (cr1_ & kVosMask) >> kVosShift; }
bool Pwr::voltage_scaling() const { return settling_until_ > ctx().now(); }
bool Pwr::range1_boost() const { return (cr5_ & kCr5R1mode) == 0; }

uint32_t Pwr::peek(uint32_t offset) {
    // read_word may bump the count through note_access, so it is put back afterwards.
    const uint32_t saved = unclocked_;
    const uint32_t v = read_word(offset);
    unclocked_ = saved;
    return v;
}

void Pwr::write_cr1(uint32_t v) {
    const uint32_t new_vos = (v & kVosMask) >> kVosShift;
    // 00 and 11 are not allowed; the regulator keeps its range.
    if (new_vos != kVosRange1 && new_vos != kVosRange2) v = (v & ~kVosMask) | (cr1_ & kVosMask);
    // Compared before cr1_ is overwritten and after a refused VOS was replaced. From range 1,
    // writing 0x400 selects range 2 and starts 20 us of settling; writing 0 is stored as 0x200 and
    // starts none.
    const bool changed = ((v ^ cr1_) & kVosMask) != 0;
    cr1_ = v;
    if (changed) settling_until_ = ctx().now() + kVosSettle;
}

void Pwr::note_access() {
    if (rcc_ && !rcc_->enabled(rcc::APB1ENR1, kPwrEnBit)) ++unclocked_;
}

}  // namespace sim
