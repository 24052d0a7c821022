// Cortex-M4 system control space: NVIC, SCB, SysTick registers, FPU control,
// the debug cycle counter; and the delivery of interrupts to the firmware's
// own handlers by priority, honouring PRIMASK and BASEPRI.
#include "scs.h"

#include <algorithm>

#include "machine.h"

namespace sim {

namespace {

constexpr uint32_t kScsBase = 0xE000E000;
// Offsets within the system control space.
constexpr uint32_t kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280, kIabr = 0x300, kIpr = 0x400;
constexpr uint32_t kIprEnd = kIpr + Machine::kIrqLines;
constexpr uint32_t kCpuid = 0xD00, kIcsr = 0xD04, kVtor = 0xD08, kAircr = 0xD0C, kScr = 0xD10, kCcr = 0xD14;
constexpr uint32_t kShpr1 = 0xD18, kShcsr = 0xD24, kCfsr = 0xD28, kHfsr = 0xD2C, kMmfar = 0xD34, kBfar = 0xD38;
constexpr uint32_t kCpacr = 0xD88, kDhcsr = 0xDF0, kDemcr = 0xDFC, kStir = 0xF00, kFpccr = 0xF34, kFpcar = 0xF38,
                   kFpdscr = 0xF3C;
constexpr uint32_t kCpuidValue = 0x410FC241;
constexpr uint32_t kVectKey = 0x05FA, kVectKeyRead = 0xFA05;
constexpr uint32_t kSysResetReq = bit(2);
constexpr uint32_t kCcrReset = bit(9);        // STKALIGN
constexpr uint32_t kFpccrReset = 0xC0000000;  // ASPEN | LSPEN
constexpr uint32_t kDwtBase = 0xE0001000, kDwtCtrl = 0x0, kDwtCyccnt = 0x4;
constexpr uint32_t kCycCntEna = bit(0);
constexpr uint64_t kCoreHz = 168000000;

// The registers of the SCB that software reads back as written.
class Scs : public Peripheral {
public:
    Scs() : Peripheral("scs", kScsBase, 0x1000) {}

