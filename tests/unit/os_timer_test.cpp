// Kernel virtual timers and sleeping on the modelled TIM2: expiry times,
// order, cancelling, the minimum delay, the counter wrap, and the wake-up of
// chThdSleep through the TIM2 interrupt.
#include <gtest/gtest.h>

#include "arch.h"
#include "board_fixture.h"
#include "os/ch.h"
#include "system_timer.h"
#include "tim2.h"

namespace {

constexpr uint32_t kTim2Exception = 16 + ST_TIM2_IRQ;
constexpr uint32_t kCc1ie = 1u << 1;

// What a callback saw when it ran; a fixed array, as runs can end by longjmp.
struct Firing {
    int id;
    systime_t at;  // the counter (ticks)
    uint32_t ipsr, basepri;
};
struct Log {
    Firing firings[16];
    int count = 0;
};
Log g_log;

void record(virtual_timer_t*, void* par) {
    if (g_log.count < 16) {
        g_log.firings[g_log.count++] = {int(reinterpret_cast<intptr_t>(par)), chVTGetSystemTimeX(), arch::get_ipsr(),
                                        arch::get_basepri()};
    }
}

void* id(int n) { return reinterpret_cast<void*>(intptr_t(n)); }

void arm(virtual_timer_t* vt, sysinterval_t delay, int n) {
    chSysLock();
    chVTDoSetI(vt, delay, record, id(n));
    chSysUnlock();
}

// Lets `us` of virtual time pass with interrupts taken (the CPU busy).
void pass(uint64_t us) { sim::machine().advance(sim::us(us)); }

class OsTimer : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        g_log = Log{};
    }
    // Ticks from t0 to the i-th firing, across the counter's wrap.
    sysinterval_t since(systime_t t0, int i) const { return g_log.firings[i].at - t0; }
};

TEST_F(OsTimer, FiresOnceAtItsTimeFromTheTimerInterruptWithTheLockReleased) {
    static virtual_timer_t vt;
    systime_t t0 = 0;
    bool armed_before = false, armed_after = true;
    uint32_t dier_after = kCc1ie;
    run([&] {
        testsupport::start_system_timer();
        chVTObjectInit(&vt);
        t0 = chVTGetSystemTimeX();
        arm(&vt, 1000, 1);
        armed_before = chVTIsArmedI(&vt);
        pass(999);
        EXPECT_EQ(g_log.count, 0);
        pass(5000);
        armed_after = chVTIsArmedI(&vt);
        dier_after = sim::tim2().dier();
    });
    ASSERT_EQ(g_log.count, 1);
    EXPECT_GE(since(t0, 0), 1000u);
    EXPECT_LE(since(t0, 0), 1001u);
    EXPECT_EQ(g_log.firings[0].ipsr, kTim2Exception);
    EXPECT_EQ(g_log.firings[0].basepri, 0u);
    EXPECT_TRUE(armed_before);
    EXPECT_FALSE(armed_after);
    EXPECT_EQ(dier_after & kCc1ie, 0u) << "compare interrupt stays on with nothing pending";
}

TEST_F(OsTimer, ResetCancelsAndLeavesTheOthers) {
    static virtual_timer_t a, b;
    run([&] {
        testsupport::start_system_timer();
        chVTObjectInit(&a);
        chVTObjectInit(&b);
        arm(&a, 1000, 1);
        arm(&b, 2000, 2);
        pass(500);
        chSysLock();
        chVTDoResetI(&a);
        chVTDoResetI(&a);  // not armed any more: nothing happens
        chSysUnlock();
        EXPECT_FALSE(chVTIsArmedI(&a));
        pass(5000);
    });
    ASSERT_EQ(g_log.count, 1);
    EXPECT_EQ(g_log.firings[0].id, 2);
}

