// IWDG model. The counter is not stepped: it is computed from the time of
// the last start or reload, the divider and reload value latched then, and
// the LSI frequency. The one event is the expiry.
#include "iwdg.h"

#include <algorithm>

namespace sim {

namespace {

constexpr uint32_t kIwdgSize = 0x400;
constexpr uint32_t KR = 0x00, PR = 0x04, RLR = 0x08, SR = 0x0C, WINR = 0x10;
constexpr uint32_t kKeyReload = 0xAAAA, kKeyUnlock = 0x5555, kKeyStart = 0xCCCC;
constexpr uint32_t kKeyMask = 0xFFFF;
constexpr uint32_t kPrMask = 0x7, kRlMask = 0xFFF, kWinMask = 0xFFF;
constexpr uint32_t kRlrReset = 0xFFF, kWinrReset = 0xFFF;
constexpr uint32_t kSrPvu = bit(0), kSrRvu = bit(1), kSrWvu = bit(2);
constexpr uint32_t kUpdateLsiPeriods = 5;  // time for a value to reach the LSI domain
constexpr uint32_t kLsiNominalHz = 32000;
constexpr uint32_t kMinDivider = 4;
constexpr uint32_t kMaxPrShift = 6;  // PR 6 and 7 both divide by 256
constexpr uint64_t kNsPerSecond = 1000000000ull;

class Iwdg : public WordPeripheral {
public:
    explicit Iwdg(ModelContext& ctx) : WordPeripheral(ctx, "iwdg", kIwdgBase, kIwdgSize) {}

    uint32_t read_word(uint32_t off) override {
        switch (off) {
        case PR: return pr;
        case RLR: return rlr;
        case WINR: return winr;
        case SR: return status();
        default: return 0;
        }
    }

    void write_word(uint32_t off, uint32_t value) override {
        if (off == KR) return key(value & kKeyMask);
        if (!unlocked) return;
        const Time busy_until = ctx().now() + lsi_periods(kUpdateLsiPeriods);
        switch (off) {
        case PR:
            pr = value & kPrMask;
            pvu_until = busy_until;
            break;
        case RLR:
            rlr = value & kRlMask;
            rvu_until = busy_until;
            break;
        case WINR:
            winr = value & kWinMask;
            wvu_until = busy_until;
            if (running) reload();
            break;
        default: break;
        }
    }

    void reset(ResetKind kind) override {
        running = unlocked = false;
        pr = 0;
        rlr = kRlrReset;
        winr = kWinrReset;
        pvu_until = rvu_until = wvu_until = 0;
        reloads = loaded_count = loaded_pr = 0;
        if (kind == ResetKind::PowerOn) lsi_hz = kLsiNominalHz;
    }

    Time next_event() const override { return running ? expiry : kNever; }

    void on_time(Time) override {
        running = false;  // before the reset request: it may not return
        ctx().request_stop(StopKind::WatchdogReset, "watchdog");
    }

    uint32_t counter() const {
        if (!running) return 0;
        const uint64_t ticks = (ctx().now() - loaded_at) * lsi_hz / (kNsPerSecond * divider);
        return ticks >= loaded_count ? 0 : uint32_t(loaded_count - ticks);
    }

    Time time_to_expiry() const { return running ? expiry - std::min(expiry, ctx().now()) : kNever; }

    bool running = false, unlocked = false;
    uint32_t pr = 0, rlr = kRlrReset, winr = kWinrReset;
    uint32_t loaded_count = 0, loaded_pr = 0, divider = kMinDivider, reloads = 0;
    uint32_t lsi_hz = kLsiNominalHz;
    Time loaded_at = 0, expiry = kNever;
    Time pvu_until = 0, rvu_until = 0, wvu_until = 0;

private:
    void key(uint32_t k) {
        unlocked = k == kKeyUnlock;
        if (k == kKeyStart) {
            running = true;
            reload();
        } else if (k == kKeyReload && running) {
            refresh();
        }
    }

    void refresh() {
        const bool windowed = winr < kWinrReset;
        if (windowed && counter() > winr) {
            running = false;
            ctx().request_stop(StopKind::WatchdogReset, "watchdog");
            return;
        }
        ++reloads;
        reload();
    }

    void reload() {
        loaded_pr = pr;
        divider = kMinDivider << std::min(pr, kMaxPrShift);
        loaded_count = rlr;
        loaded_at = ctx().now();
        // The reset comes one tick after the counter reads 0: (RL + 1) ticks.
        expiry = loaded_at + (uint64_t(rlr) + 1) * divider * kNsPerSecond / lsi_hz;
    }

    uint32_t status() const {
        const Time now = ctx().now();
        uint32_t sr = 0;
        if (now < pvu_until) sr |= kSrPvu;
        if (now < rvu_until) sr |= kSrRvu;
        if (now < wvu_until) sr |= kSrWvu;
        return sr;
    }

    Time lsi_periods(uint32_t n) const { return uint64_t(n) * kNsPerSecond / lsi_hz; }
};

Iwdg g_iwdg(machine());
Registration reg_iwdg(&g_iwdg);

}  // namespace

bool iwdg_running() { return g_iwdg.running; }
uint32_t iwdg_reload() { return g_iwdg.loaded_count; }
uint32_t iwdg_prescaler() { return g_iwdg.loaded_pr; }
uint32_t iwdg_counter() { return g_iwdg.counter(); }
Time iwdg_time_to_expiry() { return g_iwdg.time_to_expiry(); }
uint32_t iwdg_reloads() { return g_iwdg.reloads; }
void iwdg_set_lsi_hz(uint32_t hz) {
    if (hz) g_iwdg.lsi_hz = hz;
}

}  // namespace sim
