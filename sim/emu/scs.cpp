/*
 * Guest accesses enter through read and write, which send priority bytes straight to priority_ and
 * other registers to read_word and write_word. After a reset, pending flags change only through
 * set_pending_flag, whether a register write, an interrupt line or SysTick is the cause, so the
 * count and the host's notice stay in step. The runner asks preempting what to take, then calls
 * activate on entry and deactivate on return. SysTick and CYCCNT are not stepped: a read computes
 * them from host time or cycles and a stored base, and switching them on or off stores a new base.
 */
#include "scs.h"

#include <climits>
#include <cstdio>

namespace emu {
namespace {

using sim::Time;
using sim::Width;

// Register addresses (ARMv7-M names).
constexpr uint32_t ICTR = 0xE000E004;
constexpr uint32_t SYST_CSR = 0xE000E010, SYST_RVR = 0xE000E014, SYST_CVR = 0xE000E018, SYST_CALIB = 0xE000E01C;
constexpr uint32_t NVIC_ISER = 0xE000E100, NVIC_ICER = 0xE000E180, NVIC_ISPR = 0xE000E200;
constexpr uint32_t NVIC_ICPR = 0xE000E280, NVIC_IABR = 0xE000E300, NVIC_IPR = 0xE000E400;
constexpr uint32_t NVIC_WORDS = 4;  // 32 lines per word
constexpr uint32_t CPUID = 0xE000ED00, ICSR = 0xE000ED04, VTOR = 0xE000ED08, AIRCR = 0xE000ED0C;
constexpr uint32_t SCR = 0xE000ED10, CCR = 0xE000ED14, SHPR1 = 0xE000ED18, SHCSR = 0xE000ED24;
constexpr uint32_t CFSR = 0xE000ED28, HFSR = 0xE000ED2C, DFSR = 0xE000ED30, MMFAR = 0xE000ED34;
constexpr uint32_t BFAR = 0xE000ED38, CPACR = 0xE000ED88, DHCSR = 0xE000EDF0, DEMCR = 0xE000EDFC;
constexpr uint32_t STIR = 0xE000EF00, FPCCR = 0xE000EF34, FPCAR = 0xE000EF38, FPDSCR = 0xE000EF3C;
constexpr uint32_t DWT_CTRL = 0xE0001000, DWT_CYCCNT = 0xE0001004;

constexpr uint32_t kCpuidCortexM4r0p1 = 0x410FC241;
constexpr uint32_t kCalibValue = 0x3E8;
// (104 + 31) / 32 - 1 = 3: ICTR holds the number of 32-line groups less one.
constexpr uint32_t kIctrLines = (kIrqLines + 31) / 32 - 1;
constexpr uint32_t kCcrReset = 1u << 9;  // STKALIGN
constexpr uint32_t kFpccrReset = 0xC0000000;  // ASPEN, LSPEN
constexpr uint32_t kVtorMask = 0xFFFFFE00;  // 120 vectors round up to 512-byte alignment
constexpr uint32_t kAircrVectkey = 0x05FA, kAircrVectkeyStat = 0xFA05;
constexpr uint32_t AIRCR_VECTRESET = 1u << 0, AIRCR_VECTCLRACTIVE = 1u << 1, AIRCR_SYSRESETREQ = 1u << 2;
constexpr uint32_t AIRCR_PRIGROUP_SHIFT = 8, AIRCR_PRIGROUP_MASK = 7;
constexpr uint32_t ICSR_PENDSTCLR = 1u << 25, ICSR_PENDSTSET = 1u << 26, ICSR_PENDSVCLR = 1u << 27;
constexpr uint32_t ICSR_PENDSVSET = 1u << 28, ICSR_NMIPENDSET = 1u << 31, ICSR_ISRPENDING = 1u << 22;
constexpr uint32_t ICSR_RETTOBASE = 1u << 11, ICSR_VECTPENDING_SHIFT = 12;
constexpr uint32_t SYST_CSR_ENABLE = 1u << 0, SYST_CSR_TICKINT = 1u << 1, SYST_CSR_CLKSOURCE = 1u << 2;
constexpr uint32_t SYST_CSR_COUNTFLAG = 1u << 16, SYST_RVR_MASK = 0x00FFFFFF;
constexpr uint32_t kSystickExternalDivider = 8;  // the STM32's SysTick reference is HCLK/8
constexpr uint32_t DWT_CTRL_CYCCNTENA = 1u << 0, kDwtNumcomp = 4u << 28;
constexpr uint32_t kPriorityBits = 0xF0;  // 16 levels: bits 7:4
constexpr uint32_t kSystemHandlerFirst = 4, kSystemHandlers = 12;
constexpr uint64_t kNsPerSecond = 1000000000ull;

constexpr uint32_t lane_shift(uint32_t addr) { return (addr & 3u) * 8u; }
// The enum value is the access size in bytes, so a byte gives (1 << 8) - 1 = 0xFF. Word is handled
// apart because shifting a 32-bit value by 32 is undefined.
constexpr uint32_t width_mask(Width w) {
    return w == Width::Word ? 0xFFFFFFFFu : (1u << (8u * static_cast<uint32_t>(w))) - 1u;
}

}  // namespace

// Line levels are forgotten too, so a line that is still high pends only when set_irq_level is
// called for it again. The host is not notified.
void Scs::reset() {
    for (int i = 0; i < kExceptions; ++i) {
        enabled_[i] = pending_[i] = active_[i] = level_[i] = false;
        priority_[i] = 0;
    }
    pending_count_ = 0;
    vtor_ = prigroup_ = scr_ = shcsr_ = cpacr_ = cfsr_ = hfsr_ = fpcar_ = fpdscr_ = demcr_ = 0;
    ccr_ = kCcrReset;
    fpccr_ = kFpccrReset;
    dwt_ctrl_ = 0;
    cyccnt_base_ = 0;
    cyccnt_at_stop_ = 0;
    st_ctrl_ = st_load_ = st_start_value_ = 0;
    st_start_ = 0;
    st_next_ = sim::kNever;
}

// ---- exception state ----

void Scs::set_pending_flag(int exc, bool on) {
    // A repeated set or clear must not touch the count: best_pending returns early on a count of 0
    // and would miss exceptions if it drifted.
    if (pending_[exc] == on) return;
    pending_[exc] = on;
    pending_count_ += on ? 1 : -1;
    if (on) host_.pending_changed();
}

void Scs::set_pending(int exc) { set_pending_flag(exc, true); }

// A high line does not pend while its handler is active; deactivate looks at the level again
// instead. A falling line leaves the pending flag set, so a short pulse is still taken.
void Scs::set_irq_level(int irq, bool level) {
    const int exc = kExcIrq0 + irq;
    level_[exc] = level;
    if (level && !active_[exc]) set_pending_flag(exc, true);
}

int Scs::group_priority(int exc) const {
    if (exc == kExcNmi) return -2;
    if (exc == kExcHardFault) return -1;
    // PRIGROUP 5 gives the mask 0xC0, so priority 0x70 splits into group 0x40 and sub-priority
    // 0x30. PRIGROUP 7 gives mask 0: the configurable exceptions all share group 0 and cannot
    // preempt each other.
    const uint32_t group_mask = ~((2u << prigroup_) - 1u) & 0xFFu;
    return static_cast<int>(priority_[exc] & group_mask);
}

int Scs::best_pending() const {
    if (pending_count_ == 0) return kNoException;
    constexpr int kLevels = 256;  // group and sub-priority each fit a byte
    int best = kNoException, best_prio = INT_MAX;
    for (int exc = kExcNmi; exc < kExceptions; ++exc) {
        // Only interrupt lines have an enable flag that counts here; a pending system exception
        // always competes.
        if (!pending_[exc] || (exc >= kExcIrq0 && !enabled_[exc])) continue;
        // Sub-priority breaks ties within a group, then the exception number.
        const int group = group_priority(exc);
        const int sub = exc > kExcHardFault ? priority_[exc] - group : 0;
        // Group 0x40 with sub-priority 0x30 becomes 64 * 256 + 48 = 16432. The sub-priority stays
        // below 256, so it cannot outweigh a group step, and the strict comparison below leaves a
        // full tie with the lower exception number.
        const int prio = group * kLevels + sub;
        if (prio < best_prio) {
            best = exc;
            best_prio = prio;
        }
    }
    return best;
}

// Lower numbers are more urgent, so the result is the minimum over the active exceptions and the
// masks.
int Scs::execution_priority(uint32_t primask, uint32_t basepri, bool with_primask) const {
    int prio = kThreadPriority;
    for (int exc = kExcNmi; exc < kExceptions; ++exc)
        if (active_[exc] && group_priority(exc) < prio) prio = group_priority(exc);
    const uint32_t group_mask = ~((2u << prigroup_) - 1u) & 0xFFu;
    // BASEPRI with bits 7:4 zero means no masking, not priority 0, so it must be skipped.
    if ((basepri & kPriorityBits) != 0 && static_cast<int>(basepri & group_mask) < prio)
        prio = static_cast<int>(basepri & group_mask);
    // PRIMASK raises the priority to 0, which NMI (-2) and HardFault (-1) still beat. The prio > 0
    // test keeps an active NMI or HardFault from being weakened to 0.
    if (with_primask && (primask & 1u) != 0 && prio > 0) prio = 0;
    return prio;
}

// Testing the best candidate is enough, since no other pending one has a lower group. An equal
// group does not preempt; sub-priority only orders the waiting ones.
int Scs::preempting(uint32_t primask, uint32_t basepri, bool with_primask) const {
    const int best = best_pending();
    if (best == kNoException) return kNoException;
    return group_priority(best) < execution_priority(primask, basepri, with_primask) ? best : kNoException;
}

void Scs::activate(int exc) {
    // Clearing the flag on entry lets a request that arrives during the handler pend again and run
    // afterwards.
    set_pending_flag(exc, false);
    active_[exc] = true;
}

void Scs::deactivate(int exc) {
    active_[exc] = false;
    if (level_[exc]) set_pending_flag(exc, true);
}

int Scs::active_count() const {
    int n = 0;
    for (bool a : active_) n += a ? 1 : 0;
    return n;
}

// ---- SysTick ----

Time Scs::systick_tick_ns() const {
    const uint64_t hz = host_.hclk_hz() / ((st_ctrl_ & SYST_CSR_CLKSOURCE) ? 1u : kSystickExternalDivider);
    return kNsPerSecond / (hz ? hz : 1);
}

uint32_t Scs::systick_value() const {
    if ((st_ctrl_ & SYST_CSR_ENABLE) == 0) return st_start_value_ % (st_load_ + 1);
    const uint64_t hz = host_.hclk_hz() / ((st_ctrl_ & SYST_CSR_CLKSOURCE) ? 1u : kSystickExternalDivider);
    const uint64_t ticks = (host_.now() - st_start_) * hz / kNsPerSecond;
    const uint64_t period = uint64_t{st_load_} + 1;
    const uint64_t start = st_start_value_;
    // Still on the way down from the stored start value. The modulo keeps the result within LOAD
    // when the start value is larger.
    if (ticks < start) return static_cast<uint32_t>((start - ticks) % period);
    // Past zero the counter cycles through LOAD + 1 values. With LOAD 999 and start 0, one tick
    // gives 999 and 1000 ticks give 1000 % 1000 = 0.
    return static_cast<uint32_t>((period - (ticks - start) % period) % period);
}

void Scs::systick_restart(Time from) {
    st_start_ = from;
    // A LOAD of 0 never produces a tick event, even with the counter enabled.
    if ((st_ctrl_ & SYST_CSR_ENABLE) == 0 || st_load_ == 0) {
        st_next_ = sim::kNever;
        return;
    }
    const uint64_t hz = host_.hclk_hz() / ((st_ctrl_ & SYST_CSR_CLKSOURCE) ? 1u : kSystickExternalDivider);
    // From zero, one tick reloads LOAD and LOAD more reach zero again, hence LOAD + 1.
    const uint64_t ticks = st_start_value_ == 0 ? uint64_t{st_load_} + 1 : st_start_value_;
    // Rounded up so that systick_value has reached zero when the event fires: 3 ticks at 168 MHz
    // take 17.86 ns, and at 17 ns only 2 whole ticks would have passed.
    st_next_ = from + (ticks * kNsPerSecond + hz - 1) / hz;
}

Time Scs::next_event() const { return st_next_; }

void Scs::on_time(Time now) {
    if (st_next_ > now) return;
    // COUNTFLAG is set without TICKINT as well, for code that polls instead of taking the
    // interrupt.
    st_ctrl_ |= SYST_CSR_COUNTFLAG;
    if (st_ctrl_ & SYST_CSR_TICKINT) set_pending_flag(kExcSystick, true);
    st_start_value_ = 0;  // at zero now; reloads on the next tick
    // Counting from the due time rather than now keeps a late call from shifting later ticks. If
    // the next tick is overdue too, next_event shows it at once.
    systick_restart(st_next_);
}

void Scs::clock_changed() {
    if ((st_ctrl_ & SYST_CSR_ENABLE) == 0) return;
    st_start_value_ = systick_value();
    systick_restart(host_.now());
}

// ---- registers ----

bool Scs::byte_register(uint32_t addr) const {
    return (addr >= NVIC_IPR && addr < NVIC_IPR + kIrqLines) || (addr >= SHPR1 && addr < SHPR1 + kSystemHandlers);
}

uint8_t& Scs::priority_byte(uint32_t addr) {
    if (addr >= NVIC_IPR && addr < NVIC_IPR + kIrqLines) return priority_[kExcIrq0 + (addr - NVIC_IPR)];
    return priority_[kSystemHandlerFirst + (addr - SHPR1)];
}

uint32_t Scs::icsr() const {
    uint32_t v = host_.ipsr();
    const int best = best_pending();
    // No candidate adds 0 because kNoException is 0. A pending but disabled line is absent here,
    // yet still sets ISRPENDING below.
    v |= static_cast<uint32_t>(best) << ICSR_VECTPENDING_SHIFT;
    for (int exc = kExcIrq0; exc < kExceptions; ++exc)
        if (pending_[exc]) v |= ICSR_ISRPENDING;
    if (active_count() <= 1) v |= ICSR_RETTOBASE;
    if (pending_[kExcPendsv]) v |= ICSR_PENDSVSET;
    if (pending_[kExcSystick]) v |= ICSR_PENDSTSET;
    if (pending_[kExcNmi]) v |= ICSR_NMIPENDSET;
    return v;
}

bool Scs::read(uint32_t addr, Width w, uint32_t& value) {
    if (byte_register(addr)) {
        value = 0;
        for (uint32_t i = 0; i < static_cast<uint32_t>(w); ++i)
            if (byte_register(addr + i)) value |= uint32_t{priority_byte(addr + i)} << (8 * i);
        return true;
    }
    uint32_t word = 0;
    if (!read_word(addr & ~3u, word)) return false;
    value = (word >> lane_shift(addr)) & width_mask(w);
    return true;
}

bool Scs::write(uint32_t addr, uint32_t value, Width w) {
    if (byte_register(addr)) {
        // Only bits 7:4 are kept, so writing 0xFF reads back as 0xF0. Bytes beyond the priority
        // registers are skipped.
        for (uint32_t i = 0; i < static_cast<uint32_t>(w); ++i)
            if (byte_register(addr + i)) priority_byte(addr + i) = static_cast<uint8_t>((value >> (8 * i)) & kPriorityBits);
        return true;
    }
    // Returns true although nothing was written: the failure is already reported, and false would
    // mean an unknown register.
    if (w != Width::Word || (addr & 3u) != 0) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "%u-byte write to the system register at 0x%08x (word access only)",
                      static_cast<unsigned>(w), addr);
        host_.scs_failure(msg);
        return true;
    }
    return write_word(addr, value);
}

