// Cortex-M4 system control space: the interrupt controller with the SCB and
// FPU control registers (nvic.h).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "nvic.h"

namespace sim {

namespace {

// Offsets within the system control space (ARMv7-M names).
constexpr uint32_t kIctr = 0x004;
// The four set/clear banks lie 0x80 apart, and write_word counts on that spacing to find the line
// number in whichever bank is addressed.
constexpr uint32_t kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280, kIabr = 0x300, kIpr = 0x400;
// Four words give room for 128 lines; bits past the last modelled line read as 0 and are ignored
// when written.
constexpr uint32_t kIrqWordBytes = 16;  // the set/clear register banks in use
constexpr uint32_t kIprEnd = kIpr + Nvic::kIrqLines;
constexpr uint32_t kCpuid = 0xD00, kIcsr = 0xD04, kVtor = 0xD08, kAircr = 0xD0C, kScr = 0xD10, kCcr = 0xD14;
constexpr uint32_t kShpr1 = 0xD18, kShcsr = 0xD24, kCfsr = 0xD28, kHfsr = 0xD2C, kDfsr = 0xD30, kMmfar = 0xD34,
                   kBfar = 0xD38;
constexpr uint32_t kShprBytes = 12;
// Byte 0 of SHPR1 belongs to exception 4, so SysTick, exception 15, has byte 11, the last of the
// twelve.
constexpr int kFirstShprException = 4;
constexpr uint32_t kCpacr = 0xD88, kDhcsr = 0xDF0, kDemcr = 0xDFC, kStir = 0xF00, kFpccr = 0xF34, kFpcar = 0xF38,
                   kFpdscr = 0xF3C;
constexpr uint32_t kCpuidValue = 0x410FC241;  // Cortex-M4 r0p1
// Groups of 32 lines, rounded up, less one: 104 lines would give 135 / 32 - 1 = 3.
constexpr uint32_t kIctrValue = (Nvic::kIrqLines + 31) / 32 - 1;
// The key reads back as a different value, so writing back an AIRCR value just read, with its key
// unchanged, has no effect.
constexpr uint32_t kVectKey = 0x05FA, kVectKeyRead = 0xFA05;
constexpr unsigned kVectKeyShift = 16, kPrigroupShift = 8;
constexpr uint32_t kPrigroupMask = 7;
constexpr uint32_t kVectReset = bit(0), kVectClrActive = bit(1), kSysResetReq = bit(2);
constexpr uint32_t kStirIntidMask = 0x1FF;
constexpr uint32_t kVtorMask = 0xFFFFFE00;  // 120 vectors round up to 512-byte alignment
constexpr uint8_t kPriorityBits = 0xF0;     // four implemented priority bits
constexpr uint32_t kCcrReset = bit(9);      // STKALIGN
constexpr uint32_t kCcrNonbasethrdena = bit(0);
constexpr uint32_t kScrSleeponexit = bit(1);
constexpr uint32_t kFpccrReset = 0xC0000000;  // ASPEN | LSPEN
constexpr uint32_t kIcsrPendstclr = bit(25), kIcsrPendstset = bit(26), kIcsrPendsvclr = bit(27);
constexpr uint32_t kIcsrPendsvset = bit(28), kIcsrNmipendset = bit(31), kIcsrIsrpending = bit(22);
constexpr uint32_t kIcsrRettobase = bit(11);
constexpr unsigned kIcsrVectpendingShift = 12;
constexpr int kNmiPriority = -2, kHardFaultPriority = -1;
constexpr int kSubPriorityLevels = 256;

constexpr int kLinesPerScanWord = 8;  // one bool a line, eight in a uint64_t
constexpr uint64_t kLowBitOfEachByte = 0x0101010101010101ull;
// With a line count that is no multiple of eight, the last scan_word would read past the end of
// the flag arrays.
static_assert(Nvic::kIrqLines % kLinesPerScanWord == 0, "the scan reads whole words of lines");
static_assert(sizeof(bool) == 1, "the scan reads one byte a line");

// memcpy avoids the alignment and aliasing trouble of a pointer cast. Byte order does not matter,
// as the result is tested only for being nonzero.
uint64_t scan_word(const bool* flags, int first) {
    uint64_t w;
    std::memcpy(&w, &flags[first], sizeof w);
    return w;
}

// Whether any of the kLinesPerScanWord lines from `first` is pending,
// enabled and not active.
inline bool any_candidate(const bool* pending, const bool* enabled, const bool* active, int first) {
    // Each line has the same byte in all three words, so one AND tests eight lines: pending 1,
    // enabled 1 and active 0 leave 1 in that byte, and active 1 leaves 0.
    return (scan_word(pending, first) & scan_word(enabled, first) & ~scan_word(active, first) & kLowBitOfEachByte) != 0;
}

bool in_bank(uint32_t off, uint32_t bank) { return off >= bank && off < bank + kIrqWordBytes; }

uint32_t bits_of(const bool* flags, uint32_t byte_off) {
    uint32_t v = 0, first = byte_off / 4 * 32;
    for (uint32_t i = 0; i < 32 && first + i < Nvic::kIrqLines; ++i) v |= uint32_t(flags[first + i]) << i;
    return v;
}

// Numbers in neither range, such as the 0 that best_pending returns for "none", are ignored by
// pend and acknowledge.
bool is_irq(int exception) { return exception >= Nvic::kFirstIrqException && exception < Nvic::kExceptions; }
bool is_system(int exception) { return exception >= Nvic::kNmi && exception < Nvic::kFirstIrqException; }

}  // namespace

Nvic::Nvic(ModelContext& ctx) : Peripheral(ctx, "scs", kBase, kSize) { reset(ResetKind::PowerOn); }

// ---------------------------------------------------------------- registers

uint8_t* Nvic::priority_byte(uint32_t off) {
    if (off >= kIpr && off < kIprEnd) return &priority[off - kIpr];
    if (off >= kShpr1 && off < kShpr1 + kShprBytes) return &shpr[off - kShpr1];
    return nullptr;
}

uint32_t Nvic::read(uint32_t off, Width w) {
    if (priority_byte(off)) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < lanes::bytes(w); ++i) {
            // Each byte is looked up by itself, so an access that runs past the end of a priority
            // block gets 0 for the bytes beyond it.
            if (const uint8_t* b = priority_byte(off + i)) v |= uint32_t(*b) << (lanes::kBitsPerByte * i);
        }
        return v;
    }
    // Outside the priority bytes a narrow read is cut out of the whole word, whereas a narrow
    // write there stops the run.
    const uint32_t word = read_word(lanes::word_offset(off));
    return w == Width::Word ? word : lanes::extract(word, off, w);
}

