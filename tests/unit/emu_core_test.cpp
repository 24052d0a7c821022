// The emulator runner's core on small chip programs: exceptions and their
// frames, masks, sleep, SysTick, faults, and one negative control for each
// Unicorn work-around (the check it fixes fails without it).
#include <gtest/gtest.h>

#include <cstring>

#include "emu_board.h"

namespace {

using emu::BootEnd;
using emu::EmuBoard;
using emu::Workarounds;
using sim::Width;

// Test device: tells the program which check to run, takes its result,
// gives the time, raises a timer line, patches code, stalls the CPU, keeps
// the flash busy.
class TestDevice : public sim::Peripheral {
public:
    // The check number is fixed for the device's lifetime, so a program that resets itself is
    // given the same check on its second boot. Base address and offsets have to match the DEV
    // constants of the chip program.
    TestDevice(EmuBoard& board, uint32_t check)
        : sim::Peripheral(board, "testdev", 0x5FFF0000, 0x100), board_(board), check_(check) {}
    uint32_t result = 0;
    // Must be set before a program writes kPatch, as the write turns it into an offset into flash.
    uint32_t patch_addr = 0;

    uint32_t read(uint32_t offset, Width) override {
        if (offset == kTest) return check_;
        // Simulated time is in nanoseconds here, so 1999 reads as 1 microsecond.
        if (offset == kNowUs) return static_cast<uint32_t>(ctx().now() / 1000);
        return 0;
    }
    void write(uint32_t offset, uint32_t value, Width) override {
        switch (offset) {
            case kResult:
                result = value;
                // Any value written ends the boot, whether pass, fail or the mark of an unexpected
                // exception, so callers have to look at result too.
                board_.end_run(BootEnd::PeerDone, "result");
                break;
            case kTimer:
                timer_at_ = ctx().now() + sim::us(value);
                break;
            case kAck:
                ctx().set_irq(kTimerIrq, false);
                break;
            case kPatch: {
                const uint16_t movs_r0_2 = 0x2002;  // the function now returns 2
                std::memcpy(board_.flash() + (patch_addr - emu::mem::kFlashBase), &movs_r0_2, 2);
                // The copy above goes straight into the flash array, so the runner has to be told,
                // or it may go on running the old translation.
                ctx().memory_changed(patch_addr, 2);
                break;
            }
            case kStall:
                ctx().stall(sim::us(value));
                break;
            case kFlashOp:
                ctx().flash_operation(sim::us(value));
                break;
            default:
                break;
        }
    }
    // Disarms the timer but leaves result as it is.
    void reset(sim::ResetKind) override { timer_at_ = sim::kNever; }
    sim::Time next_event() const override { return timer_at_; }
    // Fires once per write of kTimer: next_event then reports kNever again, while the line stays
    // high until the program writes kAck.
    void on_time(sim::Time) override {
        timer_at_ = sim::kNever;
        ctx().set_irq(kTimerIrq, true);
    }

private:
    static constexpr uint32_t kTest = 0x00, kResult = 0x04, kNowUs = 0x08, kTimer = 0x0C, kAck = 0x10;
    static constexpr uint32_t kPatch = 0x14, kStall = 0x18, kFlashOp = 0x1C;
    static constexpr int kTimerIrq = 28;
    EmuBoard& board_;
    uint32_t check_;
    sim::Time timer_at_ = sim::kNever;
};

// The values run from 1 to 16 and select the cases of run in the chip program, so a new check
// needs the same number in both places.
enum Check : uint32_t {
    Svc = 1,
    FpFrame,
    Unprivileged,
    NestingTailChain,
    Masks,
    Wfi,
    Wfe,
    Systick,
    CpuModel,
    CodePatch,
    Stall,
    Reset,
    Udf,
    Unmodelled,
    FpWithoutCpacr,
    FlashRule
};

// The image is read once and shared by the tests. A failed load is reported on every call, not
// only the first.
const emu::ElfImage& program() {
    static emu::ElfImage image;
    static bool loaded = image.load(EMU_CORE_FW);
    EXPECT_TRUE(loaded) << image.error();
    return image;
}

struct CheckRun {
    BootEnd end;
    uint32_t result;
};

// Each check gets its own board and device, so nothing carries over between checks. A requested
// reset is followed by one more boot on that same board, which keeps the SRAM mark check_reset
// looks for.
CheckRun run_check(uint32_t check, Workarounds w = {}) {
    EmuBoard board(w);
    TestDevice dev(board, check);
    dev.patch_addr = program().symbol("patchable");
    board.attach(&dev);
    std::string why;
    EXPECT_TRUE(board.load(program(), &why)) << why;
    BootEnd end = board.boot(sim::ResetCause::Power, sim::ms(100));
    if (end.kind == BootEnd::ResetRequested) end = board.boot(sim::ResetCause::Software, sim::ms(100));
    return {end, dev.result};
}

// The program writes 1 for pass and 2 for fail; result stays 0 if it never reports.
constexpr uint32_t kPass = 1;

TEST(EmuCore, ChecksPassWithEveryWorkaround) {
    // Udf, Unmodelled and FpWithoutCpacr are left out because they are meant to halt, and
    // FlashRule has a test of its own.
    for (uint32_t check :
         {Svc, FpFrame, Unprivileged, NestingTailChain, Masks, Wfi, Wfe, Systick, CpuModel, CodePatch, Stall, Reset}) {
        const CheckRun r = run_check(check);
        EXPECT_EQ(r.result, kPass) << "check " << check << ": " << emu::end_name(r.end.kind) << " " << r.end.reason;
    }
}

TEST(EmuCore, EachWorkaroundIsNeeded) {
    struct Case {
        const char* name;
        // A pointer to member, so that one loop can switch off a different flag for each row.
        bool Workarounds::*off;
        uint32_t check;
    };
    const Case cases[] = {
        {"Cortex-M4 model", &Workarounds::cortex_m4_model, CpuModel},
        {"hflags rebuild", &Workarounds::rebuild_hflags, Svc},
        {"privileged register view", &Workarounds::privileged_view, Unprivileged},
        {"mode switch order", &Workarounds::mode_switch_order, Unprivileged},
        {"FP frame", &Workarounds::fp_frame, FpFrame},
        {"pending looked at every block", &Workarounds::pending_every_block, Masks},
        {"WFI sleep", &Workarounds::wfi_sleep, Wfi},
        {"WFE resume", &Workarounds::wfe_resume, Wfe},
        {"code flush", &Workarounds::flush_code, CodePatch},
        {"Thumb bit on PC writes", &Workarounds::thumb_pc, Svc},
    };
    for (const Case& c : cases) {
        Workarounds w;
        w.*c.off = false;
        // A halt or a time limit counts as well as a reported failure, since both leave result
        // different from kPass.
        EXPECT_NE(run_check(c.check, w).result, kPass) << c.name << " switched off, yet check " << c.check << " passed";
    }
}

// A flash operation lets code in SRAM run on; the first fetch from flash
// after it, and a data read of flash, wait until the operation ends. A
// runner that stalls the whole CPU fails the SRAM count, one that ignores
// the flash fails the waits.
TEST(EmuCore, CodeInSramRunsWhileTheFlashIsBusyAndFlashAccessesWait) {
    EmuBoard board;
    TestDevice dev(board, FlashRule);
    board.attach(&dev);
    std::string why;
    ASSERT_TRUE(board.load(program(), &why)) << why;
    const BootEnd end = board.boot(sim::ResetCause::Power, sim::ms(100));
    EXPECT_EQ(dev.result, kPass) << emu::end_name(end.kind) << " " << end.reason;
    // The return to flash after the data read adds no fourth stall, as the read has already waited
    // for that operation to end.
    EXPECT_EQ(board.fetch_stalls.count, 3u) << "after the start from flash, the return to flash, the read";
}

TEST(EmuCore, FaultsEndTheBootNamingTheCode) {
    const CheckRun udf = run_check(Udf);
    EXPECT_EQ(udf.end.kind, BootEnd::Halted);
    EXPECT_NE(udf.end.reason.find("fault_here"), std::string::npos) << udf.end.reason;

    const CheckRun nocp = run_check(FpWithoutCpacr);
    EXPECT_EQ(nocp.end.kind, BootEnd::Halted);
    // NOCP is the usage fault for a coprocessor without access, so this tells the intended fault
    // from any other halt.
    EXPECT_NE(nocp.end.reason.find("NOCP"), std::string::npos) << nocp.end.reason;

    const CheckRun unmodelled = run_check(Unmodelled);
    EXPECT_EQ(unmodelled.end.kind, BootEnd::Halted);
    EXPECT_NE(unmodelled.end.reason.find("0x40000400"), std::string::npos) << unmodelled.end.reason;
    EXPECT_NE(unmodelled.end.reason.find("touch_unmodelled"), std::string::npos) << unmodelled.end.reason;
}

}  // namespace
