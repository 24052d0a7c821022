// The Cortex-M4F core on Unicorn 2.0.1, and every work-around its M-profile
// support needs: the real M4 model, the handler-mode flag cache rebuild
// after mode changes, the privileged view of the banked registers, and the
// ordered mode switch. Nothing outside this module and emu_board.cpp calls
// Unicorn.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>

namespace emu {

// Each work-around can be switched off, so that a test shows what it fixes.
struct Workarounds {
    bool cortex_m4_model = true;      // else UC_MODE_MCLASS, which is a Cortex-M33
    bool rebuild_hflags = true;       // else a mode change leaves the cached handler-mode flag stale
    bool privileged_view = true;      // else banked registers read 0 from unprivileged thread mode
    bool mode_switch_order = true;    // else IPSR/CONTROL/SPs are written directly
    bool fp_frame = true;             // else exceptions stack the basic frame only
    bool pending_every_block = true;  // else pending exceptions are looked at only when one is raised
    bool wfi_sleep = true;            // else WFI falls through at once
    bool wfe_resume = true;           // else WFE and YIELD stop the run as invalid instructions
    bool flush_code = true;           // else code changed behind the CPU keeps its old translation
    bool thumb_pc = true;             // else PC is written as the address alone, which leaves Thumb state
};

// Core registers beside R0-R15 that exception handling reads and writes.
struct SpecialRegs {
    uint32_t xpsr = 0, control = 0, msp = 0, psp = 0, primask = 0, basepri = 0;
    uint32_t ipsr() const { return xpsr & 0x1FFu; }
};

namespace control {
constexpr uint32_t nPRIV = 1u << 0, SPSEL = 1u << 1, FPCA = 1u << 2;
}

class Cpu {
public:
    explicit Cpu(const Workarounds& w) : w_(w) {}
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // A fresh core (all registers at their reset values). Returns false if
    // Unicorn refuses.
    bool open();
    uc_engine* uc() const { return uc_; }

    uint32_t rd(int reg) const;
    void wr(int reg, uint32_t value);
    // The special registers, read as privileged code would see them.
    SpecialRegs special();
    // Sets mode, stacks and masks in the order Unicorn's MSR rules allow.
    void set_mode(uint32_t xpsr, uint32_t control, uint32_t msp, uint32_t psp);
    // Moves execution to a code address (exception entry and return).
    void set_pc(uint32_t addr);
    // Refreshes Unicorn's cached flags (handler mode) after a mode change.
    void rebuild_hflags();
    // Drops decoded code for [addr, addr+len).
    void flush_code(uint32_t addr, uint32_t len);

private:
    const Workarounds& w_;
    uc_engine* uc_ = nullptr;
};

}  // namespace emu
