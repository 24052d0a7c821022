/*
 * The cycle count is not ticked but derived on each read: a base value plus the virtual time since
 * an origin, converted at the core clock.
 */
#include "dwt.h"

namespace sim {

namespace {
constexpr uint32_t kSize = 0x100, kCtrl = 0x0, kCyccnt = 0x4;
constexpr uint32_t kCycCntEna = bit(0);
constexpr uint64_t kNsPerSecond = 1000000000ull;
}  // namespace

Dwt::Dwt(ModelContext& ctx) : WordPeripheral(ctx, "dwt", kBase, kSize) {}

uint32_t Dwt::read_word(uint32_t off) {
    if (off == kCtrl) return ctrl_;
    if (off == kCyccnt) return cycles();
    return 0;
}

void Dwt::write_word(uint32_t off, uint32_t v) {
    if (off == kCtrl) {
        if ((v & kCycCntEna) && !(ctrl_ & kCycCntEna)) origin_ = ctx().now();
        ctrl_ = v;
    } else if (off == kCyccnt) {
        origin_ = ctx().now();
        base_ = v;
    }
}

void Dwt::reset(ResetKind) { ctrl_ = base_ = 0; }

uint32_t Dwt::cycles() const {
    if (!(ctrl_ & kCycCntEna)) return base_;
    // With 1000 ns elapsed this adds 1000 * 168000000 / 1000000000 = 168 cycles; the sum wraps at
    // 32 bits.
    return base_ + uint32_t((ctx().now() - origin_) * kCoreHz / kNsPerSecond);
}

}  // namespace sim
