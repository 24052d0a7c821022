// TIM2 in virtual time. The counter is not stepped: it is worked out from
// the time elapsed since a base point, and the status flags are brought up
// to date (sync) whenever the timer is touched or one of its enabled
// interrupts is due. So an idle timer costs nothing, however long the run.
#include "tim2.h"

#include <algorithm>

namespace sim {

namespace {

constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kSmcr = 0x08, kDier = 0x0C, kSr = 0x10, kEgr = 0x14;
constexpr uint32_t kCcmr1 = 0x18, kCcmr2 = 0x1C, kCcer = 0x20, kCnt = 0x24, kPsc = 0x28, kArr = 0x2C;
constexpr uint32_t kCcr1 = 0x34, kCcr2 = 0x38, kCcr4 = 0x40;
constexpr uint32_t kBlockSize = 0x400;

constexpr uint32_t kCen = bit(0), kUdis = bit(1), kUrs = bit(2), kUifremap = bit(11);
constexpr uint32_t kUif = bit(0), kCc1if = bit(1);
constexpr uint32_t kUie = bit(0), kCc1ie = bit(1);
constexpr uint32_t kUg = bit(0);
// Status flags that have an interrupt enable at the same bit of DIER
// (UIF, CC1IF to CC4IF, TIF), and all flags that SR implements.
constexpr uint32_t kInterruptFlags = 0x5F;
constexpr uint32_t kSrMask = 0x1E5F;
constexpr uint32_t kPscMask = 0xFFFF;
constexpr uint32_t kUifcpy = bit(31);
constexpr uint64_t kNsPerSecond = 1000000000ull;
constexpr uint64_t kCounterSpan = 1ull << 32;
constexpr uint64_t kNoTick = UINT64_MAX;

using u128 = unsigned __int128;

}  // namespace

Tim2::Tim2(ModelContext& ctx) : WordPeripheral(ctx, "tim2", kBase, kBlockSize) { reset(ResetKind::PowerOn); }

// ---------------------------------------------------------------- counting

uint64_t Tim2::ticks_at(Time t) const {
    if (t <= origin_) return 0;
    const u128 den = u128(active_psc_ + 1) * kNsPerSecond;
    return uint64_t(u128(t - origin_) * clock_hz_ / den);
}

static Time clip(u128 t) { return t >= kNever ? kNever : Time(t); }

Time Tim2::time_of_tick(uint64_t tick) const {
    if (tick == kNoTick) return kNever;
    const u128 num = u128(tick) * (active_psc_ + 1) * kNsPerSecond;
    return clip(origin_ + (num + clock_hz_ - 1) / clock_hz_);
}

uint64_t Tim2::period() const { return uint64_t(arr_) + 1; }

// Ticks from the base until the counter first wraps to 0: at ARR, or at
// the end of its 32 bits when it was put above ARR.
static uint64_t first_wrap(uint32_t base, uint32_t arr) {
    return base <= arr ? uint64_t(arr) + 1 - base : kCounterSpan - base;
}

// The counter after `tick` ticks from the base.
static uint32_t value_after(uint32_t base, uint32_t arr, uint64_t tick) {
    const uint64_t wrap = first_wrap(base, arr);
    if (tick < wrap) return uint32_t(base + tick);
    return uint32_t((tick - wrap) % (uint64_t(arr) + 1));
}

// The first tick later than `after` at which the counter arrives at value.
uint64_t Tim2::first_tick_reaching(uint32_t value, uint64_t after) const {
    const uint64_t wrap = first_wrap(base_, arr_);
    if (value >= base_ && value - base_ < wrap && value - base_ > after) return value - base_;
    if (value > arr_) return kNoTick;
    const uint64_t first = wrap + value;
    if (first > after) return first;
    return first + ((after - first) / period() + 1) * period();
}

void Tim2::rebase(Time at, uint32_t value) {
    origin_ = at;
    base_ = value;
    synced_ = 0;
}

// Sets the flags of every match and overflow up to now. An overflow that
// loads a new prescaler changes the rate, so counting restarts from there.
void Tim2::sync(Time now) {
    if (!(cr1_ & kCen) || !clocked_) return;
    for (;;) {
        const uint64_t n = ticks_at(now);
        if (n <= synced_) return;
        const uint64_t overflow = first_tick_reaching(0, synced_);
        const uint64_t match = first_tick_reaching(ccr1_, synced_);
        const bool updates = !(cr1_ & kUdis);
        const bool reload = updates && overflow <= n && active_psc_ != psc_;
        const uint64_t limit = reload ? overflow : n;
        if (match <= limit) sr_ |= kCc1if;
        if (updates && overflow <= limit) sr_ |= kUif;
        if (!reload) {
            synced_ = n;
            return;
        }
        const Time at = time_of_tick(overflow);
        active_psc_ = psc_;
        rebase(at, 0);
    }
}

uint32_t Tim2::counter() {
    sync(ctx().now());
    if (!(cr1_ & kCen) || !clocked_) return base_;
    return value_after(base_, arr_, ticks_at(ctx().now()));
}

bool Tim2::irq_asserted() const { return (sr_ & dier_ & kInterruptFlags) != 0; }

// The interrupt line, and the time of the next enabled interrupt whose
// flag is not set yet (only then does anything need to happen on time).
void Tim2::refresh() {
    // Only changes reach the NVIC: it latches a pending interrupt on the
    // rising line, and re-pends by itself while the line stays high.
    if (irq_asserted() != line_) {
        line_ = !line_;
        ctx().set_irq(kIrq, line_);
    }
    next_ = kNever;
    if (!(cr1_ & kCen)) return;
    if ((dier_ & kCc1ie) && !(sr_ & kCc1if)) next_ = std::min(next_, time_of_tick(first_tick_reaching(ccr1_, synced_)));
    if ((dier_ & kUie) && !(sr_ & kUif) && !(cr1_ & kUdis))
        next_ = std::min(next_, time_of_tick(first_tick_reaching(0, synced_)));
}

void Tim2::update_event_by_software() {
    active_psc_ = psc_;
    if (!(cr1_ & kUrs) && !(cr1_ & kUdis)) sr_ |= kUif;
    rebase(ctx().now(), 0);  // UG also clears the prescaler's own count
}

// A CNT write keeps the prescaler's phase: the new count runs from the
// last tick.
void Tim2::set_counter(uint32_t value) {
    const Time now = ctx().now();
    sync(now);
    if (cr1_ & kCen) {
        rebase(time_of_tick(ticks_at(now)), value);
    } else {
        base_ = value;
    }
    refresh();
}

void Tim2::set_clock_hz(uint64_t hz) {
    if (hz == 0) return;
    const uint32_t value = counter();
    const Time now = ctx().now();
    const Time last_tick = (cr1_ & kCen) ? time_of_tick(ticks_at(now)) : now;
    clock_hz_ = hz;
    rebase(last_tick, value);
    refresh();
}

// ---------------------------------------------------------------- bus

uint32_t Tim2::read_word(uint32_t offset) {
    if (!clocked_) return 0;
    sync(ctx().now());
    switch (offset) {
        case kCr1:
            return cr1_;
        case kCr2:
            return cr2_;
        case kSmcr:
            return smcr_;
        case kDier:
            return dier_;
        case kSr:
            return sr_;
        case kCcmr1:
            return ccmr1_;
        case kCcmr2:
            return ccmr2_;
        case kCcer:
            return ccer_;
        case kCnt: {
            const uint32_t value = counter();
            if (!(cr1_ & kUifremap)) return value;
            return (value & ~kUifcpy) | ((sr_ & kUif) ? kUifcpy : 0);
        }
        case kPsc:
            return psc_;
        case kArr:
            return arr_;
        case kCcr1:
            return ccr1_;
        default:
            if (offset >= kCcr2 && offset <= kCcr4) return ccr_other_[(offset - kCcr2) / 4];
            return 0;
    }
}

void Tim2::write_word(uint32_t offset, uint32_t value) {
    if (!clocked_) return;
    const Time now = ctx().now();
    sync(now);
    switch (offset) {
        case kCr1: {
            const bool was_on = cr1_ & kCen;
            const uint32_t current = counter();
            cr1_ = value;
            if (!was_on && (value & kCen)) rebase(now, base_);
            if (was_on && !(value & kCen)) base_ = current;
            break;
        }
        case kCr2:
            cr2_ = value;
            break;
        case kSmcr:
            smcr_ = value;
            break;
        case kDier:
            dier_ = value;
            break;
        case kSr:
            sr_ &= value | ~kSrMask;
            break;  // rc_w0: writing 1 leaves a flag alone
        case kEgr:
            if (value & kUg) update_event_by_software();
            break;
        case kCcmr1:
            ccmr1_ = value;
            break;
        case kCcmr2:
            ccmr2_ = value;
            break;
        case kCcer:
            ccer_ = value;
            break;
        case kCnt:
            set_counter(value);
            return;
        case kPsc:
            psc_ = value & kPscMask;
            break;  // preload: used from the next update event
        case kArr: {
            // No ARPE preload: the new period applies from now on.
            const uint32_t current = counter();
            const Time last_tick = (cr1_ & kCen) ? time_of_tick(ticks_at(now)) : now;
            arr_ = value;
            rebase(last_tick, current);
            break;
        }
        case kCcr1:
            ccr1_ = value;
            break;
        default:
            if (offset >= kCcr2 && offset <= kCcr4) ccr_other_[(offset - kCcr2) / 4] = value;
            break;
    }
    refresh();
}

void Tim2::on_time(Time now) {
    sync(now);
    refresh();
}

void Tim2::reset(ResetKind kind) {
    cr1_ = cr2_ = smcr_ = dier_ = sr_ = ccmr1_ = ccmr2_ = ccer_ = 0;
    psc_ = active_psc_ = 0;
    arr_ = 0xFFFFFFFF;
    ccr1_ = 0;
    for (uint32_t& c : ccr_other_) c = 0;
    if (kind == ResetKind::PowerOn) clock_hz_ = kDefaultClockHz;
    rebase(ctx().now(), 0);
    next_ = kNever;
    line_ = false;  // the NVIC is reset with the models
    clocked_ = !gate_ || gate_();
}

void Tim2::set_clock_gate(std::function<bool()> gate) {
    gate_ = std::move(gate);
    clock_gate_changed();
}

// Stopping the clock freezes the count where it is; starting it again
// counts on from there, with the prescaler's phase restarted.
void Tim2::clock_gate_changed() {
    const bool on = !gate_ || gate_();
    if (on == clocked_) return;
    const Time now = ctx().now();
    if (!on) {
        const uint32_t frozen = counter();
        rebase(now, frozen);
        clocked_ = false;
        next_ = kNever;
        return;
    }
    clocked_ = true;
    rebase(now, base_);
    refresh();
}

}  // namespace sim
