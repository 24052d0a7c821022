// The status LED and the 1 ms step, run by the firmware's own kernel timer
// on the modelled TIM2, observed as PA1's level over virtual time (the GPIO
// model's "led" timeline events).
#include <gtest/gtest.h>

#include <vector>

#include "arch.h"
#include "board_fixture.h"
#include "bootloader/bl_protocol.h"
#include "bootloader/support.h"
#include "gpio.h"
#include "os/ch.h"

namespace {

constexpr uint32_t GPIOA_MODER = 0x48000000;
constexpr uint32_t GPIOA_BSRR = 0x48000018;
constexpr uint32_t kPa1 = 1u << 1;
constexpr uint32_t kPa1ModerMask = 3u << 2, kPa1ModerOutput = 1u << 2;
constexpr uint32_t NVIC_ISER0 = 0xE000E100;
constexpr uint32_t NVIC_IPR7 = 0xE000E41C;  // IRQs 28 to 31, IRQ 28 in the low byte
constexpr uint32_t kTim2Priority = ST_TIM2_IRQ_PRIORITY << 4;

// Each step costs a few register accesses of interrupt latency on top of its
// 1 ms: bounds for n steps.
constexpr sim::Time kStepLatencyBound = sim::us(2);
sim::Time steps(uint32_t n) { return sim::ms(n); }
sim::Time steps_late(uint32_t n) { return sim::ms(n) + n * kStepLatencyBound; }

struct LedChange {
    sim::Time t;
    bool on;
};

class LedTest : public BoardTest {
protected:
    // What the platform start-up and the first `bootloader` call leave: PA1
    // an output driven high, the system timer counting with its interrupt
    // enabled at its priority, and systick_vt armed.
    void SetUp() override {
        BoardTest::SetUp();
        start_platform();
    }

    void start_platform() {
        ASSERT_EQ(run([] {
                      arch::reg_write(GPIOA_BSRR, kPa1);
                      arch::reg_write(GPIOA_MODER, (arch::reg_read(GPIOA_MODER) & ~kPa1ModerMask) | kPa1ModerOutput);
                      st_lld_init();
                      ch_vt_init();
                      arch::reg_write(NVIC_IPR7, kTim2Priority);
                      arch::reg_write(NVIC_ISER0, 1u << ST_TIM2_IRQ);
                      arch::enable_irq();
                  }).kind,
                  sim::BootEnd::Returned);
        ASSERT_TRUE(lit());
    }

    static void arm_step() {
        chSysLock();
        chVTDoSetI(&systick_vt, kSysTickInterval, sys_tick_handler, nullptr);
        chSysUnlock();
    }

    // Lets the firmware sleep for `dt` of virtual time, interrupts running.
    void idle(sim::Time dt) {
        static sim::Time until;
        until = m().now() + dt;
        ASSERT_EQ(run([] {
                      while (sim::machine().now() < until) arch::wfi();
                  }).kind,
                  sim::BootEnd::Returned);
    }

    static bool lit() { return sim::gpio_pin_level(sim::gpio::A, 1) == sim::PinLevel::High; }

