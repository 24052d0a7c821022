// The modelled core delivering interrupts to the firmware's own vector
// table, the boot runner around the firmware's reset entry, and what models
// may rely on from any runner: accesses of every width, stop requests, the
// interrupt controller's answers, changed memory ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "arch.h"
#include "board.h"
#include "board_fixture.h"
#include "flash_ctrl.h"
#include "gpio.h"
#include "machine.h"
#include "nvic.h"
#include "tim2.h"

TEST(SimCore, PowerOnBootRunsTheFirmwareResetEntry) {
    auto& m = sim::machine();
    m.power_on_fresh();
    sim::BootEnd end = m.boot(sim::ResetCause::Power, sim::ms(5));
    EXPECT_NE(end.kind, sim::BootEnd::Returned);
    ASSERT_FALSE(m.timeline.empty());
    EXPECT_EQ(m.timeline.front().name, "boot");
    EXPECT_EQ(m.timeline.front().get("cause"), "power");
}

TEST(SimCore, RunEndsAtItsTimeLimit) {
    auto& m = sim::machine();
    m.power_on_fresh();
    sim::BootEnd end = m.run(
        [] {
            for (;;) arch::reg_read(0x40000000);
        },
        sim::us(100));
    EXPECT_EQ(end.kind, sim::BootEnd::TimeLimit);
    EXPECT_EQ(end.t, sim::us(100));
}

namespace {

using sim::Width;

// A second runner's context: its own time, IRQ lines and logs, so models
// built on it are a board of their own.
class TestContext : public sim::ModelContext {
public:
    sim::Time now() const override { return t; }
    void stall(sim::Time dt) override { t += dt; }
    void set_irq(int irq, bool level) override { irq_levels.push_back({irq, level}); }
    void record(const std::string& name, std::vector<sim::Event::Field>) override { events.push_back(name); }
    void request_stop(sim::StopKind kind, const std::string&) override { stops.push_back(kind); }
    void memory_changed(uint32_t addr, uint32_t len) override { changed.push_back({addr, len}); }

