// RCC model, from RM0440 chapter 7 as summarised in the facts sheet (§3).
#include "rcc.h"

#include <algorithm>

#include "gpio.h"
#include "pwr.h"

namespace sim {

void gpio_port_reset(int port);  // gpio.cpp: a reset pulse of one port

namespace {

using namespace rcc;

constexpr uint32_t kSize = 0x400;
constexpr uint32_t kRegs = 0xA0 / 4;

// Reset values (RM §7.4; the SMENR values are the SVD's).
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
// RCC_PLLCFGR
constexpr uint32_t kPllSrcMask = 3, kPllSrcHse = 3, kPllSrcHsi = 2;
constexpr unsigned kPllmShift = 4, kPllnShift = 8, kPllrShift = 25;
constexpr uint32_t kPllPen = bit(16), kPllQen = bit(20), kPllRen = bit(24);
constexpr uint32_t kPllOutputEnables = kPllPen | kPllQen | kPllRen;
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
// Highest HCLK for 0, 1, 2 ... wait states (RM §5.3.3): range-1 boost, range-1 normal.
constexpr uint64_t kWaitStateLimitBoost[] = {34000000, 68000000, 102000000, 136000000, 170000000};
constexpr uint64_t kWaitStateLimitNormal[] = {30000000, 60000000, 90000000, 120000000, 150000000};

// Start-up times (datasheet values are not in the sheet; these are of the
// right order and short enough to keep boots quick).
constexpr Time kHsiStartup = us(4), kHseStartup = us(200), kPllLock = us(40), kHsi48Startup = us(3);
constexpr Time kLsiStartup = us(130), kLseStartup = ms(200);
constexpr size_t kLogLimit = 4096;

constexpr uint32_t idx(uint32_t off) { return off / 4; }

// One oscillator or the PLL: an enable bit, a ready bit, a start-up time.
struct Osc {
    uint32_t reg, on, rdy;
    Time startup;
    Time ready_at = kNever;
};

enum OscId { kHsi, kHse, kPll, kHsi48, kLsi, kLse, kOscCount };

class Rcc : public WordPeripheral {
public:
    explicit Rcc(ModelContext& ctx) : WordPeripheral(ctx, "rcc", kBase, kSize) { reset(ResetKind::PowerOn); }

    uint32_t read_word(uint32_t off) override { return off < kSize && idx(off) < kRegs ? r[idx(off)] : 0; }

    void write_word(uint32_t off, uint32_t v) override {
        if (off >= kSize || idx(off) >= kRegs) return;
        if (log.size() < kLogLimit) log.push_back({ctx().now(), off, v});
        switch (off) {
        case CR: write_cr(v); break;
        case kIcscr: r[idx(kIcscr)] = (r[idx(kIcscr)] & 0x00FF00FF) | (v & 0x7F000000); break;  // HSITRIM
        case CFGR: write_cfgr(v); break;
        case PLLCFGR: write_pllcfgr(v); break;
        case AHB1RSTR: case AHB2RSTR: case AHB3RSTR: case APB1RSTR1: case APB1RSTR2: case APB2RSTR: write_rstr(off, v); break;
        case BDCR: write_bdcr(v); break;
        case CSR: write_csr(v); break;
        case CRRCR: set_on(kHsi48, v & kHsi48On); break;
        case APB1ENR1: r[idx(off)] = v | (r[idx(off)] & bit(11)); break;  // WWDGEN is set-only
        case AHB1ENR: case AHB2ENR: case AHB3ENR: case APB1ENR2: case APB2ENR:
        case AHB1SMENR: case AHB2SMENR: case AHB3SMENR: case APB1SMENR1: case APB1SMENR2: case APB2SMENR:
        case CCIPR: case CCIPR2: r[idx(off)] = v; break;
        default: break;
        }
        settle();
        if (is_enable_register(off)) notify_enables();
    }

    static bool is_enable_register(uint32_t off) {
        return off == AHB1ENR || off == AHB2ENR || off == AHB3ENR || off == APB1ENR1 || off == APB1ENR2 || off == APB2ENR;
    }
    static void notify_enables() {
        for (auto& fn : enable_subscribers()) fn();
    }

