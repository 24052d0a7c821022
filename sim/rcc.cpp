// RCC model, from RM0440 chapter 7 (clock tree §7.2, registers §7.4).
#include "rcc.h"

#include <algorithm>

#include "pwr.h"

namespace sim {

namespace {

using namespace rcc;

// Turns register writes into a running clock tree. write_word logs the write, updates the register
// under its own rules, then calls settle, which starts a waiting PLL and completes a requested
// SYSCLK switch; on_time raises ready flags as start-up times pass and calls settle again. The
// frequency getters compute from the registers on each call, so there is no cached rate to keep in
// step. Subscribers hear of enable, clock, reset and backup-domain changes, and breaches of the
// clock limits are counted and recorded without stopping the firmware.
constexpr uint32_t kSize = 0x400;
constexpr uint32_t kRegs = Rcc::kRegs;

// Reset values (RM0440 §7.4; the SMENR values are the SVD's).
constexpr uint32_t kCrReset = 0x00000500;
constexpr uint32_t kIcscrReset = 0x40000000;
constexpr uint32_t kCfgrReset = 0x00000005;
constexpr uint32_t kPllcfgrReset = 0x00001000;
constexpr uint32_t kAhb1enrReset = 0x00000100;
constexpr uint32_t kApb1enr1Reset = 0x00000400;
constexpr uint32_t kAhb1smenrReset = 0x0000130F, kAhb2smenrReset = 0x050F667F, kAhb3smenrReset = 0x00000101;
constexpr uint32_t kApb1smenr1Reset = 0xD2FECD3F, kApb1smenr2Reset = 0x00000103, kApb2smenrReset = 0x0437F801;
constexpr uint32_t kIcscr = 0x04;

// RCC_CR
constexpr uint32_t kHsiOn = bit(8), kHsiRdy = bit(10), kHseOn = bit(16), kHseRdy = bit(17), kHseByp = bit(18);
constexpr uint32_t kCssOn = bit(19), kPllOn = bit(24), kPllRdy = bit(25);
// RCC_CRRCR
constexpr uint32_t kHsi48On = bit(0), kHsi48Rdy = bit(1);
// RCC_CFGR
constexpr uint32_t kSwMask = 3, kSwsShift = 2, kSwsMask = 3u << kSwsShift;
constexpr unsigned kHpreShift = 4, kPpre1Shift = 8, kPpre2Shift = 11;
constexpr uint32_t kHpreMask = 0xFu << kHpreShift;
constexpr uint32_t kPrescalerMask = kHpreMask | (7u << kPpre1Shift) | (7u << kPpre2Shift);
// RCC_PLLCFGR
constexpr uint32_t kPllSrcMask = 3, kPllSrcHse = 3, kPllSrcHsi = 2;
constexpr unsigned kPllmShift = 4, kPllnShift = 8, kPllrShift = 25;
constexpr unsigned kPllqShift = 21;
constexpr uint32_t kPllPen = bit(16), kPllQen = bit(20), kPllRen = bit(24);
constexpr uint32_t kPllOutputEnables = kPllPen | kPllQen | kPllRen;
// RCC_CCIPR (RM0440 §7.4)
constexpr unsigned kFdcanSelShift = 24;
constexpr uint32_t kFdcanSelMask = 3, kFdcanSelHse = 0, kFdcanSelPllq = 1, kFdcanSelPclk1 = 2;
// RCC_BDCR
constexpr uint32_t kLseOn = bit(0), kLseRdy = bit(1), kLseByp = bit(2), kLseCssd = bit(6);
constexpr uint32_t kRtcSelMask = 3u << 8, kBdRst = bit(16);
// RCC_CSR
constexpr uint32_t kLsiOn = bit(0), kLsiRdy = bit(1), kRmvf = bit(23);
constexpr uint32_t kPinRstf = bit(26), kBorRstf = bit(27), kSftRstf = bit(28), kIwdgRstf = bit(29);
constexpr uint32_t kResetFlags = 0xFE000000;

constexpr uint64_t kHsi16Hz = 16000000, kHseHz = 16000000;
constexpr uint64_t kMaxHclk = 170000000, kMaxHclkNormal = 150000000, kMaxHclkRange2 = 26000000;
constexpr uint64_t kPllStepHclk = 80000000;  // above this a PLL switch goes through AHB /2
constexpr Time kAhbStepHold = us(1);
constexpr unsigned kFlashLatencyMask = 0xF;
constexpr uint32_t kFlashBase = 0x40022000;
// Highest HCLK for 0, 1, 2 ... wait states (RM0440 §5.3.3): range-1 boost, range-1 normal.
constexpr uint64_t kWaitStateLimitBoost[] = {34000000, 68000000, 102000000, 136000000, 170000000};
constexpr uint64_t kWaitStateLimitNormal[] = {30000000, 60000000, 90000000, 120000000, 150000000};

// Start-up times (the datasheet's, which RM0440 leaves out, are not at hand;
// these are of the right order and short enough to keep boots quick).
constexpr Time kHsiStartup = us(4), kHseStartup = us(200), kPllLock = us(40), kHsi48Startup = us(3);
constexpr Time kLsiStartup = us(130), kLseStartup = ms(200);
constexpr size_t kLogLimit = 4096;

constexpr uint32_t idx(uint32_t off) { return off / 4; }

// Every cause also sets the pin flag, so firmware has to test the more specific flags first to
// tell a watchdog or software reset from a plain pin reset.
uint32_t cause_flags(ResetCause cause) {
    switch (cause) {
        case ResetCause::Power:
            return kBorRstf | kPinRstf;
        case ResetCause::Software:
            return kSftRstf | kPinRstf;
        case ResetCause::Watchdog:
            return kIwdgRstf | kPinRstf;
        case ResetCause::Pin:
            return kPinRstf;
    }
    return kPinRstf;
}
// HPRE values below 8 mean undivided; 8 gives /2 and 15 gives /512. The table has no /32: 11 is
// /16 and 12 is already /64.
uint32_t ahb_div(uint32_t cfgr) {
    constexpr uint32_t kDiv[] = {2, 4, 8, 16, 64, 128, 256, 512};
    const uint32_t hpre = (cfgr & kHpreMask) >> kHpreShift;
    return hpre < 8 ? 1 : kDiv[hpre - 8];
}
// PPRE values below 4 mean undivided; 4 gives 2 << 0 = 2 and 7 gives 2 << 3 = 16.
uint32_t apb_div(uint32_t ppre) { return ppre < 4 ? 1 : 2u << (ppre - 4); }

}  // namespace

// The osc_ rows are indexed by OscId, so their order must match that enum. Each row holds the
// register, the on bit, the ready bit and the start-up time.
Rcc::Rcc(ModelContext& ctx)
    : WordPeripheral(ctx, "rcc", kBase, kSize), osc_{{CR, kHsiOn, kHsiRdy, kHsiStartup},
                                                     {CR, kHseOn, kHseRdy, kHseStartup},
                                                     {CR, kPllOn, kPllRdy, kPllLock},
                                                     {CRRCR, kHsi48On, kHsi48Rdy, kHsi48Startup},
                                                     {CSR, kLsiOn, kLsiRdy, kLsiStartup},
                                                     {BDCR, kLseOn, kLseRdy, kLseStartup}} {
    reset(ResetKind::PowerOn);
}

uint32_t Rcc::read_word(uint32_t off) { return peek(off); }

void Rcc::write_word(uint32_t off, uint32_t v) {
    if (off >= kSize || idx(off) >= kRegs) return;
    // Logged before it takes effect, with the value as written rather than as accepted. Once the
    // log is full, further writes still act but are not logged.
    if (log_.size() < kLogLimit) log_.push_back({ctx().now(), off, v});
    switch (off) {
        case CR:
            write_cr(v);
            break;
        case kIcscr:
            // Only bits 24 to 30 come from the write; the two calibration bytes kept by the mask
            // are read-only to firmware.
            r_[idx(kIcscr)] = (r_[idx(kIcscr)] & 0x00FF00FF) | (v & 0x7F000000);
            break;  // HSITRIM
        case CFGR:
            write_cfgr(v);
            break;
        case PLLCFGR:
            write_pllcfgr(v);
            break;
        case AHB1RSTR:
        case AHB2RSTR:
        case AHB3RSTR:
        case APB1RSTR1:
        case APB1RSTR2:
        case APB2RSTR:
            write_rstr(off, v);
            break;
        case BDCR:
            write_bdcr(v);
            break;
        case CSR:
            write_csr(v);
            break;
        case CRRCR:
            set_on(kHsi48, v & kHsi48On);
            break;
        case APB1ENR1:
            r_[idx(off)] = v | (r_[idx(off)] & bit(11));
            break;  // WWDGEN is set-only
        case AHB1ENR:
        case AHB2ENR:
        case AHB3ENR:
        case APB1ENR2:
        case APB2ENR:
        case AHB1SMENR:
        case AHB2SMENR:
        case AHB3SMENR:
        case APB1SMENR1:
        case APB1SMENR2:
        case APB2SMENR:
        case CCIPR:
        case CCIPR2:
            r_[idx(off)] = v;
            break;
        default:
            break;
    }
    // Any write may have supplied what the PLL or a pending clock switch was waiting for, so this
    // runs after all of them, and before enable subscribers look at the registers.
    settle();
    if (is_enable_register(off)) notify_enables();
}

bool Rcc::is_enable_register(uint32_t off) {
    return off == AHB1ENR || off == AHB2ENR || off == AHB3ENR || off == APB1ENR1 || off == APB1ENR2 || off == APB2ENR;
}
void Rcc::notify_enables() {
    for (auto& fn : enable_subscribers_) fn();
}

void Rcc::notify_clocks() {
    for (auto& fn : clock_subscribers_) fn();
}

void Rcc::reset(ResetKind kind) {
    // BDCR and the reset flags outlive a system reset, so they are saved before the whole register
    // array is cleared.
    const uint32_t bdcr = r_[idx(BDCR)];
    const uint32_t flags = r_[idx(CSR)] & kResetFlags;
    std::fill(std::begin(r_), std::end(r_), 0);
    r_[idx(CR)] = kCrReset;
    r_[idx(kIcscr)] = kIcscrReset;
    r_[idx(CFGR)] = kCfgrReset;
    r_[idx(PLLCFGR)] = kPllcfgrReset;
    r_[idx(AHB1ENR)] = kAhb1enrReset;
    r_[idx(APB1ENR1)] = kApb1enr1Reset;
    r_[idx(AHB1SMENR)] = kAhb1smenrReset;
    r_[idx(AHB2SMENR)] = kAhb2smenrReset;
    r_[idx(AHB3SMENR)] = kAhb3smenrReset;
    r_[idx(APB1SMENR1)] = kApb1smenr1Reset;
    r_[idx(APB1SMENR2)] = kApb1smenr2Reset;
    r_[idx(APB2SMENR)] = kApb2smenrReset;
    // Start-ups in progress are dropped. HSI needs none: the CR reset value already has both its
    // on and ready bits set.
    for (Osc& o : osc_) o.ready_at = kNever;
    log_.clear();
    pll_switch_at_ = kNever;
    if (kind == ResetKind::PowerOn) {
        // No backup battery on this board: a power-on loses the RTC domain.
        r_[idx(CSR)] = kBorRstf | kPinRstf;
        faults_ = 0;
        notify_enables();
        notify_clocks();
        return;
    }
    r_[idx(BDCR)] = bdcr;
    // Flags accumulate over system resets until firmware writes RMVF: a watchdog reset followed by
    // a software reset leaves both flags set.
    r_[idx(CSR)] = flags | cause_flags(cause_);
    // Subscribers are called last so that they see the complete reset state.
    notify_enables();
    notify_clocks();
}

Time Rcc::next_event() const {
    Time t = kNever;
    for (const Osc& o : osc_) t = std::min(t, o.ready_at);
    return t;
}

// Raises the ready flag of each oscillator that is due, then lets settle act on it. With HSE and
// an HSE-fed PLL switched on together at 0, HSE is ready at 200 us, which starts the lock, and the
// PLL is ready at 240 us; a pending switch to it then completes in that same call if PLLREN is
// set.
void Rcc::on_time(Time now) {
    for (Osc& o : osc_) {
        if (o.ready_at > now) continue;
        // Clearing the time moves next_event past this point, as EventSource requires.
        o.ready_at = kNever;
        r_[idx(o.reg)] |= o.rdy;
    }
    settle();
}

uint32_t Rcc::sws() const { return (r_[idx(CFGR)] & kSwsMask) >> kSwsShift; }
uint64_t Rcc::sysclk() const {
    switch (sws()) {
        case kSrcHse:
            return kHseHz;
        case kSrcPll:
            return pll_r_hz();
        default:
            return kHsi16Hz;
    }
}
uint64_t Rcc::hclk() const { return sysclk() / ahb_div(r_[idx(CFGR)]); }
uint64_t Rcc::pclk(unsigned shift) const { return hclk() / apb_div((r_[idx(CFGR)] >> shift) & 7); }

// Multiplies before dividing so that integer rounding comes last. With a 16 MHz input, an M field
// of 3 (divide by 4) and N = 85, the VCO is 16 * 85 / 4 = 340 MHz, and an R field of 0 (divide by
// 2) gives 170 MHz. With no source selected the result is 0.
uint64_t Rcc::pll_vco_hz() const {
    const uint32_t c = r_[idx(PLLCFGR)];
    const uint64_t in = (c & kPllSrcMask) == kPllSrcHse ? kHseHz : (c & kPllSrcMask) == kPllSrcHsi ? kHsi16Hz : 0;
    const uint64_t m = ((c >> kPllmShift) & 0xF) + 1;
    const uint64_t n = (c >> kPllnShift) & 0x7F;
    return in * n / m;
}
uint64_t Rcc::pll_r_hz() const { return pll_vco_hz() / (2 * (((r_[idx(PLLCFGR)] >> kPllrShift) & 3) + 1)); }
uint64_t Rcc::pll_q_hz() const { return pll_vco_hz() / (2 * (((r_[idx(PLLCFGR)] >> kPllqShift) & 3) + 1)); }

// Returns 0 when the selected source is not running, so a caller must check for 0 before dividing
// by it. The PLL Q output also needs PLLQEN.
uint64_t Rcc::fdcan_kernel_clock() const {
    switch ((r_[idx(CCIPR)] >> kFdcanSelShift) & kFdcanSelMask) {
        case kFdcanSelHse:
            return ready(kHse) ? kHseHz : 0;
        case kFdcanSelPllq:
            return ready(kPll) && (r_[idx(PLLCFGR)] & kPllQen) ? pll_q_hz() : 0;
        case kFdcanSelPclk1:
            return pclk1();
        default:
            return 0;
    }
}

bool Rcc::ready(OscId id) const { return (r_[idx(osc_[id].reg)] & osc_[id].rdy) != 0; }
bool Rcc::pll_source_ready() const {
    const uint32_t src = r_[idx(PLLCFGR)] & kPllSrcMask;
    return (src == kPllSrcHse && ready(kHse)) || (src == kPllSrcHsi && ready(kHsi));
}
// The PLL counts as a clock source only when it is locked and PLLREN is set, so setting PLLREN
// late is enough to release a pending switch.
bool Rcc::source_ready(uint32_t src) const {
    switch (src) {
        case kSrcHsi16:
            return ready(kHsi);
        case kSrcHse:
            return ready(kHse);
        case kSrcPll:
            return ready(kPll) && (r_[idx(PLLCFGR)] & kPllRen);
        default:
            return false;
    }
}
// An oscillator is also in use when it feeds the PLL that drives SYSCLK; stopping it would take
// the system clock away.
bool Rcc::used_by_sysclk(OscId id) const {
    const uint32_t src = r_[idx(PLLCFGR)] & kPllSrcMask;
    switch (id) {
        case kHsi:
            return sws() == kSrcHsi16 || (sws() == kSrcPll && src == kPllSrcHsi);
        case kHse:
            return sws() == kSrcHse || (sws() == kSrcPll && src == kPllSrcHse);
        case kPll:
            return sws() == kSrcPll;
        default:
            return false;
    }
}

// Switches an oscillator on or off; its ready flag follows after its
// start-up time (at once when switched off).
void Rcc::set_on(OscId id, bool on) {
    Osc& o = osc_[id];
    uint32_t& reg = r_[idx(o.reg)];
    // A request to stop a clock SYSCLK depends on is ignored: it becomes "on", which matches the
    // current state and returns below.
    if (!on && used_by_sysclk(id)) on = true;
    // Returning when nothing changes keeps a repeated write of an on bit from restarting the
    // start-up time.
    if (on == ((reg & o.on) != 0)) return;
    if (on) {
        reg |= o.on;
        // The PLL gets no ready time here because its lock can begin only once its source runs;
        // settle sets it. An HSE marked dead stays on but never becomes ready.
        o.ready_at = id == kPll ? kNever : (id == kHse && hse_dead_) ? kNever : ctx().now() + o.startup;
    } else {
        reg &= ~(o.on | o.rdy);
        o.ready_at = kNever;
    }
}

void Rcc::write_cr(uint32_t v) {
    uint32_t& cr = r_[idx(CR)];
    // HSEBYP only while HSE is off; CSSON can only be set.
    const uint32_t byp = (cr & kHseOn) ? (cr & kHseByp) : (v & kHseByp);
    // The on and ready bits are left as they were, so that set_on below can see which oscillators
    // really change state.
    cr = (cr & ~(kHseByp | bit(9))) | byp | (v & bit(9)) | (v & kCssOn);
    set_on(kHsi, v & kHsiOn);
    set_on(kHse, v & kHseOn);
    set_on(kPll, v & kPllOn);
}

void Rcc::write_cfgr(uint32_t v) {
    uint32_t& cfgr = r_[idx(CFGR)];
    const uint32_t old = cfgr;
    // The old frequency must be taken before CFGR changes, since hclk() reads the register.
    const uint64_t old_hclk = hclk();
    // SWS is read-only to firmware. Only SW is stored here; the switch itself happens in settle,
    // after the new prescalers apply.
    cfgr = (v & ~kSwsMask) | (cfgr & kSwsMask);
    if ((old ^ cfgr) & kHpreMask) on_hpre_change(old, old_hclk);
    if ((old ^ cfgr) & kPrescalerMask) notify_clocks();
}

void Rcc::write_pllcfgr(uint32_t v) {
    uint32_t& c = r_[idx(PLLCFGR)];
    // Both bits must be clear before the source and the factors may change. This also keeps
    // used_by_sysclk correct, as it reads the source from this register.
    const bool pll_off = !(r_[idx(CR)] & (kPllOn | kPllRdy));
    if (pll_off) {
        c = v;
        return;
    }
    // With the PLL running only the output enables change, and PLLREN
    // not while the R output is the system clock.
    uint32_t enables = v & kPllOutputEnables;
    if (sws() == kSrcPll) enables = (enables & ~kPllRen) | (c & kPllRen);
    c = (c & ~kPllOutputEnables) | enables;
}

void Rcc::write_rstr(uint32_t off, uint32_t v) {
    uint32_t& reg = r_[idx(off)];
    // Subscribers hear only of bits going from 0 to 1: with 0x1 stored, writing 0x3 reports 0x2.
    // Releasing a reset is stored without a call.
    const uint32_t rising = v & ~reg;
    reg = v;
    if (!rising) return;
    for (auto& fn : reset_subscribers_) fn(off, rising);
}

void Rcc::write_bdcr(uint32_t v) {
    // Without DBP set in PWR the whole write is dropped, BDRST included.
    if (!backup_writable()) return;
    uint32_t& b = r_[idx(BDCR)];
    if (v & kBdRst) {
        // While the reset is held, writing it again does nothing, so subscribers are called once
        // per assertion.
        if (b & kBdRst) return;
        b = kBdRst;
        osc_[kLse].ready_at = kNever;
        for (auto& fn : domain_subscribers_) fn();
        return;
    }
    // Releasing BDRST starts from an empty register, so the same write may already choose RTCSEL
    // and LSEBYP.
    if (b & kBdRst) b = 0;
    // RTCSEL is fixed once chosen; LSEBYP only while LSE is off; the
    // ready and failure flags are the hardware's.
    if (b & kRtcSelMask) v = (v & ~kRtcSelMask) | (b & kRtcSelMask);
    if (b & kLseOn) v = (v & ~kLseByp) | (b & kLseByp);
    const uint32_t hw = b & (kLseRdy | kLseCssd);
    const bool lse_on = v & kLseOn;
    // LSEON keeps its old value here so that set_on sees the change and times the start-up; with
    // the new value already stored it would return early and LSE would never become ready.
    b = (v & ~(kLseOn | kLseRdy | kLseCssd)) | (b & kLseOn) | hw;
    set_on(kLse, lse_on);
}

void Rcc::write_csr(uint32_t v) {
    uint32_t& csr = r_[idx(CSR)];
    // RMVF acts on the flags and is not itself stored, so it reads back as 0.
    if (v & kRmvf) csr &= ~kResetFlags;
    set_on(kLsi, v & kLsiOn);
}

// Brings derived state up to date: the PLL starts locking once its
// source runs, and the clock switch completes once its target is ready.
void Rcc::settle() {
    Osc& pll = osc_[kPll];
    const bool pll_waiting = (r_[idx(CR)] & kPllOn) && !ready(kPll);
    // The lock time starts once: later calls find ready_at set and leave it alone. If the source
    // goes away during the lock, the next line cancels it, and the full 40 us run again when the
    // source returns.
    if (pll_waiting && pll.ready_at == kNever && pll_source_ready()) pll.ready_at = ctx().now() + pll.startup;
    if (pll_waiting && !pll_source_ready()) pll.ready_at = kNever;
    const uint32_t target = r_[idx(CFGR)] & kSwMask;
    // With the target not ready, SWS keeps the old source and the request stays in SW, to be tried
    // again on the next write or oscillator event.
    if (target == sws() || !source_ready(target)) return;
    // Source and frequency are captured before SWS changes, because on_switch compares the state
    // before and after.
    const uint32_t before = sws();
    const uint64_t old_hclk = hclk();
    r_[idx(CFGR)] = (r_[idx(CFGR)] & ~kSwsMask) | (target << kSwsShift);
    on_switch(before, old_hclk);
    notify_clocks();
}

void Rcc::fault(const char* reason) {
    ++faults_;
    ctx().record("clock_fault", {{"reason", reason, true}});
}

// Checks switches to and from the PLL alike, using the higher of the two HCLKs. Going from HSI at
// 16 MHz to a 170 MHz PLL with AHB undivided is a fault; with AHB at /2 it is not, and the time is
// kept for on_hpre_change to measure the hold.
void Rcc::on_switch(uint32_t before, uint64_t old_hclk) {
    const bool pll = before == kSrcPll || sws() == kSrcPll;
    const bool undivided = ahb_div(r_[idx(CFGR)]) == 1;
    if (pll && undivided && std::max(old_hclk, hclk()) > kPllStepHclk) fault("PLL switch without the AHB /2 step");
    if (pll) pll_switch_at_ = ctx().now();
    check_limits();
}

// Flags a return to undivided AHB too soon after a PLL switch. With the switch at 0 and HCLK at 85
// MHz, going to 170 MHz at 500 ns is a fault; at 1000 ns it is not.
void Rcc::on_hpre_change(uint32_t old_cfgr, uint64_t old_hclk) {
    const bool to_undivided = ahb_div(old_cfgr) != 1 && ahb_div(r_[idx(CFGR)]) == 1;
    const bool soon = pll_switch_at_ != kNever && ctx().now() - pll_switch_at_ < kAhbStepHold;
    if (to_undivided && soon && hclk() > kPllStepHclk && hclk() > old_hclk) fault("AHB /2 step shorter than 1 us");
    check_limits();
}

// Runs after a clock switch or an HPRE change, so the voltage range, boost mode and flash latency
// must be set before the clock is raised. The tests are independent, and one change can record
// several faults.
void Rcc::check_limits() {
    const uint64_t f = hclk();
    if (f > kMaxHclk) fault("HCLK above 170 MHz");
    if (voltage_range() == 2 && f > kMaxHclkRange2) fault("HCLK above 26 MHz in range 2");
    if (voltage_range() == 1 && !range1_boost() && f > kMaxHclkNormal)
        fault("HCLK above 150 MHz in range-1 normal mode");
    check_wait_states(f);
}

// The flash interface's latency, read from its model if one is attached.
void Rcc::check_wait_states(uint64_t f) {
    if (!flash_ || flash_->base() != kFlashBase) return;
    const uint32_t latency = flash_->read(0, Width::Word) & kFlashLatencyMask;
    const uint64_t* limits = range1_boost() ? kWaitStateLimitBoost : kWaitStateLimitNormal;
    // At 170 MHz in boost mode, latency 4 allows 170 MHz and passes, while latency 3 allows 136
    // MHz and is a fault. Latencies of 5 and up lie beyond the tables and get the overall maximum.
    const uint64_t limit = latency < 5 ? limits[latency] : kMaxHclk;
    if (f > limit) fault("too few flash wait states for HCLK");
}

uint64_t Rcc::pclk1() const { return pclk(kPpre1Shift); }
uint64_t Rcc::pclk2() const { return pclk(kPpre2Shift); }
// Timers run at PCLK1 when APB1 is undivided and at twice PCLK1 otherwise: with HCLK at 170 MHz,
// /2 gives 85 * 2 = 170 MHz and /4 gives 42.5 * 2 = 85 MHz.
uint64_t Rcc::apb1_timer_clock() const {
    const uint64_t p = pclk1();
    return p == hclk() ? p : 2 * p;
}
uint32_t Rcc::peek(uint32_t offset) const { return offset < kSize && idx(offset) < kRegs ? r_[idx(offset)] : 0; }
// Stores the value directly, bypassing the DBP check, the oscillator timing and the subscribers
// that write_bdcr goes through.
void Rcc::force_bdcr(uint32_t value) { r_[idx(BDCR)] = value; }

// With no PWR model attached, BDCR writes are refused and the limits are those of range 1 in
// normal mode, so HCLK above 150 MHz is a fault.
bool Rcc::backup_writable() const { return pwr_ && pwr_->backup_writable(); }
uint32_t Rcc::voltage_range() const { return pwr_ ? pwr_->voltage_range() : 1; }
bool Rcc::range1_boost() const { return pwr_ && pwr_->range1_boost(); }

}  // namespace sim
