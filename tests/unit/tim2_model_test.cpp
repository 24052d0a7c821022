// The TIM2 model's behaviours that the system timer relies on and that the
// kernel tests do not reach: the prescaler preload, flags set with their
// interrupt disabled, rc_w0 clearing, and the interrupt line.
#include <gtest/gtest.h>

#include "arch.h"
#include "board_fixture.h"
#include "rcc.h"
#include "tim2.h"

namespace {

constexpr uint32_t kCr1 = 0x40000000, kDier = 0x4000000C, kSr = 0x40000010, kEgr = 0x40000014;
constexpr uint32_t kCnt = 0x40000024, kPsc = 0x40000028, kArr = 0x4000002C, kCcr1 = 0x40000034;
constexpr uint32_t kNvicIser0 = 0xE000E100;
constexpr uint32_t kCen = 1, kUg = 1, kUif = 1u << 0, kCc1if = 1u << 1, kCc1ie = 1u << 1;
constexpr uint32_t kApb1enr1 = sim::rcc::kBase + sim::rcc::APB1ENR1, kTim2En = 1u << 0;

// TIM2 with its bus clock on, as the firmware's bring-up leaves it.
class Tim2Model : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        m().reg_write(kApb1enr1, m().reg_read(kApb1enr1) | kTim2En);
    }
};

TEST_F(Tim2Model, PrescalerChangesAtTheNextUpdateEventOnly) {
    uint32_t before_update = 0, after_update = 0, after_ug = 0;
    run([&] {
        arch::reg_write(kPsc, 167);  // 1 MHz
        arch::reg_write(kArr, 999);  // 1 ms period
        arch::reg_write(kEgr, kUg);
        arch::reg_write(kCr1, kCen);
        sim::machine().advance(sim::us(500));
        arch::reg_write(kPsc, 83);  // 2 MHz, from the next update
        sim::machine().advance(sim::us(200));
        before_update = arch::reg_read(kCnt);  // 700 at 1 MHz
        sim::machine().advance(sim::us(400));  // overflow at 1000 µs, then 100 µs at 2 MHz
        after_update = arch::reg_read(kCnt);
        arch::reg_write(kPsc, 167);
        arch::reg_write(kEgr, kUg);  // UG: counter to 0, prescaler loaded now
        sim::machine().advance(sim::us(300));
        after_ug = arch::reg_read(kCnt);
    });
    EXPECT_EQ(before_update, 700u);
    EXPECT_EQ(after_update, 200u);
    EXPECT_EQ(after_ug, 300u);
}

TEST_F(Tim2Model, FlagsSetWithoutTheirInterruptAndClearByWritingZero) {
    uint32_t sr_at_match = 0, sr_after_clear = 0;
    bool line_without_enable = true, line_with_enable = false, line_after_clear = true;
    run([&] {
        arch::reg_write(kPsc, 167);
        arch::reg_write(kEgr, kUg);  // sets UIF (URS = 0)
        arch::reg_write(kCcr1, 50);
        arch::reg_write(kCr1, kCen);
        sim::machine().stall(sim::us(60));
        sr_at_match = arch::reg_read(kSr);
        line_without_enable = sim::tim2().irq_asserted();
        arch::reg_write(kDier, kCc1ie);
        line_with_enable = sim::machine().nvic.pending[sim::Tim2::kIrq];
        arch::reg_write(kSr, ~kCc1if);  // rc_w0: UIF, written 1, stays
        sr_after_clear = arch::reg_read(kSr);
        line_after_clear = sim::tim2().irq_asserted();
    });
    EXPECT_EQ(sr_at_match, kUif | kCc1if);
    EXPECT_FALSE(line_without_enable);
    EXPECT_TRUE(line_with_enable);
    EXPECT_EQ(sr_after_clear, kUif);
    EXPECT_FALSE(line_after_clear);
}

TEST_F(Tim2Model, CompareInterruptWakesTheCoreExactlyAtTheMatch) {
    sim::Time armed = 0, woke = 0;
    run([&] {
        arch::reg_write(kPsc, 167);
        arch::reg_write(kEgr, kUg);
        arch::reg_write(kCr1, kCen);
        arch::reg_write(kSr, 0);
        arch::reg_write(kCcr1, 400);
        arch::reg_write(kDier, kCc1ie);
        armed = sim::machine().now();
        arch::disable_irq();  // the handler does not run: WFI returns on the pending line
        arch::reg_write(kNvicIser0, 1u << sim::Tim2::kIrq);
        arch::wfi();
        woke = sim::machine().now();
    });
    EXPECT_GT(woke - armed, sim::us(399));
    EXPECT_LE(woke - armed, sim::us(400));
}

// With TIM2EN off the timer is frozen: registers read 0 and ignore writes,
// the count stands still and no interrupt pends; switched on again it
// counts on from where it stopped.
TEST_F(Tim2Model, StopsWithItsClockEnable) {
    uint32_t cnt_unclocked = 1, cnt_after = 0, psc_after = 0, dier_after = 1;
    bool pended_unclocked = true;
    run([&] {
        arch::reg_write(kPsc, 167);  // 1 MHz
        arch::reg_write(kEgr, kUg);
        arch::reg_write(kSr, 0);
        arch::reg_write(kCcr1, 150);
        arch::reg_write(kCr1, kCen);
        sim::machine().advance(sim::us(100));
        arch::reg_clear(kApb1enr1, kTim2En);
        arch::reg_write(kPsc, 0);        // ignored
        arch::reg_write(kDier, kCc1ie);  // ignored
        cnt_unclocked = arch::reg_read(kCnt);
        sim::machine().advance(sim::us(500));  // past CCR1 had it counted
        pended_unclocked = sim::machine().nvic.level[sim::Tim2::kIrq];
        arch::reg_set(kApb1enr1, kTim2En);
        cnt_after = arch::reg_read(kCnt);
        psc_after = arch::reg_read(kPsc);
        dier_after = arch::reg_read(kDier);
    });
    EXPECT_EQ(cnt_unclocked, 0u) << "an unclocked timer reads as 0";
    EXPECT_FALSE(pended_unclocked);
    EXPECT_GE(cnt_after, 100u);
    EXPECT_LE(cnt_after, 101u) << "no counting while unclocked";
    EXPECT_EQ(psc_after, 167u);
    EXPECT_EQ(dier_after, 0u);
}

}  // namespace
