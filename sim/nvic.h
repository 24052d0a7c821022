// The Cortex-M4 interrupt controller and system control block (NVIC, SCB,
// FPU control registers at 0xE000E000) as a model a runner queries: the
// one model of the exceptions' pending, active and priority state, for
// both runners (ARMv7-M B1.5, B3.2, B3.4).
//
// Models drive IRQ lines (set_line, through their ModelContext); software
// pends system exceptions and IRQs through ICSR, ISPR and STIR, a runner
// through set_pending (SVC, SysTick). The runner asks next_exception()
// under the core's current masks, calls acknowledge() when it enters the
// handler and complete() when the handler returns. How a handler is entered
// (a host call, a pushed frame) is the runner's business.
//
// Priorities follow the architecture: four implemented bits (7:4), split
// into group and sub-priority by AIRCR.PRIGROUP; only the group priority
// pre-empts, and BASEPRI masks by group priority too. PRIMASK raises the
// execution priority to 0, so NMI and HardFault still pre-empt it. A
// level-sensitive line pends while it is high and its exception is not
// active, and pends again when its handler returns with the line still high.
//
// A SYSRESETREQ write to AIRCR is a stop request (ResetRequest); software
// writing the debug-only VECTRESET or VECTCLRACTIVE, or a register other
// than the byte-wide priorities with a sub-word store, is a Halt request:
// the architecture leaves both unpredictable. SysTick (0xE000E010..1F) is
// not modelled here: it reads 0 and ignores writes unless a runner answers
// it before this model (the emulator does).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "peripheral.h"

namespace sim {

// What the core contributes to the masking of exceptions.
struct CoreMasks {
    uint32_t primask = 0;
    uint32_t basepri = 0;
};

class Nvic : public Peripheral {
public:
    static constexpr uint32_t kBase = 0xE000E000;
    static constexpr uint32_t kSize = 0x1000;
    static constexpr int kIrqLines = 104;
    static constexpr int kFirstIrqException = 16;  // exception number of IRQ 0
    static constexpr int kExceptions = kFirstIrqException + kIrqLines;
    // System exception numbers.
    static constexpr int kNmi = 2, kHardFault = 3, kSvcall = 11, kPendsv = 14, kSystick = 15;
    // Execution priority of thread mode with nothing masked: below every priority.
    static constexpr int kThreadPriority = 256;

    explicit Nvic(ModelContext& ctx);

    uint32_t read(uint32_t offset, Width w) override;
    void write(uint32_t offset, uint32_t value, Width w) override;
    void reset(ResetKind kind) override;

    // ---- delivery ----
    // Level of a level-sensitive line: high pends it unless it is active.
    void set_line(int irq, bool level);
    // Pends an exception by number (system exceptions 2..15, or an IRQ).
    void set_pending(int exception);
    // Exception number the core takes next under `masks` and the handlers
    // running now, or 0 when none may pre-empt.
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
    bool is_active(int exception) const;
    int active_count() const { return int(nesting_.size()); }
    // Any exception pending, enabled or not (a runner's cheap first test).
    bool any_pending() const;
    // Priority value an exception must beat to pre-empt now.
    int execution_priority(const CoreMasks& masks, bool with_primask = true) const;
    // Group priority of an exception (NMI -2, HardFault -1).
    int group_priority_of(int exception) const;
    bool sleep_on_exit() const;
    // CCR.NONBASETHRDENA clear: thread mode only with no exception active.
    bool basic_thread_only() const;
    // Called when an exception may have become takeable (pended, enabled,
    // or PRIGROUP changed); runners that look only then are told here.
    std::function<void()> on_pending;

    // ---- IRQ state, readable by runners and tests ----
    bool enabled[kIrqLines] = {};
    bool pending[kIrqLines] = {};  // written only through this model's calls and registers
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
        int group_priority;
    };
    uint32_t read_word(uint32_t offset);
    void write_word(uint32_t offset, uint32_t value);
    uint8_t* priority_byte(uint32_t offset);
    uint32_t icsr() const;
    void write_icsr(uint32_t value);
    int group_priority(int prio) const;
    int priority_of(int exception) const;
    int best_pending() const;
    // Whether `exception` (0: none) pre-empts under `masks`.
    bool preempts(int exception, const CoreMasks& masks, bool with_primask) const;
    void pend(int exception, bool on);
    void changed() const {
        if (on_pending) on_pending();
    }

    uint16_t system_pending_ = 0;   // a bit per system exception 2..15
    int irqs_pending_ = 0;          // pending[] entries set
    std::vector<Nesting> nesting_;  // handlers running now, innermost last
};

}  // namespace sim
