// EXTI model (0x40010400), lines 0 to 15 of the first register set: IMR1,
// EMR1, RTSR1, FTSR1, SWIER1 and PR1 (write 1 to clear). A pending, unmasked
// line holds its NVIC line high: lines 0 to 4 on IRQ 6 to 10, 5 to 9 on
// IRQ 23, 10 to 15 on IRQ 40. Edges from the GPIO pins are not modelled;
// software (SWIER1) and tests raise lines.
#pragma once

#include <cstdint>

#include "peripheral.h"

namespace sim {

class Exti : public WordPeripheral {
public:
    static constexpr uint32_t kBase = 0x40010400;
    explicit Exti(ModelContext& ctx);

    uint32_t read_word(uint32_t off) override;
    void write_word(uint32_t off, uint32_t v) override;
    void reset(ResetKind kind) override;
    // Marks `line` (0..15) pending as an edge would, if IMR1 unmasks it.
    void raise(int line);
    uint32_t pending() const { return pr_; }  // EXTI_PR1

private:
    void update_lines();
    uint32_t imr_, emr_ = 0, rtsr_ = 0, ftsr_ = 0, swier_ = 0, pr_ = 0;
};

// ---- the host board's EXTI (sim::machine()), for tests and tools ----

// Marks `line` (0..15) pending as an edge would, if IMR1 unmasks it.
void exti_raise(int line);
// EXTI_PR1 now, without the cost of a bus access.
uint32_t exti_pending();

}  // namespace sim
