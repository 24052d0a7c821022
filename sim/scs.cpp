// Cortex-M4 system control space: the interrupt controller with the SCB and
// FPU control registers (nvic.h).
#include <algorithm>
#include <cstring>

#include "nvic.h"

namespace sim {

namespace {

// Offsets within the system control space.
constexpr uint32_t kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280, kIabr = 0x300, kIpr = 0x400;
constexpr uint32_t kIrqWordBytes = 16;  // the set/clear register banks in use
constexpr uint32_t kIprEnd = kIpr + Nvic::kIrqLines;
constexpr uint32_t kCpuid = 0xD00, kIcsr = 0xD04, kVtor = 0xD08, kAircr = 0xD0C, kScr = 0xD10, kCcr = 0xD14;
constexpr uint32_t kShpr1 = 0xD18, kShcsr = 0xD24, kCfsr = 0xD28, kHfsr = 0xD2C, kMmfar = 0xD34, kBfar = 0xD38;
constexpr uint32_t kShprBytes = 12;
constexpr uint32_t kCpacr = 0xD88, kDhcsr = 0xDF0, kDemcr = 0xDFC, kStir = 0xF00, kFpccr = 0xF34, kFpcar = 0xF38,
                   kFpdscr = 0xF3C;
constexpr uint32_t kCpuidValue = 0x410FC241;
constexpr uint32_t kVectKey = 0x05FA, kVectKeyRead = 0xFA05;
constexpr unsigned kVectKeyShift = 16, kPrigroupShift = 8;
constexpr uint32_t kPrigroupMask = 7;
constexpr uint32_t kSysResetReq = bit(2);
constexpr uint32_t kVectActiveMask = 0x1FF, kStirIntidMask = 0x1FF;
constexpr uint32_t kVtorMask = 0xFFFFFF80;
constexpr uint8_t kPriorityBits = 0xF0;  // four implemented priority bits
constexpr uint32_t kCcrReset = bit(9);        // STKALIGN
constexpr uint32_t kFpccrReset = 0xC0000000;  // ASPEN | LSPEN
constexpr int kUnmasked = 0x100;              // below every priority value
constexpr unsigned kWidestPreemptGroup = 3;   // PRIGROUP 0..3 keeps all four bits as pre-emption

constexpr int kLinesPerScanWord = 8;  // one bool a line, eight in a uint64_t
constexpr uint64_t kLowBitOfEachByte = 0x0101010101010101ull;
static_assert(Nvic::kIrqLines % kLinesPerScanWord == 0, "the scan reads whole words of lines");
static_assert(sizeof(bool) == 1, "the scan reads one byte a line");

uint64_t scan_word(const bool* flags, int first) {
    uint64_t w;
    std::memcpy(&w, &flags[first], sizeof w);
    return w;
}

// Whether any of the kLinesPerScanWord lines from `first` is pending,
// enabled and not active.
inline bool any_candidate(const bool* pending, const bool* enabled, const bool* active, int first) {
    return (scan_word(pending, first) & scan_word(enabled, first) & ~scan_word(active, first) & kLowBitOfEachByte) != 0;
}

bool in_bank(uint32_t off, uint32_t bank) { return off >= bank && off < bank + kIrqWordBytes; }

uint32_t bits_of(const bool* flags, uint32_t byte_off) {
    uint32_t v = 0, first = byte_off / 4 * 32;
    for (uint32_t i = 0; i < 32 && first + i < Nvic::kIrqLines; ++i) v |= uint32_t(flags[first + i]) << i;
    return v;
}

void set_bits(bool* flags, uint32_t byte_off, uint32_t v, bool to) {
    uint32_t first = byte_off / 4 * 32;
    for (uint32_t i = 0; i < 32 && first + i < Nvic::kIrqLines; ++i) {
        if (v & bit(i)) flags[first + i] = to;
    }
}

uint32_t bytes_of(const uint8_t* table, uint32_t first, uint32_t count) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4 && first + i < count; ++i) v |= uint32_t(table[first + i]) << (8 * i);
    return v;
}

void set_bytes(uint8_t* table, uint32_t first, uint32_t count, uint32_t v) {
    for (uint32_t i = 0; i < 4 && first + i < count; ++i) table[first + i] = uint8_t(uint8_t(v >> (8 * i)) & kPriorityBits);
}


}  // namespace

Nvic::Nvic(ModelContext& ctx) : WordPeripheral(ctx, "scs", kBase, kSize) { reset(ResetKind::PowerOn); }

uint32_t Nvic::read_word(uint32_t off) {
    if (in_bank(off, kIser)) return bits_of(enabled, off - kIser);
    if (in_bank(off, kIcer)) return bits_of(enabled, off - kIcer);
    if (in_bank(off, kIspr)) return bits_of(pending, off - kIspr);
    if (in_bank(off, kIcpr)) return bits_of(pending, off - kIcpr);
    if (in_bank(off, kIabr)) return bits_of(active, off - kIabr);
    if (off >= kIpr && off < kIprEnd) return bytes_of(priority, off - kIpr, kIrqLines);
    if (off >= kShpr1 && off < kShpr1 + kShprBytes) return bytes_of(shpr, off - kShpr1, kShprBytes);
    switch (off) {
    case kCpuid: return kCpuidValue;
    case kIcsr: return uint32_t(active_exception()) & kVectActiveMask;
    case kVtor: return vtor;
    case kAircr: return (kVectKeyRead << kVectKeyShift) | (prigroup << kPrigroupShift);
    case kScr: return scr;
    case kCcr: return ccr;
    case kShcsr: return shcsr;
    case kCfsr: return cfsr;
    case kHfsr: return hfsr;
    case kMmfar: return mmfar;
    case kBfar: return bfar;
    case kCpacr: return cpacr;
    case kDhcsr: return 0;
    case kDemcr: return demcr;
    case kFpccr: return fpccr;
    case kFpcar: return fpcar;
    case kFpdscr: return fpdscr;
    default: return 0;
    }
}