void Nvic::write(uint32_t off, uint32_t value, Width w) {
    if (priority_byte(off)) {
        for (uint32_t i = 0; i < lanes::bytes(w); ++i) {
            // The unimplemented low bits are dropped on the way in, so 0x5F is stored and read
            // back as 0x50.
            if (uint8_t* b = priority_byte(off + i))
                *b = uint8_t(uint8_t(value >> (lanes::kBitsPerByte * i)) & kPriorityBits);
        }
        return;
    }
    if (w != Width::Word || (off & lanes::kWordMask) != 0) {
        char text[96];
        std::snprintf(text, sizeof text, "%u-byte write to the system register at 0x%08x (word access only)",
                      unsigned(lanes::bytes(w)), kBase + off);
        return ctx().request_stop(StopKind::Halt, text);
    }
    write_word(off, value);
}

// Built from live state at each read. VECTPENDING leaves out disabled lines, while ISRPENDING
// counts them, so ISRPENDING can be set with VECTPENDING 0.
uint32_t Nvic::icsr() const {
    uint32_t v = uint32_t(active_exception());
    v |= uint32_t(best_pending()) << kIcsrVectpendingShift;
    if (irqs_pending_ > 0) v |= kIcsrIsrpending;
    if (active_count() <= 1) v |= kIcsrRettobase;
    if (system_pending_ & bit(kPendsv)) v |= kIcsrPendsvset;
    if (system_pending_ & bit(kSystick)) v |= kIcsrPendstset;
    if (system_pending_ & bit(kNmi)) v |= kIcsrNmipendset;
    return v;
}