    void reset(ResetKind kind) override {
        const uint32_t bdcr = r[idx(BDCR)];
        const uint32_t flags = r[idx(CSR)] & kResetFlags;
        std::fill(std::begin(r), std::end(r), 0);
        r[idx(CR)] = kCrReset;
        r[idx(kIcscr)] = kIcscrReset;
        r[idx(CFGR)] = kCfgrReset;
        r[idx(PLLCFGR)] = kPllcfgrReset;
        r[idx(AHB1ENR)] = kAhb1enrReset;
        r[idx(APB1ENR1)] = kApb1enr1Reset;
        r[idx(AHB1SMENR)] = kAhb1smenrReset;
        r[idx(AHB2SMENR)] = kAhb2smenrReset;
        r[idx(AHB3SMENR)] = kAhb3smenrReset;
        r[idx(APB1SMENR1)] = kApb1smenr1Reset;
        r[idx(APB1SMENR2)] = kApb1smenr2Reset;
        r[idx(APB2SMENR)] = kApb2smenrReset;
        for (Osc& o : osc) o.ready_at = kNever;
        log.clear();
        pll_switch_at = kNever;
        if (kind == ResetKind::PowerOn) {
            // No backup battery on this board: a power-on loses the RTC domain.
            r[idx(CSR)] = kBorRstf | kPinRstf;
            faults = 0;
            notify_enables();
            return;
        }
        r[idx(BDCR)] = bdcr;
        r[idx(CSR)] = flags | cause_flags(cause);
        notify_enables();
    }

    Time next_event() const override {
        Time t = kNever;
        for (const Osc& o : osc) t = std::min(t, o.ready_at);
        return t;
    }

    void on_time(Time now) override {
        for (Osc& o : osc) {
            if (o.ready_at > now) continue;
            o.ready_at = kNever;
            r[idx(o.reg)] |= o.rdy;
        }
        settle();
    }

    // ---- queries ----
    uint32_t sws() const { return (r[idx(CFGR)] & kSwsMask) >> kSwsShift; }
    uint64_t sysclk() const {
        switch (sws()) {
        case kSrcHse: return kHseHz;
        case kSrcPll: return pll_r_hz();
        default: return kHsi16Hz;
        }
    }
    uint64_t hclk() const { return sysclk() / ahb_div(r[idx(CFGR)]); }
    uint64_t pclk(unsigned shift) const { return hclk() / apb_div((r[idx(CFGR)] >> shift) & 7); }

    uint32_t r[kRegs] = {};
    Osc osc[kOscCount] = {
        {CR, kHsiOn, kHsiRdy, kHsiStartup},        {CR, kHseOn, kHseRdy, kHseStartup},
        {CR, kPllOn, kPllRdy, kPllLock},           {CRRCR, kHsi48On, kHsi48Rdy, kHsi48Startup},
        {CSR, kLsiOn, kLsiRdy, kLsiStartup},       {BDCR, kLseOn, kLseRdy, kLseStartup},
    };
    std::vector<RccWrite> log;
    uint32_t faults = 0;
    bool hse_dead = false;
    Time pll_switch_at = kNever;

private:
    static uint32_t cause_flags(ResetCause cause) {
        switch (cause) {
        case ResetCause::Power: return kBorRstf | kPinRstf;
        case ResetCause::Software: return kSftRstf | kPinRstf;
        case ResetCause::Watchdog: return kIwdgRstf | kPinRstf;
        case ResetCause::Pin: return kPinRstf;
        }
        return kPinRstf;
    }
    static uint32_t ahb_div(uint32_t cfgr) {
        constexpr uint32_t kDiv[] = {2, 4, 8, 16, 64, 128, 256, 512};
        const uint32_t hpre = (cfgr & kHpreMask) >> kHpreShift;
        return hpre < 8 ? 1 : kDiv[hpre - 8];
    }
    static uint32_t apb_div(uint32_t ppre) { return ppre < 4 ? 1 : 2u << (ppre - 4); }

    uint64_t pll_r_hz() const {
        const uint32_t c = r[idx(PLLCFGR)];
        const uint64_t in = (c & kPllSrcMask) == kPllSrcHse ? kHseHz : (c & kPllSrcMask) == kPllSrcHsi ? kHsi16Hz : 0;
        const uint64_t m = ((c >> kPllmShift) & 0xF) + 1;
        const uint64_t n = (c >> kPllnShift) & 0x7F;
        const uint64_t rdiv = 2 * (((c >> kPllrShift) & 3) + 1);
        return in * n / m / rdiv;
    }
    bool ready(OscId id) const { return (r[idx(osc[id].reg)] & osc[id].rdy) != 0; }
    bool pll_source_ready() const {
        const uint32_t src = r[idx(PLLCFGR)] & kPllSrcMask;
        return (src == kPllSrcHse && ready(kHse)) || (src == kPllSrcHsi && ready(kHsi));
    }
    bool source_ready(uint32_t src) const {
        switch (src) {
        case kSrcHsi16: return ready(kHsi);
        case kSrcHse: return ready(kHse);
        case kSrcPll: return ready(kPll) && (r[idx(PLLCFGR)] & kPllRen);
        default: return false;
        }
    }
    bool used_by_sysclk(OscId id) const {
        const uint32_t src = r[idx(PLLCFGR)] & kPllSrcMask;
        switch (id) {
        case kHsi: return sws() == kSrcHsi16 || (sws() == kSrcPll && src == kPllSrcHsi);
        case kHse: return sws() == kSrcHse || (sws() == kSrcPll && src == kPllSrcHse);
        case kPll: return sws() == kSrcPll;
        default: return false;
        }
    }

