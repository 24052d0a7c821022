// The loader's chip image itself (build/target/bootloader.elf) on the
// emulator runner: the reset entry that the host runner replaces (stacks,
// vector table and its SRAM copy, FPU, CONTROL, the stack fill, the data
// sections, constructors), the bring-up it ends with, the start of an
// application, and what the emulator reports when the image does something
// the chip would not survive.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board/board_config.h"
#include "dbgmcu.h"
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
constexpr uint32_t kVectorBytes = 120 * 4;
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
            if (chip.runner.peek32(a) != value) return false;
        return true;
    }
    // Runs the first boot after power-on up to the entry of `function`.
    void run_to(const char* function) {
        chip.runner.set_breakpoint(sym(function));
        const BootEnd end = chip.boot(sim::ResetCause::Power, sim::ms(100));
        ASSERT_EQ(end.kind, BootEnd::PeerDone) << emu::end_name(end.kind) << ": " << end.reason;
    }
    EmuChip chip;
};

// A chip fresh from its box has been powered on: whatever its first boot
// is (a software reset after a boot magic is set, say), the identity words
// are in system memory.
TEST_F(ChipImage, AFreshChipHasItsIdentityBeforeTheFirstBoot) {
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(chip.runner.peek32(sim::dbgmcu::kUidAddress + 4 * i), sim::dbgmcu::kDefaultUid[i]);
}

TEST_F(ChipImage, DataSectionsAreSetUpBeforeTheLateInit) {
    // Garbage where the statics live, as SRAM holds after power-up.
    std::memset(chip.runner.sram() + (kProcessStackEnd - kHandoffBase), 0xA5, 0x4000);
    run_to("__late_init");
    const uint32_t data = sym("__data_base__"), data_end = sym("__data_end__"), load = sym("__textdata_base__");
    for (uint32_t off = 0; data + off < data_end; off += 4)
        EXPECT_EQ(chip.runner.peek32(data + off), chip.runner.peek32(load + off)) << "initialised data at +" << off;
    EXPECT_TRUE(all_words(sym("__bss_base__"), sym("__bss_end__"), 0)) << "zeroed data";
}

TEST_F(ChipImage, ResetEntryPreparesWhatMainFinds) {
    std::vector<uint8_t> handoff(kHandoffSize);
    for (uint32_t i = 0; i < kHandoffSize; ++i) handoff[i] = static_cast<uint8_t>(i * 7 + 1);
    std::memcpy(chip.runner.sram(), handoff.data(), kHandoffSize);
    run_to("main");

    emu::SpecialRegs core = chip.runner.cpu().special();
    EXPECT_EQ(core.ipsr(), 0u) << "main runs in thread mode";
    EXPECT_EQ(core.control, kControlPspFpca) << "thread mode on the process stack with FP context";
    EXPECT_EQ(core.primask, 0u);
    EXPECT_EQ(core.basepri, 0u);
    EXPECT_EQ(core.msp, kMainStackEnd) << "no handler holds the main stack";
    EXPECT_LT(core.psp, kProcessStackEnd);
    EXPECT_GT(core.psp, kProcessStackEnd - kUntouchedBytes);
    // Interrupts take their vectors from the table's copy in SRAM.
    const uint32_t ram_vectors = sym("__ram_vectors__");
    EXPECT_EQ(chip.board().nvic.vtor, ram_vectors);
    for (uint32_t off = 0; off < kVectorBytes; off += 4)
        EXPECT_EQ(chip.runner.peek32(ram_vectors + off), chip.runner.peek32(kFlashBase + off)) << "vector at +" << off;
    EXPECT_EQ(chip.board().nvic.cpacr & kCpacrFull, kCpacrFull);
    EXPECT_EQ(chip.board().nvic.fpccr, kFpccrAspenLspen);
    EXPECT_EQ(chip.board().nvic.fpdscr, 0u);
    // The fill reaches both stack bases; the deepest use stays far above.
    EXPECT_TRUE(all_words(kMainStackBase, kMainStackBase + kUntouchedBytes, kStackFill));
    EXPECT_TRUE(all_words(kProcessStackBase, kProcessStackBase + kUntouchedBytes, kStackFill));
    EXPECT_EQ(std::memcmp(chip.runner.sram(), handoff.data(), kHandoffSize), 0) << "the hand-off area is left alone";
    // Constructors ran: every entry of the list was called before main.
    for (uint32_t a = sym("__init_array_base__"); a < chip.symbol("__init_array_end__"); a += 4) {
        chip.runner.set_breakpoint(chip.runner.peek32(a) & ~1u);
        ASSERT_EQ(chip.boot(sim::ResetCause::Power, sim::ms(100)).kind, BootEnd::PeerDone) << "constructor at " << a;
    }
    // The bring-up ends on the PLL with the LED lit.
    EXPECT_EQ(chip.runner.hclk(), kHclkAfterSetUp);
    EXPECT_TRUE(chip.board().led_on());
    EXPECT_EQ(chip.clock_faults(), "");
}

