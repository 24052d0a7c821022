// Board bring-up on the modelled board: the pin table and its order, the
// clock tree, the interrupt lines, the backup-domain rule, the memory areas
// start-up must leave alone, and the stopping paths (panic, faults).
#include <cstdlib>
#include <cstring>

#include "arch.h"
#include "firmware/test_exports.h"
#include "board/board.h"
#include "board_fixture.h"
#include "exti.h"
#include "gpio.h"
#include "hal_chibios/system.h"
#include "os/ch.h"
#include "os/hal.h"
#include "pwr.h"
#include "rcc.h"
#include "scs.h"
#include "tamp.h"

namespace {

using sim::BootEnd;
using sim::PinLevel;

constexpr sim::Time kBootBudget = sim::ms(20);
constexpr uint32_t kFlashAcrAddress = 0x40022000;
constexpr uint32_t kFlashAcrOffset = 0x00;

bool boot_ended_in_main(const BootEnd& end) { return end.kind == BootEnd::Stuck || end.kind == BootEnd::TimeLimit; }

// Time of the first write of the clock set-up proper: any RCC write but the
// GPIO reset pulse and GPIO clock enables that come before the pin set-up.
sim::Time first_clock_write() {
    for (const sim::RccWrite& w : sim::rcc_write_log()) {
        if (w.offset != sim::rcc::AHB2RSTR && w.offset != sim::rcc::AHB2ENR && w.offset != sim::rcc::AHB2SMENR)
            return w.t;
    }
    return sim::kNever;
}

// Levels of port A's pins when the clock set-up begins: taken at its first
// step, the reset pulse of the AHB1 peripherals.
struct PinSnapshot {
    bool armed = false, taken = false;
    PinLevel level[16] = {};
    bool driven[16] = {};
};
PinSnapshot g_at_clock_start;

void watch_clock_start() {
    static bool subscribed = false;
    if (subscribed) return;
    subscribed = true;
    sim::rcc_on_peripheral_reset([](uint32_t offset, uint32_t) {
        PinSnapshot& s = g_at_clock_start;
        if (!s.armed || s.taken || offset != sim::rcc::AHB1RSTR) return;
        s.taken = true;
        for (int pin = 0; pin < 16; ++pin) {
            s.level[pin] = sim::gpio_pin_level(sim::gpio::A, pin);
            s.driven[pin] = sim::gpio_pin_driven(sim::gpio::A, pin);
        }
    });
}

class BringupTest : public BoardTest {
protected:
    BootEnd boot(sim::ResetCause cause = sim::ResetCause::Power) { return m().boot(cause, m().now() + kBootBudget); }
    // The reset entry up to main: what a boot runs before the loader's own
    // logic, so that main's later pin and interrupt work does not mix in.
    BootEnd bring_up() {
        return run(
            [] {
                arch::disable_irq();
                __early_init();
                __late_init();
            },
            kBootBudget);
    }
};

// ---------------------------------------------------------------- pins

TEST_F(BringupTest, BoardOutputsAreAtTheirLevelsBeforeTheClockSetUpStarts) {
    watch_clock_start();
    g_at_clock_start = PinSnapshot{};
    g_at_clock_start.armed = true;
    ASSERT_TRUE(boot_ended_in_main(boot()));
    ASSERT_TRUE(g_at_clock_start.taken);
    EXPECT_TRUE(g_at_clock_start.driven[1]);
    EXPECT_EQ(g_at_clock_start.level[1], PinLevel::High) << "PA1, the LED";
    for (int pin : {0, 2, 3, 4, 15}) {
        EXPECT_TRUE(g_at_clock_start.driven[pin]) << "PA" << pin;
        EXPECT_EQ(g_at_clock_start.level[pin], PinLevel::Low) << "PA" << pin;
    }
    bool led_lit = false;
    for (const sim::Event& e : m().timeline) led_lit |= e.name == "led" && e.get("on") == "true";
    EXPECT_TRUE(led_lit);
}

TEST_F(BringupTest, EveryPortIsSetUpClockedAndBeforeTheClockTree) {
    ASSERT_EQ(bring_up().kind, BootEnd::Returned);
    const sim::Time clocks = first_clock_write();
    ASSERT_NE(clocks, sim::kNever);
    for (int port = 0; port < sim::kGpioPorts; ++port) {
        ASSERT_FALSE(sim::gpio_write_log(port).empty()) << "port " << port;
        EXPECT_LT(sim::gpio_write_log(port).back().t, clocks) << "port " << port;
    }
    EXPECT_EQ(sim::gpio_unclocked_accesses(), 0u);
}

TEST_F(BringupTest, EachPortGetsItsTableWithModerWrittenLast) {
    ASSERT_EQ(bring_up().kind, BootEnd::Returned);
    for (int port = 0; port < kGpioPortCount; ++port) {
        SCOPED_TRACE(testing::Message() << "port " << char('A' + port));
        const auto& log = sim::gpio_write_log(port);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().offset, sim::gpio::MODER);
        int moder_writes = 0;
        for (const auto& w : log) moder_writes += w.offset == sim::gpio::MODER;
        EXPECT_EQ(moder_writes, 1);
        const GpioPortConfig& c = gpio_default_config[port];
        const struct {
            uint32_t offset, value;
        } regs[] = {{sim::gpio::MODER, c.moder}, {sim::gpio::OTYPER, c.otyper}, {sim::gpio::OSPEEDR, c.ospeedr},
                    {sim::gpio::PUPDR, c.pupdr}, {sim::gpio::ODR, c.odr},       {sim::gpio::AFRL, c.afrl},
                    {sim::gpio::AFRH, c.afrh}};
        for (const auto& r : regs) EXPECT_EQ(sim::gpio_peek(port, r.offset), r.value) << "offset " << r.offset;
    }
}