    // Switches an oscillator on or off; its ready flag follows after its
    // start-up time (at once when switched off).
    void set_on(OscId id, bool on) {
        Osc& o = osc[id];
        uint32_t& reg = r[idx(o.reg)];
        if (!on && used_by_sysclk(id)) on = true;
        if (on == ((reg & o.on) != 0)) return;
        if (on) {
            reg |= o.on;
            o.ready_at = id == kPll ? kNever : (id == kHse && hse_dead) ? kNever : ctx().now() + o.startup;
        } else {
            reg &= ~(o.on | o.rdy);
            o.ready_at = kNever;
        }
    }

    void write_cr(uint32_t v) {
        uint32_t& cr = r[idx(CR)];
        // HSEBYP only while HSE is off; CSSON can only be set.
        const uint32_t byp = (cr & kHseOn) ? (cr & kHseByp) : (v & kHseByp);
        cr = (cr & ~(kHseByp | bit(9))) | byp | (v & bit(9)) | (v & kCssOn);
        set_on(kHsi, v & kHsiOn);
        set_on(kHse, v & kHseOn);
        set_on(kPll, v & kPllOn);
    }

    void write_cfgr(uint32_t v) {
        uint32_t& cfgr = r[idx(CFGR)];
        const uint32_t old = cfgr;
        const uint64_t old_hclk = hclk();
        cfgr = (v & ~kSwsMask) | (cfgr & kSwsMask);
        if ((old ^ cfgr) & kHpreMask) on_hpre_change(old, old_hclk);
    }

