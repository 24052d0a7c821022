// The serial driver SD1 and the protocol's port access (support.h), run as
// firmware on the modelled board with a UART peer at the other end.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "arch.h"
#include "board_fixture.h"
#include "bootloader/support.h"
#include "lockstep.h"
#include "os/hal.h"
#include "os/serial.h"
#include "system_timer.h"
#include "uart_line.h"
#include "stm32g4.h"
#include "usart.h"

namespace {

using sim::Time;
using sim::ms;
using sim::us;

// Bytes the peer puts on the line at given virtual times, for firmware
// that is busy waiting while they arrive.
class SendAt : public sim::EventSource {
public:
    SendAt() { sim::machine().add_source(this); }
    ~SendAt() override { sim::machine().remove_source(this); }
    void at(Time t, uint8_t b) { plan_.push_back({t, b}); }
    Time next_event() const override { return next_ < plan_.size() ? plan_[next_].first : sim::kNever; }
    void on_time(Time now) override {
        while (next_ < plan_.size() && plan_[next_].first <= now) sim::uart_peer().send({plan_[next_++].second});
    }

private:
    std::vector<std::pair<Time, uint8_t>> plan_;
    size_t next_ = 0;
};

// Line time of one 8-N-1 byte.
Time byte_time(uint32_t baud) { return sim::bit_time_ps(baud) * 10 / 1000; }

class Serial : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        ASSERT_EQ(run([] { bring_up(); }).kind, sim::BootEnd::Returned);
    }
    // What halInit and main do for the port, in that order.
    static void bring_up() {
        testsupport::start_system_timer();
        sd_lld_init();
        nvicEnableVector(HAL_USART1_IRQ, HAL_USART1_IRQ_PRIORITY);
        init_uarts();
    }
    sim::UartPeer& peer() { return sim::uart_peer(); }
    // Lets the peer's queued bytes arrive with the firmware idle.
    void settle(Time dt = ms(5)) {
        run([dt] { chThdSleep(sysinterval_t(dt / 1000)); });
    }
};

TEST_F(Serial, PollWithNothingQueuedFailsAfterTheFailedReadPause) {
    int c = 0;
    Time t0 = 0, t1 = 0;
    run([&] {
        t0 = m().now();
        c = cin(0);
        t1 = m().now();
    });
    EXPECT_EQ(c, -1);
    EXPECT_GE(t1 - t0, us(499));  // the sleep counts whole timer ticks
    EXPECT_LT(t1 - t0, us(600));
}

TEST_F(Serial, PollWithAByteQueuedReturnsItAtOnce) {
    peer().send({0xA5});
    settle();
    int c = 0;
    Time t0 = 0, t1 = 0;
    run([&] {
        t0 = m().now();
        c = cin(0);
        t1 = m().now();
    });
    EXPECT_EQ(c, 0xA5);
    EXPECT_LT(t1 - t0, us(50));
}

