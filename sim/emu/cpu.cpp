#include "cpu.h"

namespace emu {
namespace {
constexpr uint32_t kNzcvMask = 0xF0000000u;
constexpr uint32_t kIpsrMask = 0x1FFu;
constexpr uint32_t kXpsrAlignBit = 1u << 9;
constexpr uint32_t kThumbBit = 1;
constexpr uint32_t kIpsrAnyHandler = 1;  // any non-zero IPSR makes the core privileged
}  // namespace

Cpu::~Cpu() {
    if (uc_) uc_close(uc_);
}

bool Cpu::open() {
    if (uc_) uc_close(uc_);
    uc_ = nullptr;
    // UC_MODE_MCLASS always yields a Cortex-M33 (v8-M); the plain Thumb mode
    // with the model set explicitly is a real Cortex-M4.
    const int mode = w_.cortex_m4_model ? UC_MODE_THUMB : UC_MODE_THUMB | UC_MODE_MCLASS;
    if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(mode), &uc_) != UC_ERR_OK) return false;
    if (w_.cortex_m4_model && uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4) != UC_ERR_OK) return false;
    return true;
}

uint32_t Cpu::rd(int reg) const {
    uint32_t v = 0;
    uc_reg_read(uc_, reg, &v);
    return v;
}

void Cpu::wr(int reg, uint32_t value) { uc_reg_write(uc_, reg, &value); }

SpecialRegs Cpu::special() {
    SpecialRegs s;
    s.xpsr = rd(UC_ARM_REG_XPSR);
    s.control = rd(UC_ARM_REG_CONTROL);
    // MRS rules apply to register reads too: unprivileged thread mode reads
    // MSP, PSP, PRIMASK and BASEPRI as 0. A brief handler-mode view lifts it.
    const bool unprivileged = (s.xpsr & kIpsrMask) == 0 && (s.control & control::nPRIV);
    const bool lift = unprivileged && w_.privileged_view;
    if (lift) wr(UC_ARM_REG_IPSR, kIpsrAnyHandler);
    s.msp = rd(UC_ARM_REG_MSP);
    s.psp = rd(UC_ARM_REG_PSP);
    s.primask = rd(UC_ARM_REG_PRIMASK);
    s.basepri = rd(UC_ARM_REG_BASEPRI);
    if (lift) {
        wr(UC_ARM_REG_IPSR, 0);
        rebuild_hflags();
    }
    return s;
}

void Cpu::set_mode(uint32_t xpsr, uint32_t ctl, uint32_t msp, uint32_t psp) {
    if (!w_.mode_switch_order) {
        wr(UC_ARM_REG_IPSR, xpsr & kIpsrMask);
        wr(UC_ARM_REG_CONTROL, ctl);
        wr(UC_ARM_REG_MSP, msp);
        wr(UC_ARM_REG_PSP, psp);
        wr(UC_ARM_REG_XPSR_NZCVQG, xpsr & ~kXpsrAlignBit);
        rebuild_hflags();
        return;
    }
    // CONTROL writes follow MSR rules: ignored when unprivileged, SPSEL
    // ignored in handler mode. So: privileged handler view for FPCA, then
    // privileged thread view for SPSEL (which swaps SP), then the target
    // IPSR, the stack pointers, and nPRIV last.
    wr(UC_ARM_REG_IPSR, kIpsrAnyHandler);
    wr(UC_ARM_REG_CONTROL, ctl & ~control::nPRIV);
    wr(UC_ARM_REG_IPSR, 0);
    wr(UC_ARM_REG_CONTROL, ctl & ~control::nPRIV);
    wr(UC_ARM_REG_IPSR, xpsr & kIpsrMask);
    wr(UC_ARM_REG_MSP, msp);
    wr(UC_ARM_REG_PSP, psp);
    wr(UC_ARM_REG_CONTROL, ctl);
    wr(UC_ARM_REG_XPSR_NZCVQG, xpsr & ~kXpsrAlignBit);
    rebuild_hflags();
}

void Cpu::set_pc(uint32_t addr) {
    // A PC write with bit 0 clear is an interworking branch to ARM state,
    // which an M-profile core cannot execute: the next fetch faults.
    wr(UC_ARM_REG_PC, w_.thumb_pc ? addr | kThumbBit : addr & ~kThumbBit);
}

void Cpu::rebuild_hflags() {
    // Neither an IPSR nor a CONTROL write refreshes the cached translation
    // flags, so a later BX LR would not be seen as an exception return. The
    // APSR_NZCV write path does refresh them.
    if (!w_.rebuild_hflags) return;
    wr(UC_ARM_REG_APSR_NZCV, rd(UC_ARM_REG_APSR) & kNzcvMask);
}

void Cpu::flush_code(uint32_t addr, uint32_t len) {
    // Host writes into mapped buffers leave stale translations behind.
    if (w_.flush_code && len != 0) uc_ctl_remove_cache(uc_, addr, uint64_t{addr} + len);
}

}  // namespace emu

// Unicorn 2.0.1 gives a code page that is also written to (SRAM code beside
// data and the stack) a bitmap of its code that uc_close never frees: one
// small block per such page and core, which LeakSanitizer would report.
extern "C" const char* __lsan_default_suppressions() { return "leak:tb_invalidate_phys_page_fast_arm\n"; }
