// EXTI model, from the facts sheet (§8.2).
#include "exti.h"

namespace sim {

namespace {

constexpr uint32_t kSize = 0x400;
constexpr uint32_t kImr1 = 0x00, kEmr1 = 0x04, kRtsr1 = 0x08, kFtsr1 = 0x0C, kSwier1 = 0x10, kPr1 = 0x14;
constexpr uint32_t kImr1Reset = 0xFF820000;
constexpr uint32_t kGpioLines = 0xFFFF;
constexpr int kLines = 16;

// NVIC line of each EXTI line.
int irq_of(int line) {
    if (line < 5) return 6 + line;
    return line < 10 ? 23 : 40;
}

}  // namespace

Exti::Exti(ModelContext& ctx) : WordPeripheral(ctx, "exti", kBase, kSize), imr_(kImr1Reset) {}

uint32_t Exti::read_word(uint32_t off) {
    switch (off) {
        case kImr1:
            return imr_;
        case kEmr1:
            return emr_;
        case kRtsr1:
            return rtsr_;
        case kFtsr1:
            return ftsr_;
        case kSwier1:
            return swier_;
        case kPr1:
            return pr_;
        default:
            return 0;
    }
}

void Exti::write_word(uint32_t off, uint32_t v) {
    switch (off) {
        case kImr1:
            imr_ = v;
            break;
        case kEmr1:
            emr_ = v;
            break;
        case kRtsr1:
            rtsr_ = v & kGpioLines;
            break;
        case kFtsr1:
            ftsr_ = v & kGpioLines;
            break;
        case kSwier1:
            // A software trigger on a masked line is dropped, not kept until the line is unmasked.
            pr_ |= v & imr_ & kGpioLines;
            swier_ = 0;
            break;
        case kPr1:
            pr_ &= ~v;
            break;
        default:
            break;
    }
    // Writes to IMR1, SWIER1 and PR1 can each move an NVIC line, so the levels are recomputed
    // after every write.
    update_lines();
}

void Exti::reset(ResetKind) {
    imr_ = kImr1Reset;
    emr_ = rtsr_ = ftsr_ = swier_ = pr_ = 0;
}

void Exti::raise(int line) {
    if (line < 0 || line >= kLines) return;
    pr_ |= (1u << line) & imr_;
    update_lines();
}

// Recomputes the NVIC levels from PR1 and IMR1. The mask is applied again here because a line may
// be masked after it became pending: its NVIC level drops, but the PR1 bit stays and raises it
// again once unmasked.
void Exti::update_lines() {
    bool level[3] = {};
    for (int line = 0; line < kLines; ++line) {
        const bool on = (pr_ & imr_) & (1u << line);
        if (line < 5) {
            ctx().set_irq(irq_of(line), on);
        } else {
            level[line < 10 ? 1 : 2] |= on;
        }
    }
    ctx().set_irq(irq_of(5), level[1]);
    ctx().set_irq(irq_of(10), level[2]);
}

}  // namespace sim