    sim::Time t = 0;
    std::vector<std::pair<int, bool>> irq_levels;
    std::vector<std::string> events;
    std::vector<sim::StopKind> stops;
    std::vector<std::pair<uint32_t, uint32_t>> changed;
};

constexpr uint32_t kGpioaOdr = sim::kGpioBase + sim::gpio::ODR;
constexpr uint32_t kGpioaBsrr = sim::kGpioBase + sim::gpio::BSRR;
constexpr uint32_t kAircr = 0xE000ED0C, kAircrSysResetReq = 0x05FA0004;

class SimBus : public BoardTest {};

// Byte and half-word accesses reach the addressed lanes of a register only.
TEST_F(SimBus, SubWordAccessesUseTheirLanes) {
    const struct {
        const char* what;
        uint32_t addr;
        uint32_t value;
        Width w;
        uint32_t odr_after;
    } cases[] = {
        {"byte into ODR[15:8]", kGpioaOdr + 1, 0xA5, Width::Byte, 0x0000A5F0},
        {"half-word into ODR[15:0]", kGpioaOdr, 0x1234, Width::Half, 0x00001234},
        {"half-word to BSRR[31:16] resets pins", kGpioaBsrr + 2, 0x00F0, Width::Half, 0x00000000},
        {"byte to BSRR[7:0] sets pins", kGpioaBsrr, 0x0F, Width::Byte, 0x000000FF},
    };
    for (const auto& c : cases) {
        uint32_t odr = 0, high_byte = 0;
        run([&] {
            m().reg_write(kGpioaOdr, 0xF0);
            m().reg_write(c.addr, c.value, c.w);
            odr = m().reg_read(kGpioaOdr);
            high_byte = m().reg_read(kGpioaOdr + 1, Width::Byte);
        });
        EXPECT_EQ(odr, c.odr_after) << c.what;
        EXPECT_EQ(high_byte, (c.odr_after >> 8) & 0xFF) << c.what;
    }
}

// A model asks for the reset; the runner ends the boot once the write has
// returned to it, at the time of the write, and no later code runs.
TEST_F(SimBus, StopRequestEndsTheRunAfterTheAccess) {
    bool after_write = false;
    sim::Time asked = 0;
    const sim::BootEnd end = run([&] {
        asked = m().now();
        arch::reg_write(kAircr, kAircrSysResetReq);
        after_write = true;
    });
    EXPECT_EQ(end.kind, sim::BootEnd::ResetRequested);
    EXPECT_EQ(end.t, asked);
    EXPECT_FALSE(after_write);
    ASSERT_FALSE(m().timeline.empty());
    EXPECT_EQ(m().timeline.back().name, "reset");
    EXPECT_EQ(m().timeline.back().get("cause"), "software");
}

// Which exception comes next, under PRIMASK, BASEPRI, the running handler's
// priority and the PRIGROUP split.
TEST(SimInterruptController, AnswersWhichExceptionIsNext) {
    constexpr int kLow = 40, kHigh = 7;  // priorities 0x60 and 0x20
    TestContext ctx;
    sim::Nvic nvic(ctx);
    nvic.enabled[kLow] = nvic.enabled[kHigh] = true;
    nvic.priority[kLow] = 0x60;
    nvic.priority[kHigh] = 0x20;
    nvic.set_line(kLow, true);
    EXPECT_EQ(nvic.next_exception({0, 0}), 16 + kLow);
    EXPECT_EQ(nvic.next_exception({1, 0}), 0) << "PRIMASK";
    EXPECT_TRUE(nvic.wakes({1, 0})) << "WFI wakes with PRIMASK set";
    EXPECT_EQ(nvic.next_exception({0, 0x60}), 0) << "BASEPRI at its priority";
    EXPECT_EQ(nvic.next_exception({0, 0x70}), 16 + kLow);

    nvic.acknowledge(16 + kLow);
    EXPECT_EQ(nvic.active_exception(), 16 + kLow);
    EXPECT_EQ(nvic.next_exception({0, 0}), 0) << "active, not pending";
    nvic.set_line(kHigh, true);
    EXPECT_EQ(nvic.next_exception({0, 0}), 16 + kHigh) << "pre-empts the running handler";
    nvic.acknowledge(16 + kHigh);
    nvic.set_line(kHigh, false);
    nvic.complete(16 + kHigh);
    EXPECT_FALSE(nvic.pending[kHigh]);
    nvic.complete(16 + kLow);
    EXPECT_EQ(nvic.active_exception(), 0);
    EXPECT_EQ(nvic.next_exception({0, 0}), 16 + kLow) << "a line still high pends again";
    nvic.acknowledge(16 + kLow);
    nvic.set_line(kLow, true);  // its model drives the line again while the handler runs
    nvic.set_line(kLow, false);
    nvic.complete(16 + kLow);
    EXPECT_EQ(nvic.next_exception({0, 0}), 0) << "a line that fell in its handler does not run it again";

    // System exceptions share the rule: PendSV at 0x40 goes before the
    // line at 0x60, HardFault pre-empts even PRIMASK.
    nvic.write(0xD20, 0x40u << 16, Width::Word);  // SHPR3: PendSV
    nvic.write(0xD04, 1u << 28, Width::Word);     // ICSR.PENDSVSET
    nvic.set_line(kLow, true);
    EXPECT_EQ(nvic.next_exception({0, 0}), 14);
    nvic.set_pending(3);
    EXPECT_EQ(nvic.next_exception({1, 0}), 3);
    nvic.reset(sim::ResetKind::System);
    nvic.enabled[kLow] = nvic.enabled[kHigh] = true;
    nvic.priority[kLow] = 0x60;
    nvic.priority[kHigh] = 0x20;

    nvic.write(0xD0C, 0x05FA0000 | (6u << 8), Width::Word);  // PRIGROUP 6: only bit 7 pre-empts
    nvic.acknowledge(16 + kLow);
    nvic.set_line(kHigh, true);
    EXPECT_EQ(nvic.next_exception({0, 0}), 0) << "same group priority does not pre-empt";
    nvic.complete(16 + kLow);
    nvic.set_line(kLow, false);
    nvic.write(0x280 + 4 * (kLow / 32), 1u << (kLow % 32), Width::Word);  // ICPR: no longer pending
    // BASEPRI 0x40 is group priority 0 under PRIGROUP 6: it holds back
    // priority 0x20 (group 0 as well), which its whole value would let by.
    EXPECT_EQ(nvic.next_exception({0, 0x40}), 0) << "BASEPRI masks by group priority";
    EXPECT_EQ(nvic.next_exception({0, 0x80}), 16 + kHigh);
    nvic.write(0xD0C, kAircrSysResetReq, Width::Word);
    EXPECT_EQ(ctx.stops, std::vector<sim::StopKind>{sim::StopKind::ResetRequest});
}

// Models of a second board live in that board's time and drive its lines.
TEST(SimModels, BuiltOnTheirOwnContext) {
    constexpr uint32_t kPsc = 0x28, kEgr = 0x14, kCr1 = 0x00, kCnt = 0x24, kDier = 0x0C, kCcr1 = 0x34;
    TestContext a, b;
    sim::Tim2 tim_a(a), tim_b(b);
    for (sim::Tim2* t : {&tim_a, &tim_b}) {
        t->write(kPsc, 167, Width::Word);  // 1 MHz
        t->write(kEgr, 1, Width::Word);
        t->write(kCcr1, 10, Width::Word);
        t->write(kDier, 1u << 1, Width::Half);
        t->write(kCr1, 1, Width::Byte);
    }
    a.t = sim::us(25);
    tim_a.on_time(a.t);
    EXPECT_EQ(tim_a.read(kCnt, Width::Word), 25u);
    EXPECT_EQ(tim_b.read(kCnt, Width::Word), 0u);
    EXPECT_EQ(a.irq_levels.back(), (std::pair<int, bool>{sim::Tim2::kIrq, true}));
    EXPECT_TRUE(b.irq_levels.empty() || !b.irq_levels.back().second);
}

// The flash interface says which range changed, so a runner that caches
// code or mirrors memory can follow.
TEST(SimModels, FlashReportsChangedRanges) {
    constexpr uint32_t kKeyr = 0x08, kCr = 0x14, kPg = 1, kPer = 2, kStrt = 1u << 16, kPnbShift = 3;
    constexpr uint32_t kPage = 3, kPageAddr = 0x08000000 + kPage * 2048;
    TestContext ctx;
    sim::Memory flash(0x08000000, 256 * 1024, 0xFF);
    sim::FlashCtrl fc(ctx, flash);
    fc.write(kKeyr, 0x45670123, Width::Word);
    fc.write(kKeyr, 0xCDEF89AB, Width::Word);
    fc.write(kCr, kPer | (kPage << kPnbShift), Width::Word);
    fc.write(kCr, kPer | (kPage << kPnbShift) | kStrt, Width::Word);
    fc.write(kCr, kPg, Width::Word);
    fc.cpu_store(kPageAddr + 8, 0x11111111);
    fc.cpu_store(kPageAddr + 12, 0x22222222);
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{kPageAddr, 2048}, {kPageAddr + 8, 8}};
    EXPECT_EQ(ctx.changed, expected);
    uint32_t word = 0;
    std::memcpy(&word, flash.ptr(kPageAddr + 12, 4), 4);
    EXPECT_EQ(word, 0x22222222u);
    EXPECT_GT(ctx.t, 0u) << "the operations stalled their runner";
}