void Nvic::write_word(uint32_t off, uint32_t v) {
    if (in_bank(off, kIser)) return set_bits(enabled, off - kIser, v, true);
    if (in_bank(off, kIcer)) return set_bits(enabled, off - kIcer, v, false);
    if (in_bank(off, kIspr)) return set_bits(pending, off - kIspr, v, true);
    if (in_bank(off, kIcpr)) return set_bits(pending, off - kIcpr, v, false);
    if (off >= kIpr && off < kIprEnd) return set_bytes(priority, off - kIpr, kIrqLines, v);
    if (off >= kShpr1 && off < kShpr1 + kShprBytes) return set_bytes(shpr, off - kShpr1, kShprBytes, v);
    switch (off) {
    case kVtor: vtor = v & kVtorMask; break;
    case kAircr:
        if ((v >> kVectKeyShift) != kVectKey) break;
        prigroup = (v >> kPrigroupShift) & kPrigroupMask;
        if (v & kSysResetReq) ctx().request_stop(StopKind::ResetRequest, "software");
        break;
    case kScr: scr = v; break;
    case kCcr: ccr = v; break;
    case kShcsr: shcsr = v; break;
    case kCfsr: cfsr &= ~v; break;
    case kHfsr: hfsr &= ~v; break;
    case kCpacr: cpacr = v; break;
    case kDemcr: demcr = v; break;
    case kStir:
        if ((v & kStirIntidMask) < uint32_t(kIrqLines)) pending[v & kStirIntidMask] = true;
        break;
    case kFpccr: fpccr = v; break;
    case kFpcar: fpcar = v; break;
    case kFpdscr: fpdscr = v; break;
    default: break;
    }
}

void Nvic::reset(ResetKind) {
    std::fill(std::begin(enabled), std::end(enabled), false);
    std::fill(std::begin(pending), std::end(pending), false);
    std::fill(std::begin(active), std::end(active), false);
    std::fill(std::begin(level), std::end(level), false);
    std::fill(std::begin(priority), std::end(priority), uint8_t(0));
    std::fill(std::begin(shpr), std::end(shpr), uint8_t(0));
    prigroup = 0;
    nesting_.clear();
    vtor = 0;
    scr = 0;
    ccr = kCcrReset;
    shcsr = cfsr = hfsr = mmfar = bfar = 0;
    cpacr = 0;
    demcr = 0;
    fpccr = kFpccrReset;
    fpcar = fpdscr = 0;
}

// ---------------------------------------------------------------- delivery

void Nvic::set_line(int irq, bool high) {
    if (irq < 0 || irq >= kIrqLines) return;
    level[irq] = high;
    if (high) pending[irq] = true;
}

// Priority value that an exception must beat to pre-empt: the running
// handlers and BASEPRI (PRIMASK is applied by the callers).
int Nvic::execution_priority(const CoreMasks& masks) const {
    int p = kUnmasked;
    for (const Nesting& n : nesting_) p = std::min<int>(p, n.group_priority);
    // BASEPRI masks by group priority, as AIRCR.PRIGROUP splits it (ARMv7-M
    // B1.5.4): the sub-priority bits of BASEPRI take no part.
    if (masks.basepri & kPriorityBits) p = std::min<int>(p, group_priority(uint8_t(masks.basepri & kPriorityBits)));
    return p;
}

int Nvic::group_priority(uint8_t prio) const {
    const unsigned shift = prigroup <= kWidestPreemptGroup ? 4 : prigroup + 1;
    return (prio >> shift) << shift;
}

// The runner asks after every register access, and almost always nothing
// is pending: the flags are scanned a word of lines at a time, and only a
// word with a candidate is looked at line by line (lowest number first, so
// that of equal priorities the lowest IRQ wins).
int Nvic::best_pending() const {
    int best = -1;
    for (int first = 0; first < kIrqLines; first += kLinesPerScanWord) {
        if (!any_candidate(pending, enabled, active, first)) continue;
        for (int i = first; i < first + kLinesPerScanWord; ++i) {
            if (!pending[i] || !enabled[i] || active[i]) continue;
            if (best < 0 || priority[i] < priority[best]) best = i;
        }
    }
    return best;
}

bool Nvic::wakes(const CoreMasks& masks) const { return wakes_with(best_pending(), masks); }

bool Nvic::wakes_with(int irq, const CoreMasks& masks) const {
    return irq >= 0 && group_priority(priority[irq]) < execution_priority(masks);
}

int Nvic::next_exception(const CoreMasks& masks) const {
    if (masks.primask) return 0;
    const int irq = best_pending();
    return wakes_with(irq, masks) ? kFirstIrqException + irq : 0;
}

void Nvic::acknowledge(int exception) {
    const int irq = exception - kFirstIrqException;
    if (irq < 0 || irq >= kIrqLines) return;
    pending[irq] = false;
    active[irq] = true;
    nesting_.push_back({exception, uint8_t(group_priority(priority[irq]))});
}

void Nvic::complete(int exception) {
    const int irq = exception - kFirstIrqException;
    if (irq < 0 || irq >= kIrqLines) return;
    const auto it = std::find_if(nesting_.rbegin(), nesting_.rend(), [&](const Nesting& n) { return n.exception == exception; });
    if (it != nesting_.rend()) nesting_.erase(std::next(it).base());
    active[irq] = false;
    if (level[irq]) pending[irq] = true;  // level-sensitive: still asserted
}

}  // namespace sim