bool Scs::read_word(uint32_t addr, uint32_t& v) {
    if (addr >= NVIC_ISER && addr < NVIC_IABR + NVIC_WORDS * 4) {
        const uint32_t bank = addr & ~0x7Fu, word = (addr & 0x7Fu) / 4;
        if (word >= NVIC_WORDS) return false;
        v = 0;
        for (uint32_t bit = 0; bit < 32; ++bit) {
            const uint32_t irq = word * 32 + bit;
            if (irq >= kIrqLines) break;
            const int exc = kExcIrq0 + static_cast<int>(irq);
            const bool on = (bank == NVIC_ISER || bank == NVIC_ICER)   ? enabled_[exc]
                            : (bank == NVIC_ISPR || bank == NVIC_ICPR) ? pending_[exc]
                                                                       : active_[exc];
            if (on) v |= 1u << bit;
        }
        return true;
    }
    switch (addr) {
        case ICTR: v = kIctrLines; return true;
        case SYST_CSR:
            // Reading has a side effect: COUNTFLAG is returned once and then cleared, so v must be
            // taken first.
            v = st_ctrl_;
            st_ctrl_ &= ~SYST_CSR_COUNTFLAG;
            return true;
        case SYST_RVR: v = st_load_; return true;
        case SYST_CVR: v = systick_value(); return true;
        case SYST_CALIB: v = kCalibValue; return true;
        case CPUID: v = kCpuidCortexM4r0p1; return true;
        case ICSR: v = icsr(); return true;
        case VTOR: v = vtor_; return true;
        case AIRCR: v = (kAircrVectkeyStat << 16) | (prigroup_ << AIRCR_PRIGROUP_SHIFT); return true;
        case SCR: v = scr_; return true;
        case CCR: v = ccr_; return true;
        case SHCSR: v = shcsr_; return true;
        case CFSR: v = cfsr_; return true;
        case HFSR: v = hfsr_; return true;
        case DFSR: case MMFAR: case BFAR: case DHCSR: v = 0; return true;
        case CPACR: v = cpacr_; return true;
        case DEMCR: v = demcr_; return true;
        case FPCCR: v = fpccr_; return true;
        case FPCAR: v = fpcar_; return true;
        case FPDSCR: v = fpdscr_; return true;
        case DWT_CTRL: v = kDwtNumcomp | dwt_ctrl_; return true;
        case DWT_CYCCNT:
            // Truncation to 32 bits makes the count wrap like the hardware counter.
            v = (dwt_ctrl_ & DWT_CTRL_CYCCNTENA) ? static_cast<uint32_t>(host_.cycles() - cyccnt_base_) : cyccnt_at_stop_;
            return true;
        default: return false;
    }
}

