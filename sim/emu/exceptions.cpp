// Exception entry and return (ARMv7-M PushStack, ExceptionTaken and
// ExceptionReturn), done by the emulator runner because Unicorn does not.
// Frames are stacked eagerly, never lazily.
#include <cstring>

#include "emu_board.h"

namespace emu {
namespace {
constexpr uint32_t kBasicFrame = 0x20, kFpFrame = 0x68;
// Words per frame, matching the byte sizes above: 0x20 / 4 = 8 and 0x68 / 4 = 26. The 26 are the 8
// basic words, S0 to S15, FPSCR and one reserved word.
constexpr uint32_t kBasicWords = 8, kFpWords = 26;
constexpr uint32_t kXpsrAlignBit = 1u << 9, kXpsrThumb = 1u << 24;
constexpr uint32_t kXpsrKeepOnEntry = 0xF80F0000u;  // flags, GE; IT and IPSR cleared
constexpr uint32_t kExcReturnBase = 0xFFFFFFE1u, kExcReturnNoFp = 1u << 4;
constexpr uint32_t kExcReturnThread = 1u << 3, kExcReturnPsp = 1u << 2;
constexpr uint32_t kExcReturnFixedMask = 0xFFFFFFE0u, kExcReturnModeMask = 0xFu;
constexpr uint32_t kIpsrMask = 0x1FFu;
constexpr uint32_t kStackAlign = 8;
constexpr int kFpRegs = 16;
constexpr uint32_t kVectorSize = 4;
constexpr uint32_t kCpacrCp10Cp11 = 0x00F00000;  // full access to both

// In stacking order, words 0 to 5 of the frame; the return address and xPSR follow as words 6 and
// 7.
constexpr int kCoreRegs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
}  // namespace

// False means either that nothing can be taken now or that the entry failed; in the second case
// fail() has already been called.
bool EmuBoard::try_take_pending(uint32_t return_address) {
    const SpecialRegs s = cpu_.special();
    const int exc = nvic_->next_exception({s.primask, s.basepri});
    if (exc == kNoException) return false;
    return exception_entry(exc, return_address);
}

bool EmuBoard::wake_pending() {
    const SpecialRegs s = cpu_.special();
    return nvic_->wakes({s.primask, s.basepri});
}

// Stacks the interrupted context, fetches the vector, then switches the core to handler mode. Each
// check that can fail comes before the exception is acknowledged and before a core register
// changes, so a failed entry leaves the core in the interrupted context.
bool EmuBoard::exception_entry(int exc, uint32_t return_address) {
    const SpecialRegs s = cpu_.special();
    const bool thread = s.ipsr() == 0;
    // Handler mode stacks on MSP whatever SPSEL says, so PSP counts only when thread code was
    // interrupted.
    const bool on_psp = thread && (s.control & control::SPSEL);
    const bool fp = w_.fp_frame && (s.control & control::FPCA);
    // Unicorn runs FP instructions whatever CPACR says; the chip takes a
    // NOCP UsageFault at the first one. An active FP context met here came
    // from such an instruction.
    if ((s.control & control::FPCA) && (nvic_->cpacr & kCpacrCp10Cp11) != kCpacrCp10Cp11) {
        fail("floating-point instruction with CPACR CP10/CP11 off (NOCP UsageFault on the chip), before " +
             where(return_address));
        return false;
    }
    const uint32_t sp = on_psp ? s.psp : s.msp;
    const uint32_t size = fp ? kFpFrame : kBasicFrame;
    const bool realign = (sp & (kStackAlign / 2)) != 0;
    // Rounding down to 8 bytes may skip a word, which bit 9 of the stacked xPSR records for the
    // return. With SP 0x20001004 and a basic frame: 0x20000FE4 rounds down to 0x20000FE0, and the
    // bit is set.
    const uint32_t frame = (sp - size) & ~(kStackAlign - 1);
    // Zeroed first, so the reserved last word of an FP frame is stacked as 0.
    uint32_t w[kFpWords] = {};
    for (uint32_t i = 0; i < 6; ++i) w[i] = cpu_.rd(kCoreRegs[i]);
    w[6] = return_address & ~1u;
    w[7] = s.xpsr | (realign ? kXpsrAlignBit : 0);
    if (fp) {
        for (int i = 0; i < kFpRegs; ++i) w[kBasicWords + static_cast<uint32_t>(i)] = cpu_.rd(UC_ARM_REG_S0 + i);
        w[kBasicWords + kFpRegs] = cpu_.rd(UC_ARM_REG_FPSCR);
    }
    uint8_t* dst = host_ptr(frame, size);
    if (!dst) {
        fail(std::string("exception frame for exception ") + std::to_string(exc) + " at " + where(frame) +
             " falls outside RAM (stack overflow?), entered from " + where(return_address));
        return false;
    }
    std::memcpy(dst, w, size);  // straight into the buffer: guest-speed stores are slow in Unicorn 2.0.1

    uint32_t vector = 0;
    const uint8_t* table = host_ptr(nvic_->vtor + static_cast<uint32_t>(exc) * kVectorSize, kVectorSize);
    if (!table) {
        fail("vector table at " + where(nvic_->vtor) + " is outside memory");
        return false;
    }
    std::memcpy(&vector, table, sizeof vector);
    vector_from_flash_ = in_flash(nvic_->vtor);  // the handler's first fetch waits for it (hook_block)
    if ((vector & 1u) == 0) {
        fail("vector " + std::to_string(exc) + " is " + where(vector) + " without the Thumb bit (INVSTATE)");
        return false;
    }
    // The value tells exception_return() which frame and stack to use. Thread code on PSP without
    // FP state gives 0xFFFFFFE1 | 0x10 | 0x8 | 0x4 = 0xFFFFFFFD; a handler interrupted with FP
    // state gives 0xFFFFFFE1.
    const uint32_t exc_return =
        kExcReturnBase | (fp ? 0 : kExcReturnNoFp) | (thread ? kExcReturnThread : 0) | (on_psp ? kExcReturnPsp : 0);
    nvic_->acknowledge(exc);
    ++exceptions_;
    entered_exception_ = static_cast<uint32_t>(exc);
    entered_from_ = return_address & ~1u;
    const uint32_t xpsr = (s.xpsr & kXpsrKeepOnEntry) | kXpsrThumb | static_cast<uint32_t>(exc);
    // The handler runs on MSP and starts without an FP context, so an exception nested in it
    // stacks a basic frame unless the handler has used FP by then.
    const uint32_t ctl = s.control & ~(control::SPSEL | control::FPCA);
    // Only the stack pointer that received the frame moves; the other keeps its value.
    cpu_.set_mode(xpsr, ctl, on_psp ? s.msp : frame, on_psp ? frame : s.psp);
    // The interrupted code's LR is already in the frame, as word 5, so it can be overwritten here.
    cpu_.wr(UC_ARM_REG_LR, exc_return);
    // Writing PC in a hook abandons the block before its first instruction.
    cpu_.set_pc(vector);
    pc_written_ = true;
    return true;
}

// Checks the EXC_RETURN value, ends the active exception, then either chains to the next pending
// one or unstacks the frame that entry built.
void EmuBoard::exception_return(uint32_t exc_return) {
    SpecialRegs s = cpu_.special();
    const int exc = static_cast<int>(s.ipsr());
    const uint32_t mode = exc_return & kExcReturnModeMask;
    // The three legal targets: 0x1 is handler mode on MSP, 0x9 thread mode on MSP, 0xD thread mode
    // on PSP.
    const bool valid_mode = mode == 0x1 || mode == 0x9 || mode == 0xD;
    if ((exc_return & kExcReturnFixedMask) != kExcReturnFixedMask || !valid_mode || exc == 0 ||
        !nvic_->is_active(exc)) {
        fail("invalid exception return " + where(exc_return) + " from exception " + std::to_string(exc) +
             " (INVPC), in the block at " + where(block_addr_));
        return;
    }
    const bool to_thread = exc_return & kExcReturnThread;
    // The returning exception is still counted as active here, hence more than 1 rather than more
    // than 0.
    if (to_thread && nvic_->basic_thread_only() && nvic_->active_count() > 1) {
        fail("return to thread mode with other exceptions active (INVPC), from exception " + std::to_string(exc));
        return;
    }
    // Must come before the search below, which has to see this exception as no longer active.
    nvic_->complete(exc);

    // Tail-chaining: a pending exception that would preempt the context we
    // return to is taken at once, on the frame already stacked.
    const int next = nvic_->next_exception({s.primask, s.basepri});
    if (next != kNoException) {
        uint32_t vector = 0;
        if (const uint8_t* table = host_ptr(nvic_->vtor + static_cast<uint32_t>(next) * kVectorSize, kVectorSize))
            std::memcpy(&vector, table, sizeof vector);
        vector_from_flash_ = in_flash(nvic_->vtor);
        nvic_->acknowledge(next);
        ++exceptions_;
        // Only the exception number changes: no registers are unstacked and both stack pointers
        // stay. LR gets the same EXC_RETURN, so the chained handler's own return finds the
        // original frame.
        cpu_.set_mode((s.xpsr & ~kIpsrMask) | static_cast<uint32_t>(next), s.control, s.msp, s.psp);
        cpu_.wr(UC_ARM_REG_LR, exc_return);
        cpu_.set_pc(vector);
        pc_written_ = true;
        return;
    }

    const bool on_psp = exc_return & kExcReturnPsp;
    const bool fp = (exc_return & kExcReturnNoFp) == 0;
    const uint32_t frame = on_psp ? s.psp : s.msp;
    const uint32_t size = fp ? kFpFrame : kBasicFrame;
    const uint8_t* src = host_ptr(frame, size);
    if (!src) {
        fail("exception frame at " + where(frame) + " to unstack is outside RAM");
        return;
    }
    uint32_t w[kFpWords] = {};
    std::memcpy(w, src, size);
    const uint32_t frame_ipsr = w[7] & kIpsrMask;
    // A stacked IPSR of 0 means that thread code was interrupted. The frame must agree with the
    // mode EXC_RETURN asks for, and this is tested before any register is restored.
    if (to_thread != (frame_ipsr == 0)) {
        fail("exception return " + where(exc_return) + " does not match the stacked IPSR " +
             std::to_string(frame_ipsr) + " (INVPC)");
        return;
    }
    for (uint32_t i = 0; i < 6; ++i) cpu_.wr(kCoreRegs[i], w[i]);
    if (fp) {
        for (int i = 0; i < kFpRegs; ++i) cpu_.wr(UC_ARM_REG_S0 + i, w[kBasicWords + static_cast<uint32_t>(i)]);
        cpu_.wr(UC_ARM_REG_FPSCR, w[kBasicWords + kFpRegs]);
    }
    // Undoes the entry's alignment. For the frame at 0x20000FE0 with bit 9 set: 0x20000FE0 + 0x20
    // + 4 = 0x20001004, the SP before the exception.
    const uint32_t new_sp = frame + size + ((w[7] & kXpsrAlignBit) ? kStackAlign / 2 : 0);
    // Both bits are rebuilt from EXC_RETURN, not taken from the handler: SPSEL for a return to
    // thread code on PSP, FPCA when an FP frame was unstacked.
    uint32_t ctl = s.control & ~(control::SPSEL | control::FPCA);
    if (to_thread && on_psp) ctl |= control::SPSEL;
    if (fp) ctl |= control::FPCA;
    cpu_.set_mode(w[7], ctl, on_psp ? s.msp : new_sp, on_psp ? new_sp : s.psp);
    cpu_.set_pc(w[6]);
    pc_written_ = true;
}

}  // namespace emu