    void write_pllcfgr(uint32_t v) {
        uint32_t& c = r[idx(PLLCFGR)];
        const bool pll_off = !(r[idx(CR)] & (kPllOn | kPllRdy));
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

    void write_rstr(uint32_t off, uint32_t v) {
        uint32_t& reg = r[idx(off)];
        const uint32_t rising = v & ~reg;
        reg = v;
        if (!rising) return;
        if (off == AHB2RSTR) {
            for (int port = 0; port < kGpioPorts; ++port) {
                if (rising & bit(unsigned(port))) gpio_port_reset(port);
            }
        }
        for (auto& fn : reset_subscribers()) fn(off, rising);
    }

    void write_bdcr(uint32_t v) {
        if (!pwr_backup_writable()) return;
        uint32_t& b = r[idx(BDCR)];
        if (v & kBdRst) {
            if (b & kBdRst) return;
            b = kBdRst;
            osc[kLse].ready_at = kNever;
            for (auto& fn : domain_subscribers()) fn();
            return;
        }
        if (b & kBdRst) b = 0;
        // RTCSEL is fixed once chosen; LSEBYP only while LSE is off; the
        // ready and failure flags are the hardware's.
        if (b & kRtcSelMask) v = (v & ~kRtcSelMask) | (b & kRtcSelMask);
        if (b & kLseOn) v = (v & ~kLseByp) | (b & kLseByp);
        const uint32_t hw = b & (kLseRdy | kLseCssd);
        const bool lse_on = v & kLseOn;
        b = (v & ~(kLseOn | kLseRdy | kLseCssd)) | (b & kLseOn) | hw;
        set_on(kLse, lse_on);
    }

    void write_csr(uint32_t v) {
        uint32_t& csr = r[idx(CSR)];
        if (v & kRmvf) csr &= ~kResetFlags;
        set_on(kLsi, v & kLsiOn);
    }

    // Brings derived state up to date: the PLL starts locking once its
    // source runs, and the clock switch completes once its target is ready.
    void settle() {
        Osc& pll = osc[kPll];
        const bool pll_waiting = (r[idx(CR)] & kPllOn) && !ready(kPll);
        if (pll_waiting && pll.ready_at == kNever && pll_source_ready()) pll.ready_at = ctx().now() + pll.startup;
        if (pll_waiting && !pll_source_ready()) pll.ready_at = kNever;
        const uint32_t target = r[idx(CFGR)] & kSwMask;
        if (target == sws() || !source_ready(target)) return;
        const uint32_t before = sws();
        const uint64_t old_hclk = hclk();
        r[idx(CFGR)] = (r[idx(CFGR)] & ~kSwsMask) | (target << kSwsShift);
        on_switch(before, old_hclk);
    }

    void fault(const char* reason) {
        ++faults;
        ctx().record("clock_fault", {{"reason", reason, true}});
    }

    void on_switch(uint32_t before, uint64_t old_hclk) {
        const bool pll = before == kSrcPll || sws() == kSrcPll;
        const bool undivided = ahb_div(r[idx(CFGR)]) == 1;
        if (pll && undivided && std::max(old_hclk, hclk()) > kPllStepHclk) fault("PLL switch without the AHB /2 step");
        if (pll) pll_switch_at = ctx().now();
        check_limits();
    }

    void on_hpre_change(uint32_t old_cfgr, uint64_t old_hclk) {
        const bool to_undivided = ahb_div(old_cfgr) != 1 && ahb_div(r[idx(CFGR)]) == 1;
        const bool soon = pll_switch_at != kNever && ctx().now() - pll_switch_at < kAhbStepHold;
        if (to_undivided && soon && hclk() > kPllStepHclk && hclk() > old_hclk) fault("AHB /2 step shorter than 1 us");
        check_limits();
    }

    void check_limits() {
        const uint64_t f = hclk();
        if (f > kMaxHclk) fault("HCLK above 170 MHz");
        if (pwr_voltage_range() == 2 && f > kMaxHclkRange2) fault("HCLK above 26 MHz in range 2");
        if (pwr_voltage_range() == 1 && !pwr_range1_boost() && f > kMaxHclkNormal) fault("HCLK above 150 MHz in range-1 normal mode");
        check_wait_states(f);
    }

    // The flash interface's latency, read from its model if one is attached.
    void check_wait_states(uint64_t f) {
        if (!flash || flash->base() != kFlashBase) return;
        const uint32_t latency = flash->read(0, Width::Word) & kFlashLatencyMask;
        const uint64_t* limits = pwr_range1_boost() ? kWaitStateLimitBoost : kWaitStateLimitNormal;
        const uint64_t limit = latency < 5 ? limits[latency] : kMaxHclk;
        if (f > limit) fault("too few flash wait states for HCLK");
    }

public:
    ResetCause cause = ResetCause::Power;  // of the reset to come, for CSR
    Peripheral* flash = nullptr;           // the flash interface, for its latency
    static std::vector<std::function<void()>>& enable_subscribers() {
        static std::vector<std::function<void()>> list;
        return list;
    }
    static std::vector<std::function<void()>>& domain_subscribers() {
        static std::vector<std::function<void()>> list;
        return list;
    }
    static std::vector<std::function<void(uint32_t, uint32_t)>>& reset_subscribers() {
        static std::vector<std::function<void(uint32_t, uint32_t)>> list;
        return list;
    }
};

Rcc g_rcc(machine());
Registration reg_rcc(&g_rcc);

}  // namespace

void rcc_on_clock_enable_change(std::function<void()> fn) { Rcc::enable_subscribers().push_back(std::move(fn)); }
void rcc_on_backup_domain_reset(std::function<void()> fn) { Rcc::domain_subscribers().push_back(std::move(fn)); }
void rcc_on_peripheral_reset(std::function<void(uint32_t, uint32_t)> fn) { Rcc::reset_subscribers().push_back(std::move(fn)); }

uint32_t rcc_peek(uint32_t offset) { return g_rcc.read_word(offset); }
bool rcc_enabled(uint32_t enr_offset, unsigned bit_index) { return (g_rcc.read_word(enr_offset) & bit(bit_index)) != 0; }
void rcc_set_reset_cause(ResetCause cause) { g_rcc.cause = cause; }
void rcc_set_flash_interface(Peripheral* flash) { g_rcc.flash = flash; }
uint32_t rcc_sysclk_source() { return g_rcc.sws(); }
uint64_t rcc_sysclk_hz() { return g_rcc.sysclk(); }
uint64_t rcc_hclk_hz() { return g_rcc.hclk(); }
uint64_t rcc_pclk1_hz() { return g_rcc.pclk(kPpre1Shift); }
uint64_t rcc_pclk2_hz() { return g_rcc.pclk(kPpre2Shift); }
uint64_t rcc_apb1_timer_hz() {
    const uint64_t p = rcc_pclk1_hz();
    return p == rcc_hclk_hz() ? p : 2 * p;
}
uint32_t rcc_clock_faults() { return g_rcc.faults; }
const std::vector<RccWrite>& rcc_write_log() { return g_rcc.log; }
void rcc_set_hse_dead(bool dead) { g_rcc.hse_dead = dead; }
void rcc_force_bdcr(uint32_t value) { g_rcc.r[idx(BDCR)] = value; }

}  // namespace sim
