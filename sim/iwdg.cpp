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

}  // namespace

Iwdg::Iwdg(ModelContext& ctx)
    : WordPeripheral(ctx, "iwdg", kIwdgBase, kIwdgSize),
      rlr_(kRlrReset),
      winr_(kWinrReset),
      divider_(kMinDivider),
      lsi_hz_(kLsiNominalHz) {}

uint32_t Iwdg::read_word(uint32_t off) {
    switch (off) {
        case PR:
            return pr_;
        case RLR:
            return rlr_;
        case WINR:
            return winr_;
        case SR:
            return status();
        default:
            return 0;
    }
}

void Iwdg::write_word(uint32_t off, uint32_t value) {
    if (off == KR) return key(value & kKeyMask);
    if (!unlocked_) return;
    const Time busy_until = ctx().now() + lsi_periods(kUpdateLsiPeriods);
    switch (off) {
        case PR:
            pr_ = value & kPrMask;
            pvu_until_ = busy_until;
            break;
        case RLR:
            rlr_ = value & kRlMask;
            rvu_until_ = busy_until;
            break;
        case WINR:
            winr_ = value & kWinMask;
            wvu_until_ = busy_until;
            if (running_) reload();
            break;
        default:
            break;
    }
}

void Iwdg::reset(ResetKind kind) {
    running_ = unlocked_ = false;
    pr_ = 0;
    rlr_ = kRlrReset;
    winr_ = kWinrReset;
    pvu_until_ = rvu_until_ = wvu_until_ = 0;
    reloads_ = loaded_count_ = loaded_pr_ = 0;
    if (kind == ResetKind::PowerOn) lsi_hz_ = kLsiNominalHz;
}

void Iwdg::on_time(Time) {
    running_ = false;  // before the reset request: it may not return
    ctx().request_stop(StopKind::WatchdogReset, "watchdog");
}

uint32_t Iwdg::counter() const {
    if (!running_) return 0;
    const uint64_t ticks = (ctx().now() - loaded_at_) * lsi_hz_ / (kNsPerSecond * divider_);
    return ticks >= loaded_count_ ? 0 : uint32_t(loaded_count_ - ticks);
}

Time Iwdg::time_to_expiry() const { return running_ ? expiry_ - std::min(expiry_, ctx().now()) : kNever; }

void Iwdg::set_lsi_hz(uint32_t hz) {
    if (hz) lsi_hz_ = hz;
}

void Iwdg::key(uint32_t k) {
    unlocked_ = k == kKeyUnlock;
    if (k == kKeyStart) {
        running_ = true;
        reload();
    } else if (k == kKeyReload && running_) {
        refresh();
    }
}

void Iwdg::refresh() {
    const bool windowed = winr_ < kWinrReset;
    if (windowed && counter() > winr_) {
        running_ = false;
        ctx().request_stop(StopKind::WatchdogReset, "watchdog");
        return;
    }
    ++reloads_;
    reload();
}

void Iwdg::reload() {
    loaded_pr_ = pr_;
    divider_ = kMinDivider << std::min(pr_, kMaxPrShift);
    loaded_count_ = rlr_;
    loaded_at_ = ctx().now();
    // The reset comes one tick after the counter reads 0: (RL + 1) ticks.
    expiry_ = loaded_at_ + (uint64_t(rlr_) + 1) * divider_ * kNsPerSecond / lsi_hz_;
}

uint32_t Iwdg::status() const {
    const Time now = ctx().now();
    uint32_t sr = 0;
    if (now < pvu_until_) sr |= kSrPvu;
    if (now < rvu_until_) sr |= kSrRvu;
    if (now < wvu_until_) sr |= kSrWvu;
    return sr;
}

Time Iwdg::lsi_periods(uint32_t n) const { return uint64_t(n) * kNsPerSecond / lsi_hz_; }

}  // namespace sim