TEST_F(ChipImage, StartsAValidApplicationAtOnce) {
    const imagelib::Fixture app = imagelib::fixture("valid-form-a", board_config::kBoardType);
    std::memcpy(chip.runner.flash() + (kAppBase - kFlashBase), app.image.data(), app.image.size());
    chip.runner.memory_changed(kAppBase, static_cast<uint32_t>(app.image.size()));
    chip.board().tamp.set_backup(0, kStartAtOnce);
    const BootEnd end = chip.boot(sim::ResetCause::Software, sim::ms(100));
    ASSERT_EQ(end.kind, BootEnd::AppStarted) << emu::end_name(end.kind) << ": " << end.reason;
    uint32_t sp = 0, entry = 0;
    std::memcpy(&sp, app.image.data(), 4);
    std::memcpy(&entry, app.image.data() + 4, 4);
    EXPECT_EQ(end.entry, entry);
    EXPECT_EQ(end.sp, sp);
    EXPECT_EQ(end.vtor, kAppBase);
    EXPECT_EQ(chip.board().tamp.backup(0), 0u) << "the boot magic holds for one reset";
    EXPECT_TRUE(chip.board().iwdg.running()) << "the watchdog is armed for the application";
    EXPECT_EQ(chip.clock_faults(), "");
}

// Thumb-2 modified immediate (ThumbExpandImm) of a data-processing
// instruction's i:imm3:imm8 fields.
uint32_t thumb_expand_imm(uint32_t imm12) {
    const uint32_t imm8 = imm12 & 0xFF;
    if ((imm12 >> 10) == 0) {
        switch ((imm12 >> 8) & 3) {
            case 0:
                return imm8;
            case 1:
                return imm8 * 0x00010001u;
            case 2:
                return imm8 * 0x01000100u;
            default:
                return imm8 * 0x01010101u;
        }
    }
    const uint32_t value = 0x80u | (imm12 & 0x7F), rotation = imm12 >> 7;
    return (value >> rotation) | (value << (32 - rotation));
}

// Replaces, inside `function`, every ORR.W Rd, Rn, #bits with a NOP.W;
// returns how many there were.
int remove_orr(EmuChip& chip, const char* function, uint32_t bits) {
    constexpr uint16_t kOrrImmMask = 0xFBE0, kOrrImm = 0xF040, kNopW1 = 0xF3AF, kNopW2 = 0x8000;
    const emu::Symbol* f = chip.image().find(function);
    if (!f) return 0;
    int removed = 0;
    uint8_t* code = chip.runner.flash() + (f->addr - kFlashBase);
    for (uint32_t off = 0; off + 4 <= f->size; off += 2) {
        uint16_t h1 = 0, h2 = 0;
        std::memcpy(&h1, code + off, 2);
        std::memcpy(&h2, code + off + 2, 2);
        if ((h1 & kOrrImmMask) != kOrrImm) continue;
        const uint32_t imm12 = ((h1 >> 10) & 1u) << 11 | ((h2 >> 12) & 7u) << 8 | (h2 & 0xFFu);
        if (thumb_expand_imm(imm12) != bits) continue;
        std::memcpy(code + off, &kNopW1, 2);
        std::memcpy(code + off + 2, &kNopW2, 2);
        chip.runner.memory_changed(f->addr + off, 4);
        ++removed;
    }
    return removed;
}

// A loader that stays resident starts its serial port only after the clock
// enable; a build without the enable is caught by the clock rule.
TEST_F(ChipImage, APeripheralUsedBeforeItsClockBreaksTheRule) {
    constexpr uint32_t kApb2enrUsart1en = 1u << 14;
    const BootEnd good = chip.boot(sim::ResetCause::Power, sim::ms(50));
    ASSERT_EQ(good.kind, BootEnd::TimeLimit) << emu::end_name(good.kind) << ": " << good.reason;
    EXPECT_EQ(chip.clock_faults(), "");

    // The run and the sleep-mode enable alike.
    ASSERT_GT(remove_orr(chip, "sdStart", kApb2enrUsart1en), 0) << "no USART1EN set in sdStart";
    chip.boot(sim::ResetCause::Power, chip.runner.now() + sim::ms(50));
    EXPECT_NE(chip.clock_faults().find("USART1 written while RCC_APB2ENR.USART1EN is off"), std::string::npos)
        << chip.clock_faults();
}

std::string hex_addr(uint32_t addr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", addr);
    return text;
}