TEST_F(OsTimer, SeveralTimersFireInTheOrderOfTheirExpiry) {
    static virtual_timer_t vt[5];
    // Armed in this order; equal expiries keep the order of arming.
    constexpr struct {
        sysinterval_t delay;
        int id;
    } timers[] = {{3000, 4}, {1000, 1}, {2000, 3}, {1500, 2}, {3000, 5}};
    systime_t t0 = 0;
    run([&] {
        testsupport::start_system_timer();
        t0 = chVTGetSystemTimeX();
        for (size_t i = 0; i < std::size(timers); ++i) {
            chVTObjectInit(&vt[i]);
            arm(&vt[i], timers[i].delay, timers[i].id);
        }
        pass(4000);
    });
    ASSERT_EQ(g_log.count, 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(g_log.firings[i].id, i + 1);
    EXPECT_GE(since(t0, 2), 2000u);
    EXPECT_LE(since(t0, 2), 2001u);
}

// Timers that expire while the CPU cannot take the interrupt (stalled by a
// flash operation) all run at the next interrupt, most overdue first.
TEST_F(OsTimer, TimersOverdueTogetherRunInOrderOfExpiry) {
    static virtual_timer_t late, early;
    run([&] {
        testsupport::start_system_timer();
        chVTObjectInit(&late);
        chVTObjectInit(&early);
        arm(&late, 300, 2);
        arm(&early, 100, 1);
        sim::machine().stall(sim::us(1000));
        EXPECT_EQ(g_log.count, 0);
        pass(1);
    });
    ASSERT_EQ(g_log.count, 2);
    EXPECT_EQ(g_log.firings[0].id, 1);
    EXPECT_EQ(g_log.firings[1].id, 2);
}

TEST_F(OsTimer, DelaysBelowTenTicksFireTenTicksAhead) {
    static virtual_timer_t vt;
    for (sysinterval_t delay : {sysinterval_t(1), sysinterval_t(9), sysinterval_t(10), sysinterval_t(12)}) {
        g_log = Log{};
        systime_t t0 = 0;
        run([&] {
            testsupport::start_system_timer();
            chVTObjectInit(&vt);
            t0 = chVTGetSystemTimeX();
            arm(&vt, delay, 1);
            pass(100);
        });
        ASSERT_EQ(g_log.count, 1) << "delay " << delay;
        const sysinterval_t expect = delay < CH_CFG_ST_TIMEDELTA ? CH_CFG_ST_TIMEDELTA : delay;
        EXPECT_GE(since(t0, 0), expect) << "delay " << delay;
        EXPECT_LE(since(t0, 0), expect + 1) << "delay " << delay;
    }
}

// An alarm whose expiry is already (nearly) due when it is programmed: an
// interrupt above the kernel lock may hold the core between the counter
// read and the CCR1 write, and a compare value the counter has passed
// matches only a full period (71 minutes) later. The alarm is never set
// closer than 10 ticks, so the timer still fires soon. Here b fires first;
// a, 2 ticks from its expiry then, is reprogrammed while such an interrupt
// takes 5 µs.
TEST_F(OsTimer, AnAlarmDueBeforeItsWriteLandsStillFires) {
    constexpr uint32_t kTim2Ccr1 = sim::Tim2::kBase + 0x34;
    static virtual_timer_t a, b;
    bool preempt = false;
    m().on_reg_write = [&](uint32_t addr, uint32_t) {
        if (addr != kTim2Ccr1 || !preempt) return;
        preempt = false;
        sim::machine().advance(sim::us(5));
    };
    systime_t t0 = 0;
    run([&] {
        testsupport::start_system_timer();
        chVTObjectInit(&a);
        chVTObjectInit(&b);
        t0 = chVTGetSystemTimeX();
        arm(&b, 10, 2);
        arm(&a, 12, 1);
        preempt = true;  // at the alarm programmed after b has run
        pass(200);
    });
    m().on_reg_write = nullptr;
    ASSERT_EQ(g_log.count, 2);
    EXPECT_EQ(g_log.firings[1].id, 1);
    EXPECT_LE(since(t0, 1), sysinterval_t(12 + 5 + CH_CFG_ST_TIMEDELTA + 1));
}

TEST_F(OsTimer, ExpiryAcrossTheCounterWrap) {
    static virtual_timer_t vt;
    systime_t t0 = 0;
    run([&] {
        testsupport::start_system_timer();
        sim::tim2().set_counter(0xFFFFFE00);
        chVTObjectInit(&vt);
        t0 = chVTGetSystemTimeX();
        arm(&vt, 0x400, 1);
        pass(0x3FF);
        EXPECT_EQ(g_log.count, 0);
        pass(10);
    });
    ASSERT_EQ(g_log.count, 1);
    EXPECT_GE(since(t0, 0), 0x400u);
    EXPECT_LE(since(t0, 0), 0x401u);
}

// The pattern of the 1 ms status step: the callback re-arms its own timer
// under the lock.
void periodic(virtual_timer_t* vt, void* par) {
    record(vt, par);
    chSysLockFromISR();
    if (chVTIsArmedI(vt)) chVTDoResetI(vt);
    chVTDoSetI(vt, 1000, periodic, par);
    chSysUnlockFromISR();
}

TEST_F(OsTimer, CallbackReArmingItselfRunsEveryPeriod) {
    static virtual_timer_t vt;
    systime_t t0 = 0;
    run([&] {
        testsupport::start_system_timer();
        chVTObjectInit(&vt);
        t0 = chVTGetSystemTimeX();
        chSysLock();
        chVTDoSetI(&vt, 1000, periodic, id(7));
        chSysUnlock();
        pass(5500);
    });
    ASSERT_EQ(g_log.count, 5);
    for (int i = 0; i < 5; ++i) {
        const sysinterval_t nth = sysinterval_t(i + 1);
        const sysinterval_t due = 1000 * nth;  // each re-arm adds the interrupt's latency
        EXPECT_GE(since(t0, i), due) << i;
        EXPECT_LE(since(t0, i), due + nth) << i;
    }
}

TEST_F(OsTimer, SleepWakesThroughTheTimerInterrupt) {
    static virtual_timer_t tick;
    struct Row {
        sysinterval_t delay;
        bool with_periodic_timer;
    };
    for (Row row : {Row{500, false}, Row{200, true}, Row{5000, true}, Row{100000, false}}) {
        g_log = Log{};
        sim::Time before = 0, after = 0;
        uint64_t irqs_before = 0, irqs_after = 0;
        sim::BootEnd end = run([&] {
            testsupport::start_system_timer();
            if (row.with_periodic_timer) {
                chVTObjectInit(&tick);
                chSysLock();
                chVTDoSetI(&tick, 1000, periodic, id(1));
                chSysUnlock();
            }
            irqs_before = sim::machine().interrupts_taken();
            before = sim::machine().now();
            chThdSleep(row.delay);
            after = sim::machine().now();
            irqs_after = sim::machine().interrupts_taken();
        });
        ASSERT_EQ(end.kind, sim::BootEnd::Returned) << end.reason;
        // Whole ticks of a counter already part-way through one.
        EXPECT_GT(after - before, sim::us(row.delay - 1)) << row.delay;
        EXPECT_LT(after - before, sim::us(row.delay + 2)) << row.delay;
        EXPECT_GE(irqs_after - irqs_before, 1u);
        if (row.with_periodic_timer) {
            EXPECT_NEAR(g_log.count, int(row.delay / 1000), 1) << "the 1 ms step kept running";
        }
    }
}

TEST_F(OsTimer, SleepOfNoTicksReturnsAtOnce) {
    sim::Time before = 0, after = 0;
    run([&] {
        testsupport::start_system_timer();
        before = sim::machine().now();
        chThdSleep(TIME_IMMEDIATE);
        after = sim::machine().now();
    });
    EXPECT_EQ(after, before);
}

}  // namespace