    uint32_t read(uint32_t off) override {
        auto& n = machine().nvic;
        if (off >= kIser && off < kIser + 16) return bits_of(n.enabled, off - kIser);
        if (off >= kIcer && off < kIcer + 16) return bits_of(n.enabled, off - kIcer);
        if (off >= kIspr && off < kIspr + 16) return bits_of(n.pending, off - kIspr);
        if (off >= kIcpr && off < kIcpr + 16) return bits_of(n.pending, off - kIcpr);
        if (off >= kIabr && off < kIabr + 16) return bits_of(n.active, off - kIabr);
        if (off >= kIpr && off < kIprEnd) {
            uint32_t v = 0;
            for (unsigned i = 0; i < 4 && off - kIpr + i < Machine::kIrqLines; ++i) v |= uint32_t(n.priority[off - kIpr + i]) << (8 * i);
            return v;
        }
        if (off >= kShpr1 && off < kShpr1 + 12) {
            uint32_t v = 0;
            for (unsigned i = 0; i < 4; ++i) v |= uint32_t(n.shpr[off - kShpr1 + i]) << (8 * i);
            return v;
        }
        switch (off) {
        case kCpuid: return kCpuidValue;
        case kIcsr: return machine().core.ipsr & 0x1FF;
        case kVtor: return vtor;
        case kAircr: return (kVectKeyRead << 16) | (n.prigroup << 8);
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

    void write(uint32_t off, uint32_t v) override {
        auto& n = machine().nvic;
        if (off >= kIser && off < kIser + 16) return set_bits(n.enabled, off - kIser, v, true);
        if (off >= kIcer && off < kIcer + 16) return set_bits(n.enabled, off - kIcer, v, false);
        if (off >= kIspr && off < kIspr + 16) return set_bits(n.pending, off - kIspr, v, true);
        if (off >= kIcpr && off < kIcpr + 16) return set_bits(n.pending, off - kIcpr, v, false);
        if (off >= kIpr && off < kIprEnd) {
            for (unsigned i = 0; i < 4 && off - kIpr + i < Machine::kIrqLines; ++i) n.priority[off - kIpr + i] = uint8_t(v >> (8 * i)) & 0xF0;
            return;
        }
        if (off >= kShpr1 && off < kShpr1 + 12) {
            for (unsigned i = 0; i < 4; ++i) n.shpr[off - kShpr1 + i] = uint8_t(v >> (8 * i)) & 0xF0;
            return;
        }
        switch (off) {
        case kVtor: vtor = v & 0xFFFFFF80; break;
        case kAircr:
            if ((v >> 16) != kVectKey) break;
            n.prigroup = (v >> 8) & 7;
            if (v & kSysResetReq) machine().request_reset(ResetCause::Software);
            break;
        case kScr: scr = v; break;
        case kCcr: ccr = v; break;
        case kShcsr: shcsr = v; break;
        case kCfsr: cfsr &= ~v; break;
        case kHfsr: hfsr &= ~v; break;
        case kCpacr: cpacr = v; break;
        case kDemcr: demcr = v; break;
        case kStir:
            if ((v & 0x1FF) < Machine::kIrqLines) n.pending[v & 0x1FF] = true;
            break;
        case kFpccr: fpccr = v; break;
        case kFpcar: fpcar = v; break;
        case kFpdscr: fpdscr = v; break;
        default: break;
        }
    }

    void reset(ResetKind) override {
        vtor = 0;
        scr = 0;
        ccr = kCcrReset;
        shcsr = cfsr = hfsr = mmfar = bfar = 0;
        cpacr = 0;
        demcr = 0;
        fpccr = kFpccrReset;
        fpcar = fpdscr = 0;
    }

    uint32_t vtor = 0, scr = 0, ccr = kCcrReset, shcsr = 0, cfsr = 0, hfsr = 0, mmfar = 0, bfar = 0, cpacr = 0, demcr = 0;
    uint32_t fpccr = kFpccrReset, fpcar = 0, fpdscr = 0;

private:
    static uint32_t bits_of(const bool* flags, uint32_t byte_off) {
        uint32_t v = 0, first = byte_off / 4 * 32;
        for (uint32_t i = 0; i < 32 && first + i < Machine::kIrqLines; ++i) v |= uint32_t(flags[first + i]) << i;
        return v;
    }
    static void set_bits(bool* flags, uint32_t byte_off, uint32_t v, bool to) {
        uint32_t first = byte_off / 4 * 32;
        for (uint32_t i = 0; i < 32 && first + i < Machine::kIrqLines; ++i) {
            if (v & bit(i)) flags[first + i] = to;
        }
    }
};

// DWT: only the cycle counter, derived from virtual time.
class Dwt : public Peripheral {
public:
    Dwt() : Peripheral("dwt", kDwtBase, 0x100) {}
    uint32_t read(uint32_t off) override {
        if (off == kDwtCtrl) return ctrl;
        if (off == kDwtCyccnt) return cycles();
        return 0;
    }
    void write(uint32_t off, uint32_t v) override {
        if (off == kDwtCtrl) {
            if ((v & kCycCntEna) && !(ctrl & kCycCntEna)) origin = machine().now();
            ctrl = v;
        } else if (off == kDwtCyccnt) {
            origin = machine().now();
            base = v;
        }
    }
    void reset(ResetKind) override { ctrl = base = 0; }

private:
    uint32_t cycles() const {
        if (!(ctrl & kCycCntEna)) return base;
        return base + uint32_t((machine().now() - origin) * kCoreHz / 1000000000ull);
    }
    uint32_t ctrl = 0, base = 0;
    Time origin = 0;
};

Scs g_scs;
Dwt g_dwt;
Registration reg_scs(&g_scs);
Registration reg_dwt(&g_dwt);

}  // namespace

uint32_t scb_vtor() { return g_scs.vtor; }
uint32_t scb_cpacr() { return g_scs.cpacr; }
uint32_t scb_fpccr() { return g_scs.fpccr; }
uint32_t scb_demcr() { return g_scs.demcr; }
void scb_set_fault_address(uint32_t mmfar, uint32_t bfar) {
    g_scs.mmfar = mmfar;
    g_scs.bfar = bfar;
}

// ---------------------------------------------------------------- delivery

// Priority value that an exception must beat to pre-empt: the running
// handlers, BASEPRI and PRIMASK. 0x100 means nothing masks.
static int execution_priority(const Machine& m) {
    int p = 0x100;
    for (uint8_t level : m.nvic.active_levels) p = std::min<int>(p, level);
    if (m.core.basepri & 0xF0) p = std::min<int>(p, int(m.core.basepri & 0xF0));
    return p;
}

static int group_priority(const Machine& m, uint8_t prio) {
    // PRIGROUP 0 to 3 keeps all four implemented bits as pre-emption priority.
    unsigned shift = m.nvic.prigroup <= 3 ? 4 : m.nvic.prigroup + 1;
    return (prio >> shift) << shift;
}

static int best_pending(const Machine& m) {
    int best = -1;
    for (int i = 0; i < Machine::kIrqLines; ++i) {
        if (!m.nvic.pending[i] || !m.nvic.enabled[i] || m.nvic.active[i]) continue;
        if (best < 0 || m.nvic.priority[i] < m.nvic.priority[best]) best = i;
    }
    return best;
}

bool Machine::wake_pending() const {
    int irq = best_pending(*this);
    return irq >= 0 && group_priority(*this, nvic.priority[irq]) < execution_priority(*this);
}

void Machine::take_interrupts() {
    if (!running() || !vectors_) return;
    for (;;) {
        if (core.primask) return;
        int irq = best_pending(*this);
        if (irq < 0) return;
        const uint8_t prio = nvic.priority[irq];
        if (group_priority(*this, prio) >= execution_priority(*this)) return;
        nvic.pending[irq] = false;
        nvic.active[irq] = true;
        nvic.active_levels.push_back(uint8_t(group_priority(*this, prio)));
        const uint32_t outer_ipsr = core.ipsr;
        core.ipsr = 16 + irq;
        ++irqs_taken_;
        if (16 + irq < vector_count_ && vectors_[16 + irq]) vectors_[16 + irq]();
        core.ipsr = outer_ipsr;
        nvic.active_levels.pop_back();
        nvic.active[irq] = false;
        if (nvic.level[irq]) nvic.pending[irq] = true;  // level-sensitive: still asserted
    }
}

void Machine::set_irq_level(int irq, bool level) {
    if (irq < 0 || irq >= kIrqLines) return;
    nvic.level[irq] = level;
    if (level) nvic.pending[irq] = true;
}

void Machine::set_vector_table(void (*const* table)(), int entries) {
    vectors_ = table;
    vector_count_ = entries;
}

uint32_t Machine::get_core_reg(int which) const {
    switch (which) {
    case 0: return core.basepri;
    case 1: return core.primask;
    case 2: return core.ipsr;
    case 3: return core.psp;
    case 4: return core.msp;
    case 5: return core.control;
    default: return 0;
    }
}

void Machine::set_core_reg(int which, uint32_t value) {
    switch (which) {
    case 0: core.basepri = value & 0xFF; break;
    case 1: core.primask = value & 1; break;
    case 3: core.psp = value; break;
    case 4: core.msp = value; break;
    case 5: core.control = value & 7; break;
    default: break;
    }
    take_interrupts();
}

}  // namespace sim
