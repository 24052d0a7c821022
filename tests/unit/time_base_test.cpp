// The time base on the modelled TIM2: the set-up, the 64-bit time stamp
// across counter wraps, the kernel-lock handling of hrt_micros64 and the
// millisecond clock, all read through the firmware's own functions.
#include <gtest/gtest.h>

#include <vector>

#include "arch.h"
#include "board/hrt.h"
#include "board_fixture.h"
#include "dbgmcu.h"
#include "hal_chibios/system.h"
#include "os/ch.h"
#include "system_timer.h"
#include "tim2.h"

namespace {

constexpr uint64_t kPeriodUs = 1ull << 32;  // the counter's period
constexpr uint32_t kDbgmcuApb1fzr1 = sim::dbgmcu::kBase + 0x08;
constexpr uint32_t kDbgTim2Stop = 1u << 0;
constexpr uint32_t kDbgIwdgStop = 1u << 12;

// Brings the time stamp to exactly `target` µs the way the running system
// keeps it: real virtual time in half-period steps, each followed by a
// read; the last stretch (under half a period) is a jump of the counter.
void stamp_to(uint64_t target) {
    constexpr uint64_t kHalfPeriodUs = kPeriodUs / 2;
    for (uint64_t now = hrt_micros64(); target - now >= kHalfPeriodUs; now = hrt_micros64()) {
        sim::machine().advance(sim::us(kHalfPeriodUs));
    }
    sim::tim2().set_counter(uint32_t(target));
}

class TimeBase : public BoardTest {};

TEST_F(TimeBase, SetUpRunsTheCounterAt1MHzFrozenUnderTheDebugger) {
    uint32_t first = 0, later = 0, other_freeze_bits = 0;
    run([&] {
        arch::reg_write(kDbgmcuApb1fzr1, kDbgIwdgStop);  // set before; must stay
        st_lld_init();
        first = chVTGetSystemTimeX();
        sim::machine().advance(sim::us(2500));
        later = chVTGetSystemTimeX();
        other_freeze_bits = sim::dbgmcu_reg(2) & ~kDbgTim2Stop;
    });
    EXPECT_LE(first, 1u);
    EXPECT_EQ(later - first, 2500u);
    EXPECT_TRUE(sim::dbgmcu_reg(2) & kDbgTim2Stop);
    EXPECT_EQ(other_freeze_bits, kDbgIwdgStop);
    EXPECT_EQ(sim::tim2().dier(), 0u) << "no interrupt until a timer is armed";
}

TEST_F(TimeBase, FirstReadsAreSmallAndGrowWithTime) {
    uint64_t a = 0, b = 0;
    run([&] {
        testsupport::start_system_timer();
        sim::machine().advance(sim::us(7));
        a = hrt_micros64();
        sim::machine().advance(sim::us(40));
        b = Orvel_HAL::micros64();
    });
    EXPECT_GE(a, 7u);
    EXPECT_LT(a, 10u);
    EXPECT_GE(b - a, 40u);
    EXPECT_LE(b - a, 41u);
}

TEST_F(TimeBase, CounterWrapBetweenTwoReadsKeepsCounting) {
    uint64_t before = 0, after = 0;
    run([&] {
        testsupport::start_system_timer();
        sim::tim2().set_counter(0xFFFFFF00);
        before = hrt_micros64();
        sim::machine().advance(sim::us(0x300));
        after = hrt_micros64();
    });
    EXPECT_EQ(before, 0xFFFFFF00u);
    EXPECT_GE(after, kPeriodUs + 0x200);
    EXPECT_LE(after, kPeriodUs + 0x201);
}

TEST_F(TimeBase, MicrosKeepsBasepriWhenAlreadyRaisedAndRestoresZero) {
    struct Case {
        uint32_t basepri;
    };
    for (Case c : {Case{0}, Case{CH_KERNEL_LOCK_BASEPRI}, Case{0x70}}) {
        uint32_t after_micros = 0xFF, after_millis = 0xFF;
        run([&] {
            testsupport::start_system_timer();
            arch::set_basepri(c.basepri);
            hrt_micros64();
            after_micros = arch::get_basepri();
            Orvel_HAL::millis();
            after_millis = arch::get_basepri();
            arch::set_basepri(0);
        });
        EXPECT_EQ(after_micros, c.basepri) << "BASEPRI was " << c.basepri;
        EXPECT_EQ(after_millis, c.basepri) << "BASEPRI was " << c.basepri;
    }
}

// The counter is read and the stamp advanced under the kernel lock: an
// interrupt between the two that read the stamp itself would store a later
// value that the interrupted read then sets back.
TEST_F(TimeBase, TheCounterIsReadUnderTheKernelLock) {
    constexpr uint32_t kTim2Cnt = sim::Tim2::kBase + 0x24;
    std::vector<uint32_t> basepri_at_reads;
    bool tracing = false;
    m().on_reg_read = [&](uint32_t addr) {
        if (tracing && addr == kTim2Cnt) basepri_at_reads.push_back(m().core.basepri);
    };
    run([&] {
        testsupport::start_system_timer();
        tracing = true;
        hrt_micros64();
        Orvel_HAL::millis();
        tracing = false;
    });
    m().on_reg_read = nullptr;
    ASSERT_FALSE(basepri_at_reads.empty());
    for (uint32_t basepri : basepri_at_reads) EXPECT_EQ(basepri, uint32_t(CH_KERNEL_LOCK_BASEPRI));
}

// Rows in increasing time; the millisecond clock is an exact 64-bit
// division kept to 32 bits, so it wraps at 2^32 ms.
TEST_F(TimeBase, MillisDividesExactlyAndWrapsAt2To32Ms) {
    constexpr uint64_t kWrapUs = 4294967296000ull;
    struct Row {
        uint64_t micros;
        uint32_t millis;
    };
    constexpr Row rows[] = {
        {999, 0},
        {1000, 1},
        {1999, 1},
        {kPeriodUs + 5000, uint32_t((kPeriodUs + 5000) / 1000)},  // above 32 bits of µs
        {kWrapUs - 1, 0xFFFFFFFF},
        {kWrapUs, 0},
        {kWrapUs + 999, 0},
        {kWrapUs + 1000, 1},
        {kWrapUs + 123456789, 123456},
    };
    uint64_t micros[std::size(rows)] = {};
    uint32_t millis[std::size(rows)] = {};
    sim::BootEnd end = run(
        [&] {
            testsupport::start_system_timer();
            for (size_t i = 0; i < std::size(rows); ++i) {
                stamp_to(rows[i].micros);
                millis[i] = Orvel_HAL::millis();
                micros[i] = Orvel_HAL::micros64();
            }
        },
        sim::us(kWrapUs + kPeriodUs));
    ASSERT_EQ(end.kind, sim::BootEnd::Returned);
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(millis[i], rows[i].millis) << "at " << rows[i].micros << " us";
        EXPECT_EQ(micros[i], rows[i].micros);
    }
}

