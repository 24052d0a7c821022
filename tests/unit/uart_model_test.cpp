// The USART1 model's register behaviour and the line sampling, driven
// through the bus the way firmware drives it.
#include <gtest/gtest.h>

#include "arch.h"
#include "board_fixture.h"
#include "rcc.h"
#include "uart_line.h"
#include "usart.h"

namespace {

using sim::Time;
using sim::us;
namespace u = sim::usart;

constexpr uint32_t kUE = 1u << 0, kRE = 1u << 2, kTE = 1u << 3, kRXNEIE = 1u << 5;
constexpr uint32_t kFE = 1u << 1, kORE = 1u << 3, kRXNE = 1u << 5, kTC = 1u << 6, kTXE = 1u << 7;
constexpr uint32_t kOVRDIS = 1u << 12;
constexpr uint32_t kBrr57600 = 2917;  // 168 MHz / 57600
constexpr uint32_t kOrecf = 1u << 3;
constexpr uint32_t kApb2enr = sim::rcc::kBase + sim::rcc::APB2ENR, kUsart1En = 1u << 14;

// USART1 with its bus clock on, as the firmware's bring-up leaves it.
class UartModel : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        m().reg_write(kApb2enr, m().reg_read(kApb2enr) | kUsart1En);
    }
    uint32_t rd(uint32_t off) { return m().reg_read(u::kBase + off); }
    void wr(uint32_t off, uint32_t v) { m().reg_write(u::kBase + off, v); }
    void start(uint32_t cr1_extra = 0, uint32_t cr3 = 0) {
        wr(u::BRR, kBrr57600);
        wr(u::CR3, cr3);
        wr(u::CR1, kUE | kRE | kTE | cr1_extra);
        m().advance(frame());  // the idle frame that enabling TE sends
    }
    static Time frame() { return sim::bit_time_ps(57600) * 10 / 1000; }
    sim::UartPeer& peer() { return sim::uart_peer(); }
};

TEST_F(UartModel, TransmitterMovesTdrToTheLineAtTheBaudRate) {
    start();
    const Time t0 = m().now();
    wr(u::TDR, 0x31);
    const uint32_t after_first = rd(u::ISR);
    wr(u::TDR, 0x32);
    const uint32_t after_second = rd(u::ISR);
    m().advance(frame() + us(5));
    const uint32_t after_one_frame = rd(u::ISR);
    m().advance(frame());
    const uint32_t after_two_frames = rd(u::ISR);

    EXPECT_TRUE(after_first & kTXE) << "TDR went straight to the idle shift register";
    EXPECT_FALSE(after_first & kTC);
    EXPECT_FALSE(after_second & kTXE) << "second byte waits in TDR";
    EXPECT_TRUE(after_one_frame & kTXE);
    EXPECT_FALSE(after_one_frame & kTC);
    EXPECT_TRUE(after_two_frames & kTC);
    ASSERT_EQ(peer().available(), 2u);
    EXPECT_EQ(peer().pending()[0].value, 0x31);
    EXPECT_EQ(peer().pending()[1].value, 0x32);
    // Back to back: the second stop bit ends two frames after the first start.
    EXPECT_NEAR(double(peer().pending()[1].t - t0), double(2 * frame() - frame() / 20), double(us(1)));
}

TEST_F(UartModel, OverrunKeepsTheOlderByteUntilIcrClearsIt) {
    start();
    peer().send({0x41, 0x42});
    m().advance(3 * frame());
    const uint32_t isr = rd(u::ISR);
    const uint32_t rdr = rd(u::RDR);
    const uint32_t isr_after_read = rd(u::ISR);
    wr(u::ICR, kOrecf);
    const uint32_t isr_after_clear = rd(u::ISR);

    EXPECT_EQ(isr & (kRXNE | kORE), kRXNE | kORE);
    EXPECT_EQ(rdr, 0x41u);
    EXPECT_EQ(isr_after_read & (kRXNE | kORE), kORE) << "reading RDR leaves ORE";
    EXPECT_FALSE(isr_after_clear & kORE);
    EXPECT_EQ(sim::usart1_stats().overruns, 1u);

    SetUp();
    start(0, kOVRDIS);
    peer().send({0x41, 0x42});
    m().advance(3 * frame());
    EXPECT_FALSE(rd(u::ISR) & kORE);
    EXPECT_EQ(rd(u::RDR), 0x42u) << "with OVRDIS the newest byte overwrites";
}