    std::vector<LedChange> changes_since(sim::Time t) const {
        std::vector<LedChange> out;
        for (const sim::Event& e : sim::machine().timeline) {
            if (e.name == "led" && e.t >= t) out.push_back({e.t, e.get("on") == "true"});
        }
        return out;
    }
};

TEST_F(LedTest, BlinkingStatesToggleWithinAStepThenEveryPeriod) {
    struct Row {
        enum led_state state;
        uint32_t period_ms;
    };
    for (const Row& row : {Row{led_state::blink_fast, 50}, Row{led_state::blink_slow, 1000}}) {
        SCOPED_TRACE(row.period_ms);
        static enum led_state state;
        state = row.state;
        const sim::Time start = m().now();
        ASSERT_EQ(run([] {
                      arm_step();
                      led_set(state);
                  }).kind,
                  sim::BootEnd::Returned);
        const bool lit_at_start = lit();
        idle(steps_late(1 + 4 * row.period_ms));

        std::vector<LedChange> c = changes_since(start);
        ASSERT_EQ(c.size(), 5u);
        EXPECT_LE(c[0].t - start, steps_late(1)) << "the first toggle follows within 1 ms";
        EXPECT_EQ(c[0].on, !lit_at_start);
        for (size_t i = 1; i < c.size(); ++i) {
            // Toggles alternate, so equal gaps are both the period and a 50 % duty.
            EXPECT_NE(c[i].on, c[i - 1].on);
            EXPECT_GE(c[i].t - c[i - 1].t, steps(row.period_ms));
            EXPECT_LE(c[i].t - c[i - 1].t, steps_late(row.period_ms));
        }
        ASSERT_EQ(run([] { chVTDoResetI(&systick_vt); }).kind, sim::BootEnd::Returned);
    }
}

TEST_F(LedTest, NonBlinkingStatesActAtOnceAndStopTheBlinking) {
    struct Row {
        uint8_t state;
        sim::PinLevel level;  // right after led_set, and from then on
        bool touches_pin;
    };
    const Row rows[] = {
        {uint8_t(led_state::steady_on), sim::PinLevel::High, true},
        {uint8_t(led_state::steady_off), sim::PinLevel::Low, true},
        {7, sim::PinLevel::Low, false},  // stored, nothing else happens
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.state));
        m().power_on_fresh();
        start_platform();
        // Blink fast until the LED is dark with the blink countdown well up.
        ASSERT_EQ(run([] {
                      arm_step();
                      led_set(led_state::blink_fast);
                  }).kind,
                  sim::BootEnd::Returned);
        idle(steps(10));
        ASSERT_FALSE(lit());
        ASSERT_GT(uint32_t(timer[kTimerBlink]), 30u);

        static uint8_t state;
        state = row.state;
        const size_t gpio_writes = sim::gpio_write_log(sim::gpio::A).size();
        ASSERT_EQ(run([] { led_set(static_cast<enum led_state>(state)); }).kind, sim::BootEnd::Returned);
        EXPECT_EQ(uint8_t(led_state), row.state);
        EXPECT_EQ(sim::gpio_pin_level(sim::gpio::A, 1), row.level);
        EXPECT_EQ(sim::gpio_write_log(sim::gpio::A).size() > gpio_writes, row.touches_pin);

        const sim::Time after_set = m().now();
        const size_t writes_after_set = sim::gpio_write_log(sim::gpio::A).size();
        idle(steps(200));
        EXPECT_EQ(uint32_t(timer[kTimerBlink]), 0u) << "the countdown still runs down";
        EXPECT_TRUE(changes_since(after_set).empty()) << "nothing toggles";
        EXPECT_EQ(sim::gpio_write_log(sim::gpio::A).size(), writes_after_set) << "the step leaves the pin alone";
    }
}

TEST_F(LedTest, LedNumbersOtherThanTheStatusLedTouchNothing) {
    static sim::Time before, after;
    ASSERT_EQ(run([] {
                  before = sim::machine().now();
                  for (uint32_t led : {0u, 1u, 3u, 0xFFFFFFFFu}) {
                      led_on(led);
                      led_off(led);
                      led_toggle(led);
                  }
                  after = sim::machine().now();
              }).kind,
              sim::BootEnd::Returned);
    EXPECT_EQ(after, before) << "every register access costs virtual time";
    EXPECT_TRUE(lit());
}

TEST_F(LedTest, TheStayResidentCountdownReachesZeroAfterItsMillisecondsAndStays) {
    ASSERT_EQ(run([] {
                  arm_step();
                  timer[kTimerStayResident] = 2500;
              }).kind,
              sim::BootEnd::Returned);
    const sim::Time loaded = m().now();
    static sim::Time zero_at;
    ASSERT_EQ(run([] {
                  while (timer[kTimerStayResident] != 0) arch::wfi();
                  zero_at = sim::machine().now();
              }).kind,
              sim::BootEnd::Returned);
    EXPECT_GE(zero_at - loaded, steps(2500));
    EXPECT_LE(zero_at - loaded, steps_late(2500));
    idle(steps(100));
    EXPECT_EQ(uint32_t(timer[kTimerStayResident]), 0u);
}

}  // namespace
