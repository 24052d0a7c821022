// The loader's chip image itself (build/target/bootloader.elf) on the
// emulator runner: the reset entry that the host runner replaces (stacks,
// vector table, FPU, CONTROL, the stack fill, the data sections,
// constructors), the bring-up it ends with, the start of an application,
// and what the emulator reports when the image does something the chip
// would not survive.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board/board_config.h"
#include "emu_chip.h"
#include "tools/imagelib/imagelib.h"

namespace {

using emu::BootEnd;
using emu::EmuChip;

constexpr uint32_t kMainStackBase = 0x20000100, kMainStackEnd = 0x20000700;
constexpr uint32_t kProcessStackBase = 0x20000700, kProcessStackEnd = 0x20002300;
constexpr uint32_t kHandoffBase = 0x20000000, kHandoffSize = 0x100;
constexpr uint32_t kFlashBase = 0x08000000, kAppBase = 0x08009000;
constexpr uint32_t kStackFill = 0x55555555;
constexpr uint32_t kCpacrFull = 0x00F00000, kFpccrAspenLspen = 0xC0000000;
constexpr uint32_t kControlPspFpca = 6;
constexpr uint32_t kHclkAfterSetUp = 168000000;
constexpr uint32_t kStartAtOnce = 0xb0070002;
// Deep enough for any call chain of the start-up, far from the stack base.
constexpr uint32_t kUntouchedBytes = 0x100;

class ChipImage : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(chip.load(CHIP_IMAGE, &why)) << why << " (build the chip image first: make target)";
    }
    uint32_t sym(const char* name) {
        const uint32_t a = chip.symbol(name);
        EXPECT_NE(a, 0u) << name << " is not in the image";
        return a;
    }
    bool all_words(uint32_t from, uint32_t to, uint32_t value) {
        for (uint32_t a = from; a < to; a += 4)
            if (chip.board.peek32(a) != value) return false;
        return true;
    }
    // Runs the first boot after power-on up to the entry of `function`.
    void run_to(const char* function) {
        chip.board.set_breakpoint(sym(function));
        const BootEnd end = chip.boot(sim::ResetCause::Power, sim::ms(100));
        ASSERT_EQ(end.kind, BootEnd::PeerDone) << emu::end_name(end.kind) << ": " << end.reason;
    }
    EmuChip chip;
};

TEST_F(ChipImage, DataSectionsAreSetUpBeforeTheLateInit) {
    // Garbage where the statics live, as SRAM holds after power-up.
    std::memset(chip.board.sram() + (kProcessStackEnd - kHandoffBase), 0xA5, 0x4000);
    run_to("__late_init");
    const uint32_t data = sym("__data_base__"), data_end = sym("__data_end__"), load = sym("__textdata_base__");
    for (uint32_t off = 0; data + off < data_end; off += 4)
        EXPECT_EQ(chip.board.peek32(data + off), chip.board.peek32(load + off)) << "initialised data at +" << off;
    EXPECT_TRUE(all_words(sym("__bss_base__"), sym("__bss_end__"), 0)) << "zeroed data";
}

TEST_F(ChipImage, ResetEntryPreparesWhatMainFinds) {
    std::vector<uint8_t> handoff(kHandoffSize);
    for (uint32_t i = 0; i < kHandoffSize; ++i) handoff[i] = static_cast<uint8_t>(i * 7 + 1);
    std::memcpy(chip.board.sram(), handoff.data(), kHandoffSize);
    run_to("main");

    emu::SpecialRegs core = chip.board.cpu().special();
    EXPECT_EQ(core.ipsr(), 0u) << "main runs in thread mode";
    EXPECT_EQ(core.control, kControlPspFpca) << "thread mode on the process stack with FP context";
    EXPECT_EQ(core.primask, 0u);
    EXPECT_EQ(core.basepri, 0u);
    EXPECT_EQ(core.msp, kMainStackEnd) << "no handler holds the main stack";
    EXPECT_LT(core.psp, kProcessStackEnd);
    EXPECT_GT(core.psp, kProcessStackEnd - kUntouchedBytes);
    EXPECT_EQ(chip.board.scs().vtor(), kFlashBase);
    EXPECT_EQ(chip.board.scs().cpacr() & kCpacrFull, kCpacrFull);
    EXPECT_EQ(chip.board.scs().fpccr(), kFpccrAspenLspen);
    EXPECT_EQ(chip.board.scs().fpdscr(), 0u);
    // The fill reaches both stack bases; the deepest use stays far above.
    EXPECT_TRUE(all_words(kMainStackBase, kMainStackBase + kUntouchedBytes, kStackFill));
    EXPECT_TRUE(all_words(kProcessStackBase, kProcessStackBase + kUntouchedBytes, kStackFill));
    EXPECT_EQ(std::memcmp(chip.board.sram(), handoff.data(), kHandoffSize), 0) << "the hand-off area is left alone";
    // Constructors ran: every entry of the list was called before main.
    for (uint32_t a = sym("__init_array_base__"); a < chip.symbol("__init_array_end__"); a += 4) {
        chip.board.set_breakpoint(chip.board.peek32(a) & ~1u);
        ASSERT_EQ(chip.boot(sim::ResetCause::Power, sim::ms(100)).kind, BootEnd::PeerDone) << "constructor at " << a;
    }
    // The bring-up ends on the PLL with the LED lit.
    EXPECT_EQ(chip.board.hclk(), kHclkAfterSetUp);
    EXPECT_TRUE(chip.led_on());
    EXPECT_EQ(chip.clock_faults(), "");
}

TEST_F(ChipImage, StartsAValidApplicationAtOnce) {
    const imagelib::Fixture app = imagelib::fixture("valid-form-a", board_config::kBoardType);
    std::memcpy(chip.board.flash() + (kAppBase - kFlashBase), app.image.data(), app.image.size());
    chip.board.memory_changed(kAppBase, static_cast<uint32_t>(app.image.size()));
    chip.set_backup_register(0, kStartAtOnce);
    const BootEnd end = chip.boot(sim::ResetCause::Software, sim::ms(100));
    ASSERT_EQ(end.kind, BootEnd::AppStarted) << emu::end_name(end.kind) << ": " << end.reason;
    uint32_t sp = 0, entry = 0;
    std::memcpy(&sp, app.image.data(), 4);
    std::memcpy(&entry, app.image.data() + 4, 4);
    EXPECT_EQ(end.entry, entry & ~1u);
    EXPECT_EQ(end.sp, sp);
    EXPECT_EQ(end.vtor, kAppBase);
    EXPECT_EQ(chip.backup_register(0), 0u) << "the boot magic holds for one reset";
    EXPECT_TRUE(chip.iwdg.running()) << "the watchdog is armed for the application";
    EXPECT_EQ(chip.clock_faults(), "");
}

}  // namespace
