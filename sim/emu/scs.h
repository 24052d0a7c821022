// The Cortex-M4 system control space as the emulator runner models it:
// NVIC, the system control block (VTOR, AIRCR with PRIGROUP and
// SYSRESETREQ, SCR, CCR, system handler priorities, CPACR, fault status),
// SysTick, the FPU control registers, and DWT's cycle counter. It also keeps
// the exceptions' pending and active state and answers which exception is
// taken next under the current masks. It knows nothing of the CPU emulator.
#pragma once

#include <cstdint>
#include <string>

#include "model_context.h"
#include "peripheral.h"

namespace emu {

// Exception numbers.
constexpr int kExcNmi = 2, kExcHardFault = 3, kExcSvcall = 11, kExcPendsv = 14, kExcSystick = 15;
constexpr int kExcIrq0 = 16;
constexpr int kIrqLines = 104;
constexpr int kExceptions = kExcIrq0 + kIrqLines;
constexpr int kNoException = 0;
// Execution priority of thread mode with no mask: below every priority.
constexpr int kThreadPriority = 256;

// Address window of the system control space and the DWT unit.
constexpr uint32_t kScsBase = 0xE000E000, kScsSize = 0x1000;
constexpr uint32_t kDwtBase = 0xE0001000, kDwtSize = 0x1000;

// What the SCS needs from its runner.
class ScsHost {
public:
    virtual ~ScsHost() = default;
    virtual sim::Time now() const = 0;
    virtual uint64_t cycles() const = 0;   // core clock cycles since reset
    virtual uint32_t hclk_hz() const = 0;  // current core clock
    virtual uint32_t ipsr() const = 0;     // exception number now running
    virtual void system_reset_request() = 0;
    virtual void scs_failure(const std::string& what) = 0;
    virtual void pending_changed() = 0;
};

class Scs : public sim::EventSource {
public:
    explicit Scs(ScsHost& host) : host_(host) {}
    void reset();

    // Register accesses; addr is absolute. Returns false if the address is
    // not a modelled register (the runner reports it).
    bool read(uint32_t addr, sim::Width w, uint32_t& value);
    bool write(uint32_t addr, uint32_t value, sim::Width w);

    // ---- exception state ----
    void set_irq_level(int irq, bool level);
    void set_pending(int exc);
    // The pending exception with the highest priority (lowest group value,
    // then lowest number), or kNoException.
    int best_pending() const;
    // Group priority of an exception (NMI -2, HardFault -1).
    int group_priority(int exc) const;
    // Execution priority from the active exceptions and the masks.
    int execution_priority(uint32_t primask, uint32_t basepri, bool with_primask = true) const;
    // The exception that would preempt now, or kNoException.
    int preempting(uint32_t primask, uint32_t basepri, bool with_primask = true) const;
    void activate(int exc);
    // Marks exc inactive; a level-sensitive line still high pends again.
    void deactivate(int exc);
    bool active(int exc) const { return active_[exc]; }
    int active_count() const;
    bool any_pending() const { return pending_count_ > 0; }

    uint32_t vtor() const { return vtor_; }
    uint32_t cpacr() const { return cpacr_; }
    uint32_t fpccr() const { return fpccr_; }
    uint32_t fpdscr() const { return fpdscr_; }
    bool sleep_on_exit() const { return (scr_ & kScrSleeponexit) != 0; }
    bool basic_thread_only() const { return (ccr_ & kCcrNonbasethrdena) == 0; }

    // SysTick as an event source of the runner.
    sim::Time next_event() const override;
    void on_time(sim::Time now) override;
    // The core clock changed: SysTick keeps its count, at the new rate.
    void clock_changed();

private:
    static constexpr uint32_t kScrSleeponexit = 1u << 1;
    static constexpr uint32_t kCcrNonbasethrdena = 1u << 0;
    bool read_word(uint32_t addr, uint32_t& value);
    bool write_word(uint32_t addr, uint32_t value);
    bool byte_register(uint32_t addr) const;
    uint8_t& priority_byte(uint32_t addr);
    uint32_t icsr() const;
    uint32_t systick_value() const;
    void systick_restart(sim::Time from);
    sim::Time systick_tick_ns() const;
    void set_pending_flag(int exc, bool on);

    ScsHost& host_;
    bool enabled_[kExceptions] = {}, pending_[kExceptions] = {}, active_[kExceptions] = {}, level_[kExceptions] = {};
    uint8_t priority_[kExceptions] = {};  // IRQs and system handlers 4..15; bits 7:4 only
    int pending_count_ = 0;
    uint32_t vtor_ = 0, prigroup_ = 0, scr_ = 0, ccr_ = 0, shcsr_ = 0, cpacr_ = 0;
    uint32_t cfsr_ = 0, hfsr_ = 0, fpccr_ = 0, fpcar_ = 0, fpdscr_ = 0, demcr_ = 0;
    uint32_t dwt_ctrl_ = 0;
    uint64_t cyccnt_base_ = 0;  // cycles() when CYCCNT read 0
    uint32_t cyccnt_at_stop_ = 0;
    uint32_t st_ctrl_ = 0, st_load_ = 0;
    sim::Time st_start_ = 0;  // time the counter was last loaded from LOAD
    uint32_t st_start_value_ = 0;
    sim::Time st_next_ = sim::kNever;
};

}  // namespace emu