bool Scs::write_word(uint32_t addr, uint32_t v) {
    // The range stops before IABR, which is read-only; a write there ends in the default case and
    // returns false.
    if (addr >= NVIC_ISER && addr < NVIC_IABR) {
        const uint32_t bank = addr & ~0x7Fu, word = (addr & 0x7Fu) / 4;
        if (word >= NVIC_WORDS) return false;
        for (uint32_t bit = 0; bit < 32; ++bit) {
            const uint32_t irq = word * 32 + bit;
            // Zero bits change nothing, so one line can be switched without reading the register
            // first.
            if (irq >= kIrqLines || (v & (1u << bit)) == 0) continue;
            const int exc = kExcIrq0 + static_cast<int>(irq);
            if (bank == NVIC_ISER) enabled_[exc] = true;
            if (bank == NVIC_ICER) enabled_[exc] = false;
            if (bank == NVIC_ISPR) set_pending_flag(exc, true);
            // A line still high pends again at once.
            if (bank == NVIC_ICPR) set_pending_flag(exc, level_[exc] && !active_[exc]);
        }
        if (bank == NVIC_ISER) host_.pending_changed();  // a pending line may now be taken
        return true;
    }
    switch (addr) {
        case SYST_CSR: {
            const bool was_on = st_ctrl_ & SYST_CSR_ENABLE;
            // Must be taken before st_ctrl_ changes, because the enable and clock source bits
            // decide how elapsed time becomes ticks.
            const uint32_t value_now = systick_value();
            st_ctrl_ = (st_ctrl_ & SYST_CSR_COUNTFLAG) | (v & (SYST_CSR_ENABLE | SYST_CSR_TICKINT | SYST_CSR_CLKSOURCE));
            st_start_value_ = was_on ? value_now : st_start_value_;
            systick_restart(host_.now());
            return true;
        }
        // The scheduled tick is left alone; the next restart works out its time from the new LOAD.
        case SYST_RVR: st_load_ = v & SYST_RVR_MASK; return true;
        case SYST_CVR:
            // The written value is ignored: any write zeroes the counter, and the next tick event
            // comes LOAD + 1 ticks later.
            st_start_value_ = 0;
            st_ctrl_ &= ~SYST_CSR_COUNTFLAG;
            systick_restart(host_.now());
            return true;
        case ICSR:
            if (v & ICSR_PENDSVSET) set_pending_flag(kExcPendsv, true);
            // Clear is handled after set, so it wins when both bits are written.
            if (v & ICSR_PENDSVCLR) set_pending_flag(kExcPendsv, false);
            if (v & ICSR_PENDSTSET) set_pending_flag(kExcSystick, true);
            if (v & ICSR_PENDSTCLR) set_pending_flag(kExcSystick, false);
            if (v & ICSR_NMIPENDSET) set_pending_flag(kExcNmi, true);
            return true;
        case VTOR: vtor_ = v & kVtorMask; return true;
        case AIRCR:
            if ((v >> 16) != kAircrVectkey) return true;  // ignored without the key
            prigroup_ = (v >> AIRCR_PRIGROUP_SHIFT) & AIRCR_PRIGROUP_MASK;
            if (v & (AIRCR_VECTRESET | AIRCR_VECTCLRACTIVE))
                host_.scs_failure("AIRCR VECTRESET/VECTCLRACTIVE written: debug-only bits, unpredictable from software");
            if (v & AIRCR_SYSRESETREQ) host_.system_reset_request();
            // A new grouping can let an exception that was already pending preempt, though no
            // pending flag changed.
            host_.pending_changed();
            return true;
        case SCR: scr_ = v; return true;
        case CCR: ccr_ = v; return true;
        case SHCSR: shcsr_ = v; return true;
        case CFSR: cfsr_ &= ~v; return true;
        case HFSR: hfsr_ &= ~v; return true;
        case CPACR: cpacr_ = v; return true;
        case DEMCR: demcr_ = v; return true;
        case STIR:
            // A disabled line may be pended this way too; it waits until ISER enables it. Numbers
            // past the last line are ignored.
            if (v < kIrqLines) set_pending_flag(kExcIrq0 + static_cast<int>(v), true);
            return true;
        case FPCCR: fpccr_ = v; return true;
        case FPCAR: fpcar_ = v; return true;
        case FPDSCR: fpdscr_ = v; return true;
        case DWT_CTRL: {
            const bool was_on = dwt_ctrl_ & DWT_CTRL_CYCCNTENA, on = v & DWT_CTRL_CYCCNTENA;
            if (was_on && !on) cyccnt_at_stop_ = static_cast<uint32_t>(host_.cycles() - cyccnt_base_);
            // The base is moved so that counting resumes where it stopped: stopped at 500 and
            // started at cycle 2000, the base is 1500 and cycle 2010 reads 510.
            if (!was_on && on) cyccnt_base_ = host_.cycles() - cyccnt_at_stop_;
            dwt_ctrl_ = v & DWT_CTRL_CYCCNTENA;
            return true;
        }
        case DWT_CYCCNT:
            // Both fields are set so that the value holds whether the counter is running or
            // stopped. A base below zero wraps, and the low 32 bits still come out right.
            cyccnt_at_stop_ = v;
            cyccnt_base_ = host_.cycles() - v;
            return true;
        default: return false;
    }
}

}  // namespace emu