TEST_F(BringupTest, PinTableMatchesTheBoard) {
    // The table is the board's wiring; one row per port, as the schematic has it.
    const GpioPortConfig expected[kGpioPortCount] = {
        {0x6A800155, 0, 0x6AAAAAAA, 0x24000000, 0x7FE2, 0, 0x00099000},
        {0x0000A001, 0, 0xAAAAAAAA, 0x00005001, 0xFFFF, 0x77000000, 0},
        {0, 0, 0xAAAAAAAA, 0, 0xFFFF, 0, 0},
        {0, 0, 0xAAAAAAAA, 0, 0xFFFF, 0, 0},
        {0, 0, 0xAAAAAAAA, 0, 0xFFFF, 0, 0},
        {0, 0, 0xAAAAAAAA, 0, 0xFFFF, 0, 0},
        {0, 0, 0xAAAAAAAA, 0, 0xFFFF, 0, 0},
    };
    EXPECT_EQ(std::memcmp(expected, gpio_default_config, sizeof expected), 0);
}

// ---------------------------------------------------------------- clocks

TEST_F(BringupTest, ClocksRunAt168MHzFromThePllWithinTheChipsRules) {
    ASSERT_EQ(bring_up().kind, BootEnd::Returned);
    EXPECT_EQ(sim::rcc_sysclk_source(), sim::rcc::kSrcPll);
    EXPECT_EQ(sim::rcc_sysclk_hz(), 168000000u);
    EXPECT_EQ(sim::rcc_hclk_hz(), 168000000u);
    EXPECT_EQ(sim::rcc_pclk1_hz(), 168000000u);
    EXPECT_EQ(sim::rcc_pclk2_hz(), 168000000u);
    EXPECT_EQ(sim::rcc_peek(sim::rcc::PLLCFGR), 0x01612A13u);
    EXPECT_EQ(sim::rcc_peek(sim::rcc::CCIPR), 0x50000155u);
    EXPECT_EQ(sim::rcc_peek(sim::rcc::CCIPR2), 0u);
    EXPECT_TRUE(sim::rcc_peek(sim::rcc::CRRCR) & sim::bit(1)) << "HSI48 ready";
    uint32_t acr = 0;
    ASSERT_EQ(run([&] { acr = arch::reg_read(kFlashAcrAddress + kFlashAcrOffset); }).kind, BootEnd::Returned);
    EXPECT_EQ(acr, 0x00040704u);
    EXPECT_EQ(sim::pwr_voltage_range(), 1u);
    EXPECT_TRUE(sim::pwr_range1_boost());
    EXPECT_TRUE(sim::pwr_backup_writable());
    EXPECT_EQ(sim::pwr_peek(0x08), 0x8000u) << "PWR_CR3";
    EXPECT_TRUE(sim::rcc_enabled(sim::rcc::APB2ENR, 0)) << "SYSCFG";
    EXPECT_TRUE(sim::rcc_enabled(sim::rcc::APB1ENR1, 28)) << "PWR";
    // Boost before 150 MHz, wait states before the switch, the AHB /2 step:
    // the model reports any breach.
    EXPECT_EQ(sim::rcc_clock_faults(), 0u);
    EXPECT_EQ(sim::pwr_unclocked_accesses(), 0u);
}

