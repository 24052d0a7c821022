/*
 * Register values live in a map keyed by offset, with hooks that alter what a read returns or
 * react to a write. The watchdog is built on this and does not count: a key write sets an expiry
 * time, which next_event exposes and on_time turns into a stop request.
 */
#include "stand_ins.h"

namespace emu {

void RegisterBlock::reset(sim::ResetKind kind) {
    if (kind == sim::ResetKind::System && keep_on_system_reset) return;
    regs_ = reset_values;
}

uint32_t RegisterBlock::reg(uint32_t offset) const {
    const auto it = regs_.find(offset);
    return it == regs_.end() ? 0 : it->second;
}

uint32_t RegisterBlock::read_word(uint32_t offset) {
    const uint32_t v = reg(offset);
    return view ? view(offset, v) : v;
}

void RegisterBlock::write_word(uint32_t offset, uint32_t value) {
    // Stored before the hook runs, so the hook sees the new value through reg.
    regs_[offset] = value;
    if (on_write) on_write(offset, value);
}

namespace {
constexpr uint32_t kIwdgBase = 0x40003000, kIwdgSize = 0x400;
constexpr uint32_t kKr = 0x00, kPr = 0x04, kRlr = 0x08;
constexpr uint32_t kKeyStart = 0xCCCC, kKeyReload = 0xAAAA;
constexpr uint32_t kRlrReset = 0xFFF, kPrMask = 7, kRlrMask = 0xFFF;
constexpr uint64_t kLsiHz = 32000;
constexpr uint64_t kNsPerSecond = 1000000000ull;
constexpr uint32_t kBasePrescaler = 4;
}  // namespace

WatchdogStandIn::WatchdogStandIn(sim::ModelContext& ctx) : RegisterBlock(ctx, "iwdg", kIwdgBase, kIwdgSize) {
    reset_values = {{kRlr, kRlrReset}};
    on_write = [this](uint32_t offset, uint32_t value) {
        if (offset == kKr) key(value);
    };
}

void WatchdogStandIn::reset(sim::ResetKind kind) {
    RegisterBlock::reset(kind);
    running_ = false;
    expiry_ = sim::kNever;
}

sim::Time WatchdogStandIn::period() const {
    // With the reset values, 4 * 4096 = 16384 cycles at 32 kHz last 512 ms.
    const uint64_t cycles = uint64_t{kBasePrescaler << (reg(kPr) & kPrMask)} * ((reg(kRlr) & kRlrMask) + 1);
    return cycles * kNsPerSecond / kLsiHz;
}

void WatchdogStandIn::key(uint32_t value) {
    if (value == kKeyStart) running_ = true;
    // A reload before the start key is ignored. New PR or RLR values count from the next accepted
    // key.
    if (value == kKeyStart || (value == kKeyReload && running_)) expiry_ = ctx().now() + period();
}

void WatchdogStandIn::on_time(sim::Time) {
    expiry_ = sim::kNever;
    ctx().request_stop(sim::StopKind::WatchdogReset, "independent watchdog expired");
}

}  // namespace emu