// Two whole boards side by side: what one board's firmware does (a pin, an
// interrupt line, a clock enable, a backup register behind DBP, a reset
// request) reaches that board's models, its links and its context only.
TEST(SimBoard, TwoBoardsAreIndependent) {
    constexpr uint32_t kModerPa1Mask = 3u << 2, kModerPa1Output = 1u << 2, kBsrrPa1 = 1u << 1;
    constexpr uint32_t kApb1enr1 = sim::rcc::APB1ENR1, kApb2enr = sim::rcc::APB2ENR;
    constexpr uint32_t kPwrEn = 1u << 28, kUsart1En = 1u << 14, kPwrCr1Dbp = 1u << 8;
    constexpr uint32_t kTampBkp0 = sim::kTampBackupOffset, kExtiImr1 = 0x00, kExtiSwier1 = 0x10;
    constexpr int kExti0Irq = 6;
    TestContext ctx_a, ctx_b;
    sim::Board a(ctx_a), b(ctx_b);
    for (sim::Board* board : {&a, &b}) board->reset(sim::ResetKind::PowerOn, sim::ResetCause::Power);
    ctx_a.irq_levels.clear();
    ctx_b.irq_levels.clear();

    sim::GpioPort& pa = a.gpio[sim::gpio::A];
    pa.write(sim::gpio::MODER, (pa.read(sim::gpio::MODER, Width::Word) & ~kModerPa1Mask) | kModerPa1Output,
             Width::Word);
    pa.write(sim::gpio::BSRR, kBsrrPa1, Width::Word);
    a.exti.write(kExtiImr1, 1, Width::Word);
    a.exti.write(kExtiSwier1, 1, Width::Word);
    a.rcc.write(kApb2enr, kUsart1En, Width::Word);
    a.rcc.write(kApb1enr1, a.rcc.read(kApb1enr1, Width::Word) | kPwrEn, Width::Word);
    a.pwr.write(0x00, a.pwr.read(0x00, Width::Word) | kPwrCr1Dbp, Width::Word);
    a.tamp.write(kTampBkp0, 0xB007, Width::Word);
    b.tamp.write(kTampBkp0, 0xB007, Width::Word);
    a.nvic.write(0xD0C, kAircrSysResetReq, Width::Word);

    EXPECT_TRUE(a.led_on());
    EXPECT_FALSE(b.led_on());
    EXPECT_EQ(ctx_a.events, std::vector<std::string>{"led"});
    EXPECT_TRUE(ctx_b.events.empty());
    EXPECT_EQ(b.gpio[sim::gpio::A].read(sim::gpio::ODR, Width::Word), 0u);
    EXPECT_NE(std::find(ctx_a.irq_levels.begin(), ctx_a.irq_levels.end(), std::pair<int, bool>{kExti0Irq, true}),
              ctx_a.irq_levels.end());
    EXPECT_TRUE(ctx_b.irq_levels.empty());
    EXPECT_TRUE(a.usart1.clocked());
    EXPECT_FALSE(b.usart1.clocked()) << "RCC of one board gates the other's USART1";
    EXPECT_EQ(a.tamp.backup(0), 0xB007u);
    EXPECT_EQ(b.tamp.backup(0), 0u) << "DBP of one board opens the other's backup domain";
    EXPECT_EQ(ctx_a.stops, std::vector<sim::StopKind>{sim::StopKind::ResetRequest});
    EXPECT_TRUE(ctx_b.stops.empty());
}

}  // namespace
