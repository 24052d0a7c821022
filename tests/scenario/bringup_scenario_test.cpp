// The board bring-up as a whole boot shows it from outside, on both
// runners: the pins reach their table before the clock set-up starts, each
// port with MODER written last; the clock tree ends at 168 MHz from the PLL
// within the chip's rules; the interrupt lines carry the platform's
// priorities. (tests/unit/bringup_test.cpp checks the steps one by one on
// the host runner.)
#include "runner_fixture.h"

namespace {

using sim::PinLevel;

constexpr sim::Time kResidentRun = sim::ms(50);  // bring-up, main, the protocol waiting
constexpr uint32_t kFlashAcr = 0x00040704, kPllcfgr = 0x01612A13, kCcipr = 0x50000155;
constexpr uint64_t k168MHz = 168000000;
constexpr int kPriorityShift = 4;

struct PortTable {
    uint32_t moder, otyper, ospeedr, pupdr, afrl, afrh;
};
// The board's pin table (ODR left out: main drives the LED afterwards).
constexpr PortTable kPorts[sim::kGpioPorts] = {
    {0x6A800155, 0, 0x6AAAAAAA, 0x24000000, 0, 0x00099000},
    {0x0000A001, 0, 0xAAAAAAAA, 0x00005001, 0x77000000, 0},
    {0, 0, 0xAAAAAAAA, 0, 0, 0},
    {0, 0, 0xAAAAAAAA, 0, 0, 0},
    {0, 0, 0xAAAAAAAA, 0, 0, 0},
    {0, 0, 0xAAAAAAAA, 0, 0, 0},
    {0, 0, 0xAAAAAAAA, 0, 0, 0},
};

class Bringup : public testsupport::RunnerTest {
protected:
    // Power-on with no image: the loader stays, its serial port and CAN
    // controller started.
    sim::BootEnd boot() { return runner().boot(sim::ResetCause::Power, runner().now() + kResidentRun); }
};

// Port A as the clock set-up begins: its first step pulses AHB1 through
// reset. Static, since the host runner's board keeps its subscribers for
// the life of the process.
struct PinSnapshot {
    bool armed = false, taken = false;
    PinLevel level[16] = {};
    bool driven[16] = {};
};
PinSnapshot g_at_clock_start;

TEST_P(Bringup, PinsReachTheirTableBeforeTheClockSetUpWithModerLast) {
    sim::Board& b = runner().board();
    g_at_clock_start = PinSnapshot{};
    g_at_clock_start.armed = true;
    b.rcc.on_peripheral_reset([&b](uint32_t offset, uint32_t) {
        PinSnapshot& snap = g_at_clock_start;
        if (!snap.armed || snap.taken || offset != sim::rcc::AHB1RSTR) return;
        snap.taken = true;
        for (int pin = 0; pin < 16; ++pin) {
            snap.level[pin] = b.gpio[sim::gpio::A].level(pin);
            snap.driven[pin] = b.gpio[sim::gpio::A].driven(pin);
        }
    });
    ASSERT_EQ(boot().kind, sim::BootEnd::TimeLimit);
    PinSnapshot snap = g_at_clock_start;
    g_at_clock_start.armed = false;
    ASSERT_TRUE(snap.taken);
    EXPECT_TRUE(snap.driven[1] && snap.level[1] == PinLevel::High) << "PA1, the LED";
    for (int pin : {0, 2, 3, 4, 15}) EXPECT_TRUE(snap.driven[pin] && snap.level[pin] == PinLevel::Low) << "PA" << pin;

    for (int port = 0; port < sim::kGpioPorts; ++port) {
        SCOPED_TRACE(testing::Message() << "port " << char('A' + port));
        const std::vector<sim::GpioWrite>& log = b.gpio[port].write_log();
        ASSERT_FALSE(log.empty());
        size_t moder_at = log.size();
        for (size_t i = 0; i < log.size() && moder_at == log.size(); ++i)
            if (log[i].offset == sim::gpio::MODER) moder_at = i;
        // Nothing of the table comes after MODER (main later drives only ODR/BSRR).
        for (size_t i = moder_at + 1; i < log.size(); ++i)
            EXPECT_TRUE(log[i].offset == sim::gpio::ODR || log[i].offset == sim::gpio::BSRR)
                << "offset " << log[i].offset;
        const PortTable& t = kPorts[port];
        EXPECT_EQ(b.gpio[port].peek(sim::gpio::MODER), t.moder);
        EXPECT_EQ(b.gpio[port].peek(sim::gpio::OTYPER), t.otyper);
        EXPECT_EQ(b.gpio[port].peek(sim::gpio::OSPEEDR), t.ospeedr);
        EXPECT_EQ(b.gpio[port].peek(sim::gpio::PUPDR), t.pupdr);
        EXPECT_EQ(b.gpio[port].peek(sim::gpio::AFRL), t.afrl);
        EXPECT_EQ(b.gpio[port].peek(sim::gpio::AFRH), t.afrh);
        EXPECT_EQ(b.gpio[port].unclocked_accesses(), 0u);
    }
}

TEST_P(Bringup, ClocksEndAt168MHzFromThePllWithinTheChipsRules) {
    ASSERT_EQ(boot().kind, sim::BootEnd::TimeLimit);
    const sim::Board& b = runner().board();
    EXPECT_EQ(b.rcc.sws(), sim::rcc::kSrcPll);
    EXPECT_EQ(b.rcc.hclk(), k168MHz);
    EXPECT_EQ(b.rcc.pclk1(), k168MHz);
    EXPECT_EQ(b.rcc.pclk2(), k168MHz);
    EXPECT_EQ(b.rcc.peek(sim::rcc::PLLCFGR), kPllcfgr);
    EXPECT_EQ(b.rcc.peek(sim::rcc::CCIPR), kCcipr);
    EXPECT_EQ(b.flash_ctrl.acr(), kFlashAcr);
    EXPECT_EQ(b.pwr.voltage_range(), 1u);
    EXPECT_TRUE(b.pwr.range1_boost());
    // Boost before 150 MHz, wait states before the switch, the AHB /2 step.
    EXPECT_EQ(b.rcc.clock_faults(), 0u);
}

TEST_P(Bringup, InterruptLinesCarryThePlatformsPriorities) {
    ASSERT_EQ(boot().kind, sim::BootEnd::TimeLimit);
    const struct {
        int irq;
        uint8_t prio;
    } lines[] = {{6, 6}, {7, 6}, {8, 6}, {9, 6}, {10, 6}, {21, 3}, {22, 3}, {23, 6}, {28, 7}, {37, 12}, {40, 6}};
    int enabled = 0;
    for (int irq = 0; irq < sim::Nvic::kIrqLines; ++irq) enabled += runner().board().nvic.enabled[irq];
    EXPECT_EQ(enabled, int(std::size(lines))) << "the platform's lines and the CAN driver's";
    for (const auto& l : lines) {
        EXPECT_TRUE(runner().board().nvic.enabled[l.irq]) << "IRQ " << l.irq;
        EXPECT_EQ(runner().board().nvic.priority[l.irq], l.prio << kPriorityShift) << "IRQ " << l.irq;
    }
}

INSTANTIATE_TEST_SUITE_P(Runners, Bringup, testsupport::kRunners, testsupport::runner_test_name);

}  // namespace
