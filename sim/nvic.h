// The Cortex-M4 interrupt controller and system control block (NVIC, SCB,
// FPU control registers at 0xE000E000) as a model a runner queries.
//
// Models drive IRQ lines (set_line, through their ModelContext); the runner
// asks next_exception() under the core's current masks, calls
// acknowledge() when it enters the handler and complete() when the handler
// returns. How a handler is entered (a host call, a pushed frame) is the
// runner's business. A SYSRESETREQ write to AIRCR is a stop request.
#pragma once

#include <cstdint>
#include <vector>

#include "peripheral.h"

namespace sim {

// What the core contributes to the masking of exceptions.
struct CoreMasks {
    uint32_t primask = 0;
    uint32_t basepri = 0;
};

class Nvic : public WordPeripheral {
public:
    static constexpr uint32_t kBase = 0xE000E000;
    static constexpr uint32_t kSize = 0x1000;
    static constexpr int kIrqLines = 104;
    static constexpr int kFirstIrqException = 16;  // exception number of IRQ 0

    explicit Nvic(ModelContext& ctx);

    uint32_t read_word(uint32_t offset) override;
    void write_word(uint32_t offset, uint32_t value) override;
    void reset(ResetKind kind) override;

    // Level of a level-sensitive line; a rising level makes it pending.
    void set_line(int irq, bool level);
    // Exception number (16 + IRQ) the core takes next under `masks` and the
    // handlers running now, or 0 when none may pre-empt.
    int next_exception(const CoreMasks& masks) const;
    // True when a pending exception would wake WFI: as next_exception but
    // PRIMASK does not hold it back.
    bool wakes(const CoreMasks& masks) const;
    // Entry into the handler of `exception`: pending to active.
    void acknowledge(int exception);
    // Return from the handler of `exception`; a line still high pends again.
    void complete(int exception);
    // The exception whose handler runs now (ICSR.VECTACTIVE), 0 in thread mode.
    int active_exception() const { return nesting_.empty() ? 0 : nesting_.back().exception; }

    // ---- state, readable by runners and tests ----
    bool enabled[kIrqLines] = {};
    bool pending[kIrqLines] = {};
    bool active[kIrqLines] = {};
    bool level[kIrqLines] = {};
    uint8_t priority[kIrqLines] = {};  // only bits 7:4 are implemented
    uint32_t prigroup = 0;
    uint8_t shpr[12] = {};  // system handler priorities, exceptions 4 to 15

    // SCB registers that software reads back as written.
    uint32_t vtor = 0, scr = 0, ccr = 0, shcsr = 0, cfsr = 0, hfsr = 0, mmfar = 0, bfar = 0, cpacr = 0, demcr = 0;
    uint32_t fpccr = 0, fpcar = 0, fpdscr = 0;

private:
    struct Nesting {
        int exception;
        uint8_t group_priority;
    };
    int execution_priority(const CoreMasks& masks) const;
    int group_priority(uint8_t prio) const;
    int best_pending() const;
    // Whether pending `irq` (-1: none) pre-empts under `masks`, PRIMASK aside.
    bool wakes_with(int irq, const CoreMasks& masks) const;

    std::vector<Nesting> nesting_;  // handlers running now, innermost last
};

}  // namespace sim