TEST_F(Serial, WordArrivesLeastSignificantByteFirst) {
    peer().send({0x00, 0xC2, 0x01, 0x00});
    uint32_t w = 0;
    int r = 1;
    run([&] { r = cin_word(&w, 100); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(w, 115200u);
}

TEST_F(Serial, ShortWordFailsAndItsBytesAreGone) {
    peer().send({0x11, 0x22, 0x33});
    uint32_t w = 0;
    int r = 0, after = 0;
    Time t0 = 0, t_fail = 0;
    run([&] {
        t0 = m().now();
        r = cin_word(&w, 100);
        t_fail = m().now();
        after = cin(0);
    });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(after, -1);
    // Three bytes at 57600, then 100 ms of silence, then the pause.
    EXPECT_GE(t_fail - t0, 2 * byte_time(57600) + ms(100) + us(499));
    EXPECT_LT(t_fail - t0, 3 * byte_time(57600) + ms(101));
}

// The time-out bounds each wait for a byte, not the whole read.
TEST_F(Serial, TimeOutAppliesToEachGapNotToTheWholeRead) {
    struct Case {
        const char* name;
        uint32_t timeout_ms;
        Time gap;
        bool ok;
    } const cases[] = {
        {"cin(1000) gets a byte 900 ms late", 1000, ms(900), true},
        {"cin(1000) gives up 1 s after the last byte", 1000, ms(1010), false},
        {"cin_word(100) with 80 ms gaps takes 240 ms", 100, ms(80), true},
        {"cin_word(100) with one 120 ms gap fails", 100, ms(120), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        SendAt plan;
        const Time t0 = m().now();
        const bool word = c.timeout_ms == 100;
        // The word's first byte comes at once; every later one after the gap.
        for (unsigned i = 0; i < (word ? 4u : 1u); ++i) plan.at(t0 + (word ? i : 1u) * c.gap, uint8_t(0x41 + i));
        int r = -2;
        uint32_t w = 0;
        Time t_end = 0;
        run([&] {
            r = word ? cin_word(&w, c.timeout_ms) : cin(c.timeout_ms);
            t_end = m().now();
        });
        EXPECT_EQ(r >= 0, c.ok);
        if (!c.ok) {
            EXPECT_LT(t_end - t0, (word ? c.gap : 0) + ms(c.timeout_ms) + ms(1));
        } else if (word) {
            EXPECT_EQ(w, 0x44434241u);
        } else {
            EXPECT_EQ(r, 0x41);
        }
    }
}

TEST_F(Serial, LockNamesPortZeroSoReadsGoOnAndAnotherLockStopsThem) {
    peer().send({0x21, 0x22});
    int first = 0, second = 0, other_port = 0;
    uint8_t lock_after = 0;
    Time t0 = 0, t1 = 0;
    run([&] {
        first = cin(10);
        lock_bl_port();
        lock_after = locked_uart;
        second = cin(10);
        locked_uart = 1;  // a port this board does not have
        t0 = m().now();
        other_port = cin(10);
        t1 = m().now();
    });
    EXPECT_EQ(first, 0x21);
    EXPECT_EQ(lock_after, 0);
    EXPECT_EQ(second, 0x22);
    EXPECT_EQ(other_port, -1);
    EXPECT_GE(t1 - t0, us(499));
    EXPECT_LT(t1 - t0, us(600));
}

// cout takes the line time at each speed; the peer gets every byte intact.
TEST_F(Serial, WriteTakesTheLineTimeAtEachSpeed) {
    for (uint32_t baud : {57600u, 115200u}) {
        SCOPED_TRACE(baud);
        SetUp();
        peer().set_baud(baud);
        static uint8_t data[100];
        for (int i = 0; i < 100; ++i) data[i] = uint8_t(i * 7 + 3);
        Time t0 = 0;
        run([&] {
            port_setbaud(baud);
            chThdSleep(1000);  // past the idle frame a restarted transmitter sends
            t0 = m().now();
            cout(data, sizeof data);
            chThdSleep(200000);
        });
        ASSERT_EQ(peer().available(), 100u);
        const Time last = peer().pending().back().t;
        const Time expected = 100 * byte_time(baud);
        EXPECT_GT(last - t0, expected - byte_time(baud));
        EXPECT_LT(last - t0, expected + byte_time(baud));
        EXPECT_EQ(peer().take(), std::vector<uint8_t>(data, data + 100));
    }
}

TEST_F(Serial, WriteWaitsAtMostTheTimeOutForEachFullQueue) {
    static uint8_t data[600];
    for (size_t i = 0; i < sizeof data; ++i) data[i] = uint8_t(i);
    size_t immediate = 0, patient = 0;
    run([&] {
        immediate = chnWriteTimeout(&SD1, data, sizeof data, TIME_IMMEDIATE);
        chThdSleep(200000);
        // 1 ms each time is enough, as a byte leaves every 174 µs.
        patient = chnWriteTimeout(&SD1, data, sizeof data, 1000);
        chThdSleep(300000);
    });
    EXPECT_GE(immediate, SERIAL_BUFFERS_SIZE);
    EXPECT_LT(immediate, SERIAL_BUFFERS_SIZE + 3);
    EXPECT_EQ(patient, sizeof data);
    std::vector<uint8_t> expected(data, data + immediate);
    expected.insert(expected.end(), data, data + sizeof data);
    EXPECT_EQ(peer().take(), expected);
}

// A speed change re-programs the running port: what waits in either queue
// survives and goes on at the new speed.
TEST_F(Serial, SpeedChangeOnARunningPortKeepsQueuedBytes) {
    static uint8_t data[40];
    for (size_t i = 0; i < sizeof data; ++i) data[i] = uint8_t(0x80 + i);
    peer().send({1, 2, 3});
    settle();
    uint8_t got[3] = {};
    bool read_ok = false;
    uint64_t baud_after = 0;
    run([&] {
        cout(data, sizeof data);
        port_setbaud(115200);
        baud_after = sim::usart1_baud();
        read_ok = cin_data(got, 3, 0);
    });
    peer().set_baud(115200);
    settle(ms(10));
    EXPECT_NEAR(double(baud_after), 115200.0, 115200.0 * 0.001);
    EXPECT_TRUE(read_ok);
    EXPECT_EQ(got[0] + got[1] * 10 + got[2] * 100, 321);
    // The bytes already handed to the chip finish at the old speed, the
    // rest follow at the new one: none is lost.
    EXPECT_EQ(peer().take(), std::vector<uint8_t>(data, data + sizeof data));
}

// A byte that has landed in RDR while interrupts are masked, its interrupt
// not yet taken, when the port changes speed: the restart must not drop it
// with the receiver's flags.
TEST_F(Serial, AByteWaitingInRdrSurvivesASpeedChange) {
    SendAt send;
    send.at(m().now() + us(10), 0x5A);
    uint8_t got = 0;
    bool read_ok = false;
    run([&] {
        arch::disable_irq();
        sim::machine().advance(ms(1));  // the byte arrives; its interrupt waits
        port_setbaud(115200);
        arch::enable_irq();
        read_ok = cin_data(&got, 1, 0);
    });
    EXPECT_TRUE(read_ok);
    EXPECT_EQ(got, 0x5A);
}

TEST_F(Serial, UnproducibleSpeedsAreRefusedAndLeaveThePortRunning) {
    struct Case {
        uint32_t baud;
        bool ok;
    } const cases[] = {
        {0, false},       {5, false},       {300, true},       {9600, true},      {57600, true},
        {921600, true},   {10500000, true}, {10800000, false},  {20000000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        EXPECT_EQ(sd_baud_supported(&SD1, c.baud), c.ok);
    }
    int echoed = -1;
    peer().send({0x5A});
    run([&] {
        port_setbaud(0);
        echoed = cin(20);
    });
    EXPECT_NEAR(double(sim::usart1_baud()), 57600.0, 57600.0 * 0.001);
    EXPECT_EQ(echoed, 0x5A);
}

// The prescaler and divisor as the 64-bit rounding would choose them: the
// finest prescaler whose rounded divisor fits, refused beyond 2 % error.
struct Divisor64 {
    bool ok;
    uint32_t presc, brr;
};
Divisor64 reference_divisor(uint32_t clock_hz, uint32_t speed) {
    constexpr uint64_t kPresc[] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};
    if (speed == 0) return {false, 0, 0};
    for (uint32_t p = 0; p < std::size(kPresc); ++p) {
        const uint64_t f = clock_hz / kPresc[p];
        const uint64_t brr = (f + speed / 2) / speed;
        if (brr > 0xFFFF) continue;
        if (brr < 16) return {false, 0, 0};
        const uint64_t produced = brr * speed;
        const uint64_t error = f > produced ? f - produced : produced - f;
        return {error * 50 <= produced, p, uint32_t(brr)};
    }
    return {false, 0, 0};
}

// Speeds at and beside every rounding point of the divisor, for the port's
// clock and for clocks at the ends of the range (where f + speed / 2 no
// longer fits 32 bits): the driver's 32-bit arithmetic picks the same.
TEST_F(Serial, DivisorEqualsThe64BitRounding) {
    const uint32_t port_clock = SD1.clock_hz;
    std::vector<uint32_t> speeds = {1, 2, 0x7FFFFFFF, 0x80000000, 0x80000001, UINT32_MAX};
    // Divisor n + 1/2 is where rounding turns: speed 2f / (2n + 1).
    for (uint32_t n : {16u, 17u, 100u, 1458u, 0xFFFEu, 0xFFFFu})
        for (uint64_t f : {uint64_t{port_clock}, uint64_t{port_clock} / 256, uint64_t{UINT32_MAX}})
            for (uint32_t d = 0; d <= 2; ++d) {
                const auto turn = uint32_t(2 * f / (2 * n + 1)), exact = uint32_t(f / n);
                speeds.insert(speeds.end(), {turn + d, turn - d, exact + d, exact - d});
            }
    for (uint32_t speed : {300u, 9600u, 57600u, 115200u, 921600u}) speeds.push_back(speed);
    for (uint32_t clock : {port_clock, uint32_t{1}, UINT32_MAX}) {
        SD1.clock_hz = clock;
        for (uint32_t speed : speeds)
            ASSERT_EQ(sd_baud_supported(&SD1, speed), reference_divisor(clock, speed).ok) << clock << " Hz " << speed;
    }
    SD1.clock_hz = port_clock;
    for (uint32_t speed : speeds) {
        const Divisor64 want = reference_divisor(port_clock, speed);
        if (!want.ok) continue;
        uint32_t presc = 0, brr = 0;
        run([&] {
            const SerialConfig config{speed, 0, 0, 0, 0, 0};
            sdStart(&SD1, &config);
            presc = arch::reg_read(stm32g4::USART1_BASE + stm32g4::USART_PRESC);
            brr = arch::reg_read(stm32g4::USART1_BASE + stm32g4::USART_BRR);
        });
        EXPECT_EQ(presc, want.presc) << speed;
        EXPECT_EQ(brr, want.brr) << speed;
    }
}

// Flash work stalls the CPU with no interrupt taken: the receiver keeps
// the first byte in RDR and loses the rest to overrun; reception goes on
// normally afterwards.
TEST_F(Serial, BytesArrivingDuringACpuStallOverrun) {
    peer().send({0x10, 0x11, 0x12, 0x13, 0x14});
    int first = 0, next = 0, later = 0;
    run([&] {
        m().stall(5 * byte_time(57600) + ms(1));
        m().advance(0);  // the next instruction: the pending interrupt is taken
        first = cin(0);
        next = cin(0);
    });
    peer().send({0x77});
    run([&] { later = cin(10); });
    EXPECT_EQ(first, 0x10);
    EXPECT_EQ(next, -1);
    EXPECT_EQ(later, 0x77);
    EXPECT_EQ(sim::usart1_stats().overruns, 4u);
}

// A peer at the wrong speed reads the board's bytes as garbage, and the
// board reads the peer's as garbage, the same way on every run.
TEST_F(Serial, MismatchedSpeedsGarbleBothWaysDeterministically) {
    static const uint8_t text[] = {'h', 'e', 'l', 'l', 'o'};
    auto once = [&](uint32_t peer_baud) {
        SetUp();
        peer().set_baud(peer_baud);
        peer().send(text, sizeof text);
        static uint8_t in[16];
        static size_t n_in;
        run([&] {
            cout(text, sizeof text);
            chThdSleep(20000);
            n_in = chnReadTimeout(&SD1, in, sizeof in, TIME_IMMEDIATE);
        });
        return std::make_pair(peer().take(), std::vector<uint8_t>(in, in + n_in));
    };
    const std::vector<uint8_t> sent(text, text + sizeof text);
    for (uint32_t baud : {115200u, 38400u}) {
        SCOPED_TRACE(baud);
        auto a = once(baud);
        auto b = once(baud);
        EXPECT_NE(a.first, sent);
        EXPECT_NE(a.second, sent);
        EXPECT_EQ(a, b);
    }
    auto same = once(57600);
    EXPECT_EQ(same.first, sent);
    EXPECT_EQ(same.second, sent);
}

// ---------------------------------------------------------------- lockstep

// Firmware that echoes every byte, as a protocol loop would answer.
void echo_forever() {
    for (;;) {
        const int c = cin(0);
        if (c >= 0) {
            const uint8_t b = uint8_t(c);
            cout(&b, 1);
        }
    }
}

struct EchoRun {
    sim::BootEnd end;
    std::vector<uint8_t> first, second;
    size_t timed_out = 99;
    Time waited = 0;
    std::vector<std::pair<Time, std::string>> uart_events;
};

EchoRun echo_session(sim::Machine& m) {
    m.power_on_fresh();
    EchoRun r;
    r.end = sim::run_with_peer(
        sim::machine(),
        [&m] {
            return m.run(
                [] {
                    testsupport::start_system_timer();
                    sd_lld_init();
                    nvicEnableVector(HAL_USART1_IRQ, HAL_USART1_IRQ_PRIORITY);
                    init_uarts();
                    echo_forever();
                },
                m.now() + sim::ms(10000));
        },
        [&r](sim::PeerApi& p) {
            p.wait_until(p.now() + ms(1));  // the board starts its port
            const std::vector<uint8_t> hello{'a', 'b', 'c'};
            p.write(hello);
            uint8_t buf[8];
            r.first.assign(buf, buf + p.read(buf, 3, ms(100)));
            const Time t0 = p.now();
            r.timed_out = p.read(buf, 1, ms(10));
            r.waited = p.now() - t0;
            p.write({0x00, 0xFF});
            r.second.assign(buf, buf + p.read(buf, 2, ms(100)));
        });
    for (const sim::Event& e : m.timeline) {
        if (e.name == "uart_tx" || e.name == "uart_rx") r.uart_events.push_back({e.t, e.name + e.get("byte")});
    }
    return r;
}

TEST_F(Serial, LockstepPeerTalksToEchoingFirmwareTheSameWayEveryRun) {
    const EchoRun a = echo_session(m());
    const EchoRun b = echo_session(m());

    EXPECT_EQ(a.end.kind, sim::BootEnd::PeerDone);
    EXPECT_EQ(a.first, (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(a.timed_out, 0u);
    EXPECT_EQ(a.waited, ms(10));
    EXPECT_EQ(a.second, (std::vector<uint8_t>{0x00, 0xFF}));
    EXPECT_EQ(a.uart_events.size(), 10u);
    EXPECT_EQ(a.uart_events, b.uart_events);
    EXPECT_EQ(a.end.t, b.end.t);
}

TEST_F(Serial, LockstepPeerWaitsEndWhenTheBoardRunEnds) {
    bool waited = true, ended = false;
    const sim::BootEnd end = sim::run_with_peer(
        sim::machine(),
        [this] { return m().run([] { chThdSleep(1000); }); },
        [&](sim::PeerApi& p) {
            waited = p.wait_until(p.now() + ms(50));
            ended = p.board_ended();
        });
    EXPECT_EQ(end.kind, sim::BootEnd::Returned);
    EXPECT_FALSE(waited);
    EXPECT_TRUE(ended);
}

}  // namespace