TEST_F(BringupTest, DeadCrystalKeepsTheBoardInTheClockSetUpWithItsPinsSet) {
    sim::rcc_set_hse_dead(true);
    const BootEnd end = boot();
    sim::rcc_set_hse_dead(false);
    EXPECT_EQ(end.kind, BootEnd::TimeLimit);
    EXPECT_EQ(sim::rcc_sysclk_source(), sim::rcc::kSrcHsi16);
    EXPECT_EQ(sim::gpio_pin_level(sim::gpio::A, 1), PinLevel::High);
}

// A reset keeps the backup registers unless something selected an RTC
// clock since the last start: then the whole domain is reset.
TEST_F(BringupTest, BackupDomainIsResetOnlyWhenAnRtcClockWasSelected) {
    // Registers 1 and 31: main clears register 0 (the boot magic) itself.
    constexpr uint32_t kMagic = 0xb0070001;
    constexpr uint32_t kRtcEn = sim::bit(15);
    const struct {
        const char* what;
        uint32_t bdcr;
        bool kept;
    } rows[] = {
        {"no RTC clock", 0, true},
        {"RTC clock off but enabled", kRtcEn, true},
        {"LSE selected", 1u << 8, false},
        {"LSI selected", 2u << 8, false},
        {"HSE/32 selected and running", (3u << 8) | kRtcEn, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(boot_ended_in_main(boot()));
        sim::tamp_set_backup(1, kMagic);
        sim::tamp_set_backup(31, kMagic);
        sim::rcc_force_bdcr(row.bdcr);
        ASSERT_TRUE(boot_ended_in_main(boot(sim::ResetCause::Software)));
        EXPECT_EQ(sim::tamp_backup(1), row.kept ? kMagic : 0u);
        EXPECT_EQ(sim::tamp_backup(31), row.kept ? kMagic : 0u);
        EXPECT_EQ(sim::rcc_peek(sim::rcc::BDCR) & (3u << 8 | sim::bit(16) | 3u << 24), 0u) << "RTCSEL, BDRST, LSCO";
    }
}

// ---------------------------------------------------------------- interrupts

TEST_F(BringupTest, InterruptLinesAndPrioritiesAreThePlatformsTable) {
    ASSERT_EQ(bring_up().kind, BootEnd::Returned);
    const auto& nvic = m().nvic;
    const struct {
        int irq;
        uint8_t prio;
    } lines[] = {{6, 6}, {7, 6}, {8, 6}, {9, 6}, {10, 6}, {23, 6}, {40, 6}, {28, 7}, {37, 12}};
    int enabled = 0;
    for (bool e : nvic.enabled) enabled += e;
    EXPECT_EQ(enabled, int(std::size(lines))) << "only the platform's lines";
    for (const auto& l : lines) {
        EXPECT_TRUE(nvic.enabled[l.irq]) << "IRQ " << l.irq;
        EXPECT_EQ(nvic.priority[l.irq], l.prio << 4) << "IRQ " << l.irq;
    }
    // System handler priorities, exception n at shpr[n - 4]: SVCall 11, PendSV 14.
    EXPECT_EQ(nvic.shpr[11 - 4], 2 << 4);
    EXPECT_EQ(nvic.shpr[14 - 4], 3 << 4);
    EXPECT_LE(nvic.prigroup, 3u) << "all four priority bits pre-empt";
    EXPECT_EQ(m().core.primask, 0u);
    EXPECT_EQ(m().core.basepri, 0u);
    EXPECT_TRUE(sim::scb_demcr() & sim::bit(24)) << "TRCENA";
    EXPECT_STREQ(ch_threads[0].name, "main");
    EXPECT_EQ(ch_threads[0].prio, 128u);
    EXPECT_STREQ(ch_threads[1].name, "idle");
    EXPECT_EQ(ch_threads[1].prio, 1u);
    EXPECT_EQ(ch_threads[1].wa_size, 528u);
}

// ---------------------------------------------------------------- EXTI

constexpr uint32_t kExtiImr1 = 0x40010400, kExtiPr1 = 0x40010414;
constexpr uint32_t kGpioLines = 0xFFFF;  // reset masks them
uint32_t g_exti_calls[HAL_EXTI_LINES];
void count_exti(uint32_t line) { ++g_exti_calls[line]; }

TEST_F(BringupTest, ExtiLinesReachTheirCallbacksThroughTheirHandlers) {
    ASSERT_EQ(bring_up().kind, BootEnd::Returned);
    for (uint32_t& c : g_exti_calls) c = 0;
    const BootEnd end = run([] {
        arch::reg_set(kExtiImr1, kGpioLines);
        for (uint32_t line : {0u, 4u, 5u, 9u, 10u, 15u}) halExtiSetCallback(line, count_exti);
        for (int line : {0, 4, 5, 9, 10, 15, 7}) sim::exti_raise(line);
        arch::dsb();
        (void)arch::reg_read(kExtiPr1);  // an access lets the core take them
    });
    ASSERT_EQ(end.kind, BootEnd::Returned);
    for (uint32_t line : {0u, 4u, 5u, 9u, 10u, 15u}) EXPECT_EQ(g_exti_calls[line], 1u) << "line " << line;
    EXPECT_EQ(g_exti_calls[7], 0u) << "no callback registered";
    EXPECT_EQ(sim::exti_pending(), 0u);
}

TEST_F(BringupTest, ExtiHandlerClearsOnlyItsOwnLines) {
    ASSERT_EQ(bring_up().kind, BootEnd::Returned);
    for (uint32_t& c : g_exti_calls) c = 0;
    const BootEnd end = run([] {
        arch::reg_set(kExtiImr1, kGpioLines);
        halExtiSetCallback(1, count_exti);
        halExtiSetCallback(6, count_exti);
        chSysLock();  // the lines stay pending while their handler is called by hand
        sim::exti_raise(1);
        sim::exti_raise(6);
        sim::exti_raise(12);
        Vector9C();  // lines 5 to 9
        EXPECT_EQ(sim::exti_pending(), (1u << 1) | (1u << 12));
        Vector5C();  // line 1
        EXPECT_EQ(sim::exti_pending(), 1u << 12);
        arch::reg_write(kExtiPr1, 1u << 12);
        chSysUnlock();
    });
    ASSERT_EQ(end.kind, BootEnd::Returned);
    EXPECT_EQ(g_exti_calls[6], 1u);
    EXPECT_EQ(g_exti_calls[1], 1u);
}

// ---------------------------------------------------------------- memory

TEST_F(BringupTest, StartUpLeavesCrashLogLoaderTailAndHandoffAreaAlone) {
    constexpr uint32_t kCrashLogOffset = 0x5500, kAppOffset = 0x9000;
    constexpr uint32_t kHandoffSize = 0x100;
    uint8_t* flash = m().flash();
    uint8_t* sram = m().sram();
    for (uint32_t i = kCrashLogOffset; i < kAppOffset; ++i) flash[i] = uint8_t(i * 7 + 3);
    for (uint32_t i = 0; i < kHandoffSize; ++i) sram[i] = uint8_t(i ^ 0x5A);
    for (auto cause : {sim::ResetCause::Power, sim::ResetCause::Software, sim::ResetCause::Watchdog}) {
        ASSERT_TRUE(boot_ended_in_main(boot(cause)));
    }
    for (uint32_t i = kCrashLogOffset; i < kAppOffset; ++i) ASSERT_EQ(flash[i], uint8_t(i * 7 + 3)) << std::hex << i;
    for (uint32_t i = 0; i < kHandoffSize; ++i) ASSERT_EQ(sram[i], uint8_t(i ^ 0x5A)) << i;
}

// The fill marks the stacks for a debugger's stack-use check; it must stop
// exactly at their bounds, below at the hand-off area and above at the data.
TEST_F(BringupTest, StartUpFillsBothStacksAndNothingBesideThem) {
    constexpr uint32_t kStacksBegin = 0x100, kStacksEnd = 0x2300, kDataAfter = 0x2400;
    constexpr uint32_t kFill = 0x55555555;
    uint8_t* sram = m().sram();
    for (uint32_t i = 0; i < kDataAfter; ++i) sram[i] = 0xC3;
    ASSERT_TRUE(boot_ended_in_main(boot()));
    for (uint32_t a = kStacksBegin; a < kStacksEnd; a += 4) {
        uint32_t w;
        std::memcpy(&w, sram + a, 4);
        ASSERT_EQ(w, kFill) << std::hex << 0x20000000 + a;
    }
    EXPECT_EQ(sram[kStacksBegin - 1], 0xC3) << "last byte of the hand-off area";
    for (uint32_t i = kStacksEnd; i < kDataAfter; ++i) ASSERT_EQ(sram[i], 0xC3) << std::hex << 0x20000000 + i;
}

// ---------------------------------------------------------------- stopping

TEST_F(BringupTest, PanicHaltsWithItsTextAndInterruptsOff) {
    static const char kText[] = "Bad CANIface index.";
    const BootEnd end = run([] { Orvel_HAL::panic(kText, 3, "ignored"); });
    EXPECT_EQ(end.kind, BootEnd::Halted);
    EXPECT_EQ(end.reason, kText);
    EXPECT_EQ(m().core.primask, 1u);
    EXPECT_STREQ(chSysGetHaltReason(), kText);
}

// The C library's release calls reach the firmware's free, which owns no
// heap and must let any pointer go untouched. Under the host's sanitizer a
// real release of these would abort the test: a static block was never
// allocated, and the heap block is read and released again afterwards.
TEST_F(BringupTest, ReleaseCallsFreeNothing) {
    static uint8_t never_allocated[16];
    std::memset(never_allocated, 0xA5, sizeof never_allocated);
    auto* heap_block = static_cast<uint8_t*>(std::malloc(sizeof never_allocated));
    ASSERT_NE(heap_block, nullptr);
    std::memset(heap_block, 0x3C, sizeof never_allocated);

    const BootEnd end = run([&] {
        orvel_host_wrap_free_r(nullptr, nullptr);
        orvel_host_wrap_free_r(nullptr, never_allocated);
        orvel_host_wrap_free_r(nullptr, heap_block);
    });

    EXPECT_EQ(end.kind, BootEnd::Returned);
    for (size_t i = 0; i < sizeof never_allocated; ++i) {
        EXPECT_EQ(never_allocated[i], 0xA5) << i;
        EXPECT_EQ(heap_block[i], 0x3C) << i;
    }
    std::free(heap_block);
}

// A process stack pointer with a full extended frame of SRAM above it.
constexpr uint32_t kFramedPsp = 0x20002300 - 104;

TEST_F(BringupTest, ExceptionVectorsStopInTheirHandlers) {
    const struct {
        int exception;
        const char* reason;
    } rows[] = {
        {2, "NMI"},
        {3, "HardFault"},
        {4, "MemManage"},
        {5, "HardFault"},  // BusFault
        {6, "HardFault"},  // UsageFault runs the hard-fault handler
        {12, "unhandled exception"},
        {15, "unhandled exception"},
        {16 + 0, "unhandled exception"},
        {16 + 41, "unhandled exception"},
    };
    for (const auto& row : rows) {
        m().core.psp = kFramedPsp;
        const BootEnd end = run([&] { vector_table.entry[row.exception](); });
        EXPECT_EQ(end.kind, BootEnd::Halted) << row.exception;
        EXPECT_EQ(end.reason, row.reason) << row.exception;
    }
}

TEST_F(BringupTest, FaultHandlersCopyTheFrameAtTheProcessStackPointer) {
    // A process stack pointer into nothing: the copy must fault there,
    // which shows where it reads (the chip would lock up instead).
    constexpr uint32_t kNowhere = 0x30000000;
    for (auto handler : {HardFault_Handler, MemManage_Handler, UsageFault_Handler}) {
        m().core.psp = kNowhere;
        const BootEnd end = run([&] { handler(); });
        EXPECT_EQ(end.kind, BootEnd::Halted);
        EXPECT_EQ(end.reason, "bus fault at 0x30000000");
    }
}

}  // namespace