// Thumb halfwords over the start of `function` in flash, as a stray build
// would have them there; `literal` (if set) at the first word-aligned
// address from the third halfword on, where an LDR (literal) with imm8 = 1
// as the first instruction finds it.
void patch_entry(EmuChip& chip, const char* function, std::vector<uint16_t> code, uint32_t literal = 0) {
    const emu::Symbol* f = chip.image().find(function);
    ASSERT_NE(f, nullptr) << function << " is not in the image";
    uint8_t* at = chip.runner.flash() + (f->addr - kFlashBase);
    std::memcpy(at, code.data(), code.size() * 2);
    const uint32_t literal_at = ((f->addr + 4) & ~3u) + 4;
    if (literal != 0) std::memcpy(chip.runner.flash() + (literal_at - kFlashBase), &literal, 4);
    chip.runner.memory_changed(f->addr, literal_at + 4 - f->addr);
}

// Faults the chip takes into its hard-fault handler, where the processor
// would loop with nothing to see from outside: the emulator ends the boot
// at the faulting instruction instead, naming what it touched and where.
TEST_F(ChipImage, AFaultEndsTheBootWithItsAddressAndFunction) {
    constexpr uint16_t kUdf = 0xDE00, kLdrR0Literal = 0x4801, kLdrR0R0 = 0x6800, kStrR0R0 = 0x6000, kSelf = 0xE7FE;
    constexpr uint32_t kReserved = 0x60000000;  // no memory or peripheral on the G431
    const char* const kFunction = "_Z17check_fast_rebootv";
    const struct {
        const char* name;
        std::vector<uint16_t> code;
        uint32_t literal;
        const char* reported;  // besides the function
    } rows[] = {
        {"undefined instruction (hard fault)", {kUdf}, 0, nullptr},
        {"read of reserved space (bus fault)",
         {kLdrR0Literal, kLdrR0R0, kSelf, kSelf},
         kReserved,
         "read of 0x60000000"},
        {"write to reserved space (bus fault)",
         {kLdrR0Literal, kStrR0R0, kSelf, kSelf},
         kReserved,
         "write of 0x60000000"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EmuChip fresh;
        std::string why;
        ASSERT_TRUE(fresh.load(CHIP_IMAGE, &why)) << why;
        patch_entry(fresh, kFunction, r.code, r.literal);
        const BootEnd end = fresh.boot(sim::ResetCause::Power, sim::ms(50));
        EXPECT_EQ(end.kind, BootEnd::Halted) << emu::end_name(end.kind);
        EXPECT_NE(end.reason.find(hex_addr(fresh.symbol(kFunction)) + " (check_fast_reboot()+0x"), std::string::npos)
            << end.reason;
        if (r.reported) {
            EXPECT_NE(end.reason.find(r.reported), std::string::npos) << end.reason;
        }
    }
}

// The image's own handlers that loop for a debugger, reached here by an
// NMI and by an interrupt line without a handler while the loader waits
// in its resident loop: the boot ends naming the handler, the exception
// and the code it interrupted.
TEST_F(ChipImage, EnteringAHandlerThatLoopsEndsTheBootNamingIt) {
    constexpr uint32_t kNvicIser0 = 0xE000E100;
    constexpr int kNmi = 2, kIrq0 = 16;  // exception numbers; IRQ 0 (WWDG) has no handler here
    const char* const kWaiting = "_Z12hrt_micros64v";
    const struct {
        const char* name;
        int exception;
        const char* handler;
    } rows[] = {
        {"NMI", kNmi, "NMI_Handler"},
        {"interrupt without a handler", kIrq0, "_unhandled_exception"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EmuChip fresh;
        std::string why;
        ASSERT_TRUE(fresh.load(CHIP_IMAGE, &why)) << why;
        ASSERT_EQ(fresh.boot(sim::ResetCause::Power, sim::ms(20)).kind, BootEnd::TimeLimit);  // resident
        fresh.runner.set_breakpoint(fresh.symbol(kWaiting));
        ASSERT_EQ(fresh.runner.resume(sim::ms(40)).kind, BootEnd::PeerDone);
        fresh.runner.set_breakpoint(0);
        if (r.exception >= kIrq0) fresh.runner.scs().write(kNvicIser0, 1u << (r.exception - kIrq0), sim::Width::Word);
        fresh.board().nvic.set_pending(r.exception);
        const BootEnd end = fresh.runner.resume(sim::ms(60));
        EXPECT_EQ(end.kind, BootEnd::Halted) << emu::end_name(end.kind);
        const std::string stopped =
            std::string("stopped in ") + r.handler + " (exception " + std::to_string(r.exception) + ")";
        EXPECT_NE(end.reason.find(stopped), std::string::npos) << end.reason;
        const std::string from = "entered from " + hex_addr(fresh.symbol(kWaiting)) + " (hrt_micros64()+0x0)";
        EXPECT_NE(end.reason.find(from), std::string::npos) << end.reason;
    }
}

}  // namespace