TEST_F(UartModel, ConfigurationIsLockedWhileEnabledAndDisableResetsFlags) {
    start();
    peer().send({0x55});
    m().advance(2 * frame());
    wr(u::BRR, 1458);
    EXPECT_EQ(rd(u::BRR), kBrr57600);
    EXPECT_EQ(sim::usart1_stats().locked_writes, 1u);
    wr(u::CR1, 0);
    EXPECT_EQ(rd(u::ISR) & 0xFF, kTXE | kTC) << "UE cleared: only the reset flags remain";
    wr(u::BRR, 1458);
    EXPECT_EQ(rd(u::BRR), 1458u);
    EXPECT_EQ(sim::usart1_baud(), 168000000u / 1458);
}

// With USART1EN off nothing moves: TDR writes send nothing, the registers
// read 0, a frame from the peer is not received and the line stays low.
TEST_F(UartModel, DoesNothingWithoutItsClockEnable) {
    start();
    uint32_t isr_unclocked = 1, cr1_after = 0;
    bool line_unclocked = true;
    const uint64_t sent_before = sim::usart1_stats().bytes_sent;
    ASSERT_EQ(run([&] {
                  arch::reg_clear(kApb2enr, kUsart1En);
                  arch::reg_write(u::kBase + u::TDR, 0x55);
                  arch::reg_write(u::kBase + u::CR1, kUE | kRE | kTE | kRXNEIE);  // ignored
                  isr_unclocked = arch::reg_read(u::kBase + u::ISR);
                  peer().send({0x01});
                  sim::machine().advance(3 * frame());
                  line_unclocked = sim::machine().nvic.level[u::kIrq];
                  arch::reg_set(kApb2enr, kUsart1En);
                  cr1_after = arch::reg_read(u::kBase + u::CR1);
              }).kind,
              sim::BootEnd::Returned);
    EXPECT_EQ(isr_unclocked, 0u);
    EXPECT_FALSE(line_unclocked);
    EXPECT_EQ(sim::usart1_stats().bytes_sent, sent_before);
    EXPECT_EQ(cr1_after, kUE | kRE | kTE) << "the write while unclocked had no effect";
}

TEST_F(UartModel, InterruptLineFollowsEnabledFlags) {
    start();
    peer().send({0x01});
    m().advance(2 * frame());
    const bool without_enable = m().nvic.level[u::kIrq];
    wr(u::CR1, kUE | kRE | kTE | kRXNEIE);
    const bool with_enable = m().nvic.level[u::kIrq];
    rd(u::RDR);
    const bool after_read = m().nvic.level[u::kIrq];
    EXPECT_FALSE(without_enable);
    EXPECT_TRUE(with_enable);
    EXPECT_FALSE(after_read);
}

// The receiver samples the middle of each of its bits: a small rate error
// is tolerated as on the chip, a large one reads other values.
TEST_F(UartModel, ReceiverToleratesSmallRateErrorsOnly) {
    struct Case {
        uint32_t peer_baud;
        bool intact;
    } const cases[] = {
        {57600, true}, {58750, true}, {56450, true}, {63360, false}, {51840, false}, {115200, false},
    };
    const uint8_t data[] = {0x55, 0xAA, 0x0F, 0xF0, 0x81};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer_baud);
        SetUp();
        start();
        peer().set_baud(c.peer_baud);
        uint8_t got[8] = {};
        size_t n = 0;
        bool fe = false;
        for (uint8_t b : data) {
            peer().send({b});
            m().advance(sim::ms(1));
            if (rd(u::ISR) & kFE) fe = true;
            wr(u::ICR, kFE | kOrecf);
            if ((rd(u::ISR) & kRXNE) && n < sizeof got) got[n++] = uint8_t(rd(u::RDR));
        }
        const bool intact = !fe && n == sizeof data && std::equal(data, data + n, got);
        EXPECT_EQ(intact, c.intact);
    }
}

// A zero byte sent at half the rate still reads low at the receiver's stop
// bit: the byte arrives as 0x00 with a framing error.
TEST_F(UartModel, SlowZeroByteArrivesWithFramingError) {
    start();
    peer().set_baud(28800);
    peer().send({0x00});
    m().advance(sim::ms(1));
    const uint32_t isr = rd(u::ISR);
    EXPECT_EQ(isr & (kRXNE | kFE), kRXNE | kFE);
    EXPECT_EQ(rd(u::RDR), 0x00u);
    EXPECT_EQ(sim::usart1_stats().framing_errors, 1u);
}

}  // namespace
