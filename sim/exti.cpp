// EXTI model, from the facts sheet (§8.2).
#include "exti.h"

#include "machine.h"

namespace sim {

namespace {

constexpr uint32_t kBase = 0x40010400;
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

class Exti : public WordPeripheral {
public:
    explicit Exti(ModelContext& ctx) : WordPeripheral(ctx, "exti", kBase, kSize) {}

    uint32_t read_word(uint32_t off) override {
        switch (off) {
        case kImr1: return imr;
        case kEmr1: return emr;
        case kRtsr1: return rtsr;
        case kFtsr1: return ftsr;
        case kSwier1: return swier;
        case kPr1: return pr;
        default: return 0;
        }
    }

    void write_word(uint32_t off, uint32_t v) override {
        switch (off) {
        case kImr1: imr = v; break;
        case kEmr1: emr = v; break;
        case kRtsr1: rtsr = v & kGpioLines; break;
        case kFtsr1: ftsr = v & kGpioLines; break;
        case kSwier1:
            pr |= v & imr & kGpioLines;
            swier = 0;
            break;
        case kPr1: pr &= ~v; break;
        default: break;
        }
        update_lines();
    }

    void reset(ResetKind) override {
        imr = kImr1Reset;
        emr = rtsr = ftsr = swier = pr = 0;
    }

    void raise(int line) {
        pr |= (1u << line) & imr;
        update_lines();
    }

    void update_lines() {
        bool level[3] = {};
        for (int line = 0; line < kLines; ++line) {
            const bool on = (pr & imr) & (1u << line);
            if (line < 5) {
                ctx().set_irq(irq_of(line), on);
            } else {
                level[line < 10 ? 1 : 2] |= on;
            }
        }
        ctx().set_irq(irq_of(5), level[1]);
        ctx().set_irq(irq_of(10), level[2]);
    }

    uint32_t imr = kImr1Reset, emr = 0, rtsr = 0, ftsr = 0, swier = 0, pr = 0;
};

Exti g_exti(machine());
Registration reg_exti(&g_exti);

}  // namespace

void exti_raise(int line) {
    if (line >= 0 && line < kLines) g_exti.raise(line);
}
uint32_t exti_pending() { return g_exti.pr; }

}  // namespace sim