// Zero bits change nothing. The set bit is handled before its clear bit, so a write with both
// leaves PendSV or SysTick not pending.
void Nvic::write_icsr(uint32_t v) {
    if (v & kIcsrPendsvset) pend(kPendsv, true);
    if (v & kIcsrPendsvclr) pend(kPendsv, false);
    if (v & kIcsrPendstset) pend(kSystick, true);
    if (v & kIcsrPendstclr) pend(kSystick, false);
    if (v & kIcsrNmipendset) pend(kNmi, true);
}

uint32_t Nvic::read_word(uint32_t off) {
    // A set bank and its clear bank are two views of the same flags and read alike.
    if (in_bank(off, kIser)) return bits_of(enabled, off - kIser);
    if (in_bank(off, kIcer)) return bits_of(enabled, off - kIcer);
    if (in_bank(off, kIspr)) return bits_of(pending, off - kIspr);
    if (in_bank(off, kIcpr)) return bits_of(pending, off - kIcpr);
    if (in_bank(off, kIabr)) return bits_of(active, off - kIabr);
    switch (off) {
        case kIctr:
            return kIctrValue;
        case kCpuid:
            return kCpuidValue;
        case kIcsr:
            return icsr();
        case kVtor:
            return vtor;
        case kAircr:
            return (kVectKeyRead << kVectKeyShift) | (prigroup << kPrigroupShift);
        case kScr:
            return scr;
        case kCcr:
            return ccr;
        case kShcsr:
            return shcsr;
        case kCfsr:
            return cfsr;
        case kHfsr:
            return hfsr;
        case kDfsr:
            return 0;
        case kMmfar:
            return mmfar;
        case kBfar:
            return bfar;
        case kCpacr:
            return cpacr;
        // Firmware that tests C_DEBUGEN here finds no debugger attached.
        case kDhcsr:
            return 0;
        case kDemcr:
            return demcr;
        case kFpccr:
            return fpccr;
        case kFpcar:
            return fpcar;
        case kFpdscr:
            return fpdscr;
        default:
            return 0;
    }
}

void Nvic::write_word(uint32_t off, uint32_t v) {
    // IABR is left out, so a write to the active bits falls through to the default case and is
    // dropped.
    const bool set_clear = in_bank(off, kIser) || in_bank(off, kIcer) || in_bank(off, kIspr) || in_bank(off, kIcpr);
    if (set_clear) {
        const uint32_t first = (off % (kIcer - kIser)) / 4 * 32;
        for (uint32_t i = 0; i < 32 && first + i < uint32_t(kIrqLines); ++i) {
            if (!(v & bit(i))) continue;
            const int irq = int(first + i);
            if (in_bank(off, kIser)) enabled[irq] = true;
            if (in_bank(off, kIcer)) enabled[irq] = false;
            if (in_bank(off, kIspr)) pend(kFirstIrqException + irq, true);
            // A line still high pends again at once.
            if (in_bank(off, kIcpr)) pend(kFirstIrqException + irq, level[irq] && !active[irq]);
        }
        // The ISPR bank needs no call here because pend makes its own, and disabling a line cannot
        // make an exception ready.
        if (in_bank(off, kIser)) changed();  // a pending line may now be taken
        return;
    }
    switch (off) {
        case kIcsr:
            write_icsr(v);
            break;
        case kVtor:
            vtor = v & kVtorMask;
            break;
        case kAircr:
            // A wrong key discards the whole write, a SYSRESETREQ in it included.
            if ((v >> kVectKeyShift) != kVectKey) break;
            prigroup = (v >> kPrigroupShift) & kPrigroupMask;
            // A new split between group and sub-priority can let a pending exception preempt where
            // it could not before.
            changed();
            if (v & (kVectReset | kVectClrActive)) {
                ctx().request_stop(
                    StopKind::Halt,
                    "AIRCR VECTRESET/VECTCLRACTIVE written: debug-only bits, unpredictable from software");
            }
            if (v & kSysResetReq) ctx().request_stop(StopKind::ResetRequest, "SYSRESETREQ");
            break;
        case kScr:
            scr = v;
            break;
        case kCcr:
            ccr = v;
            break;
        case kShcsr:
            shcsr = v;
            break;
        case kCfsr:
            // Writing 1 clears a fault flag: with 0x82 held, a write of 0x80 leaves 0x02.
            cfsr &= ~v;
            break;
        case kHfsr:
            hfsr &= ~v;
            break;
        case kCpacr:
            cpacr = v;
            break;
        case kDemcr:
            demcr = v;
            break;
        case kStir:
            // Software may pend a line that is not enabled; it then waits until ISER enables it.
            // Numbers past the last line are ignored.
            if ((v & kStirIntidMask) < uint32_t(kIrqLines)) pend(kFirstIrqException + int(v & kStirIntidMask), true);
            break;
        case kFpccr:
            fpccr = v;
            break;
        case kFpcar:
            fpcar = v;
            break;
        case kFpdscr:
            fpdscr = v;
            break;
        default:
            break;
    }
}