// The 32-bit long division against the 64-bit one, around every place
// where a digit, a word or the millisecond count wraps, up to the top of
// the range, and on a spread of values between them.
TEST(MicrosToMillis, EqualsThe64BitDivisionTruncated) {
    constexpr uint64_t kMsWrapUs = 4294967296000ull;  // 2^32 ms
    std::vector<uint64_t> points = {0, 999, 1000, 65535999, 65536000, UINT64_MAX};
    for (uint64_t k = 1; k <= 4; ++k) {
        for (uint64_t at : {k * kMsWrapUs, k * kPeriodUs, k << 16, kMsWrapUs * 1000 * k, UINT64_MAX / k})
            for (uint64_t d = 0; d <= 2000; ++d) points.insert(points.end(), {at + d, at - d});
    }
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 100000; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;  // xorshift64
        points.push_back(x >> (i % 64));
    }
    for (uint64_t us : points) ASSERT_EQ(hrt_micros_to_millis32(us), uint32_t(us / 1000)) << us << " us";
}

TEST_F(TimeBase, DeviceIdentityIsACategory4Part) {
    uint32_t idcode = 0, uid[3] = {}, flash_kb = 0;
    run([&] {
        idcode = arch::reg_read(sim::dbgmcu::kBase);
        for (uint32_t i = 0; i < 3; ++i) uid[i] = arch::mem_read32(sim::dbgmcu::kUidAddress + 4 * i);
        flash_kb = arch::mem_read32(sim::dbgmcu::kFlashSizeAddress) & 0xFFFF;
    });
    EXPECT_EQ(idcode & 0xFFF, 0x479u);
    EXPECT_EQ(idcode >> 16, sim::dbgmcu::kRevId);
    EXPECT_EQ(uid[0], sim::dbgmcu::kDefaultUid[0]);
    EXPECT_EQ(uid[2], sim::dbgmcu::kDefaultUid[2]);
    EXPECT_EQ(flash_kb, 256u);

    sim::set_unique_id(1, 2, 3);
    run([&] { uid[1] = arch::mem_read32(sim::dbgmcu::kUidAddress + 4); });
    EXPECT_EQ(uid[1], 2u);
}

}  // namespace
