// The debug watchpoint and trace unit (DWT at 0xE0001000), as far as its
// cycle counter: DWT_CTRL.CYCCNTENA and DWT_CYCCNT, counting at the core
// clock in virtual time. Other DWT registers read 0 and ignore writes.
#pragma once

#include <cstdint>

#include "peripheral.h"

namespace sim {

class Dwt : public WordPeripheral {
public:
    static constexpr uint32_t kBase = 0xE0001000;
    static constexpr uint64_t kCoreHz = 168000000;
    explicit Dwt(ModelContext& ctx);

    uint32_t read_word(uint32_t off) override;
    void write_word(uint32_t off, uint32_t v) override;
    void reset(ResetKind kind) override;

private:
    uint32_t cycles() const;
    uint32_t ctrl_ = 0, base_ = 0;
    Time origin_ = 0;
};

}  // namespace sim