// Every kind of reset gives the same state. The line levels are forgotten too, so a line still
// asserted counts as low until set_line is called again.
void Nvic::reset(ResetKind) {
    std::fill(std::begin(enabled), std::end(enabled), false);
    std::fill(std::begin(pending), std::end(pending), false);
    std::fill(std::begin(active), std::end(active), false);
    std::fill(std::begin(level), std::end(level), false);
    std::fill(std::begin(priority), std::end(priority), uint8_t(0));
    std::fill(std::begin(shpr), std::end(shpr), uint8_t(0));
    system_pending_ = 0;
    // This counts the true entries of pending, so the two must be cleared together.
    irqs_pending_ = 0;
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

bool Nvic::sleep_on_exit() const { return (scr & kScrSleeponexit) != 0; }

bool Nvic::basic_thread_only() const { return (ccr & kCcrNonbasethrdena) == 0; }

// ---------------------------------------------------------------- priorities

int Nvic::group_priority(int prio) const {
    // PRIGROUP n puts bits 7:n+1 in the group; with four implemented bits,
    // PRIGROUP 0..3 keeps all of them there.
    const int mask = ~((2 << prigroup) - 1) & 0xFF;
    // PRIGROUP 5 gives mask 0xC0, so 0x70 falls in group 0x40. PRIGROUP 7 gives mask 0, which puts
    // all configurable priorities in one group where none preempts another.
    return prio & mask;
}

// Raw priority of an exception (NMI and HardFault fixed below all others).
int Nvic::priority_of(int exception) const {
    if (exception == kNmi) return kNmiPriority;
    if (exception == kHardFault) return kHardFaultPriority;
    if (is_irq(exception)) return priority[exception - kFirstIrqException];
    // The exception must be 4 or higher here; a smaller number would index before the array.
    // preempts filters out 0 for this reason.
    return shpr[exception - kFirstShprException];
}

int Nvic::group_priority_of(int exception) const {
    const int p = priority_of(exception);
    // The fixed negative priorities must skip the mask: -1 & 0xF0 would be 240 and make HardFault
    // one of the least urgent.
    return p < 0 ? p : group_priority(p);
}

// The lowest number among the active handlers, BASEPRI and PRIMASK wins, starting from the thread
// level. An exception must be strictly below the result to be taken.
int Nvic::execution_priority(const CoreMasks& masks, bool with_primask) const {
    int p = kThreadPriority;
    for (const Nesting& n : nesting_) p = std::min(p, n.group_priority);
    // BASEPRI 0 masks nothing. With 0x50 and PRIGROUP 3, priorities 0x50 and up are held off while
    // 0x40 still gets through.
    if (masks.basepri & kPriorityBits) p = std::min(p, group_priority(int(masks.basepri & kPriorityBits)));
    // PRIMASK raises the level to 0 at most, so a level already negative inside NMI or HardFault
    // is kept.
    if (with_primask && (masks.primask & 1u) && p > 0) p = 0;
    return p;
}

// ---------------------------------------------------------------- delivery

bool Nvic::any_pending() const { return system_pending_ != 0 || irqs_pending_ > 0; }

bool Nvic::is_active(int exception) const {
    return std::any_of(nesting_.begin(), nesting_.end(),
                       [exception](const Nesting& n) { return n.exception == exception; });
}

// Changes to the pending state pass through here, apart from reset, which keeps irqs_pending_ in
// step with the flags.
void Nvic::pend(int exception, bool on) {
    if (is_irq(exception)) {
        bool& flag = pending[exception - kFirstIrqException];
        // Pending a line twice must count once, or the total would never return to 0.
        if (flag != on) irqs_pending_ += on ? 1 : -1;
        flag = on;
    } else if (is_system(exception)) {
        system_pending_ =
            uint16_t(on ? system_pending_ | bit(unsigned(exception)) : system_pending_ & ~bit(unsigned(exception)));
    } else {
        return;
    }
    // Clearing a flag cannot make an exception ready, so just setting one is announced.
    if (on) changed();
}

void Nvic::set_pending(int exception) { pend(exception, true); }

void Nvic::set_line(int irq, bool high) {
    if (irq < 0 || irq >= kIrqLines) return;
    level[irq] = high;
    // A falling line leaves the pending flag set, so a short pulse is still delivered. A line that
    // rises during its own handler is picked up by complete().
    if (high && !active[irq]) pend(kFirstIrqException + irq, true);
}

// The runner asks after every register access, and almost always nothing
// is pending: the flags are scanned a word of lines at a time, and only a
// word with a candidate is looked at line by line. Of equal priorities the
// lowest exception number wins; the raw priority orders group first, then
// sub-priority.
int Nvic::best_pending() const {
    int best = 0, best_prio = 0;
    for (int exc = kNmi; system_pending_ && exc < kFirstIrqException; ++exc) {
        // A system exception pended again inside its own handler waits until complete() has
        // removed it from nesting_.
        if (!(system_pending_ & bit(unsigned(exc))) || is_active(exc)) continue;
        const int prio = priority_of(exc) * kSubPriorityLevels;
        if (best == 0 || prio < best_prio) best = exc, best_prio = prio;
    }
    for (int first = 0; first < kIrqLines; first += kLinesPerScanWord) {
        if (!any_candidate(pending, enabled, active, first)) continue;
        for (int i = first; i < first + kLinesPerScanWord; ++i) {
            // The word test says just that some line of the eight qualifies, so each is checked
            // again.
            if (!pending[i] || !enabled[i] || active[i]) continue;
            const int prio = priority[i] * kSubPriorityLevels;
            if (best == 0 || prio < best_prio) best = kFirstIrqException + i, best_prio = prio;
        }
    }
    return best;
}

bool Nvic::preempts(int exception, const CoreMasks& masks, bool with_primask) const {
    // An equal group does not preempt: with PRIGROUP 3, a pending 0x50 waits for a running 0x50,
    // but 0x40 interrupts it.
    return exception != 0 && group_priority_of(exception) < execution_priority(masks, with_primask);
}

// PRIMASK is left out, so a sleeping core wakes for an interrupt that next_exception still holds
// back.
bool Nvic::wakes(const CoreMasks& masks) const { return preempts(best_pending(), masks, false); }

int Nvic::next_exception(const CoreMasks& masks) const {
    const int exception = best_pending();
    return preempts(exception, masks, true) ? exception : 0;
}

void Nvic::acknowledge(int exception) {
    if (!is_irq(exception) && !is_system(exception)) return;
    pend(exception, false);
    if (is_irq(exception)) active[exception - kFirstIrqException] = true;
    // The group priority is fixed at entry, so later writes to the priority registers or PRIGROUP
    // do not alter the level of a handler already running.
    nesting_.push_back({exception, group_priority_of(exception)});
}

void Nvic::complete(int exception) {
    const auto it =
        std::find_if(nesting_.rbegin(), nesting_.rend(), [&](const Nesting& n) { return n.exception == exception; });
    // The search runs from the newest entry. base() of a reverse iterator points one element
    // further on, hence the std::next to erase the one found.
    if (it != nesting_.rend()) nesting_.erase(std::next(it).base());
    if (!is_irq(exception)) return;
    const int irq = exception - kFirstIrqException;
    // This comes before the pend below because best_pending skips active lines.
    active[irq] = false;
    if (level[irq]) pend(exception, true);  // level-sensitive: still asserted
}

}  // namespace sim
