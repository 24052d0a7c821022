// The CAN bus model with scripted peers: frame length with stuff bits,
// arbitration, acknowledgement, error counting and the injected faults.
#include <gtest/gtest.h>

#include "can_bus.h"
#include "test_context.h"

namespace {

using sim::CanPeer;
using sim::CanWireFrame;
using sim::Time;
using sim::us;

// A dlc of 0xFF means "use the number of data bytes"; a remote frame can give its length code
// explicitly. The list must fit the frame's data array, as the copy does not check it.
CanWireFrame frame(uint32_t id, bool ext, bool rtr, std::initializer_list<uint8_t> data, uint8_t dlc = 0xFF) {
    CanWireFrame f;
    f.id = id;
    f.extended = ext;
    f.remote = rtr;
    f.dlc = dlc == 0xFF ? uint8_t(data.size()) : dlc;
    std::copy(data.begin(), data.end(), f.data);
    return f;
}

// Worked example for the first row: an empty standard frame has 44 bits, 34 of them subject to
// stuffing. With identifier, length and CRC all zero, a stuff bit follows every fifth bit, which
// adds 6 and gives 50.
TEST(CanFrameBits, CountsStuffBitsUpToTheCrc) {
    const struct {
        CanWireFrame f;
        uint32_t bits;
    } rows[] = {
        {frame(0x000, false, false, {}), 50},
        {frame(0x7FF, false, false, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 123},
        {frame(0x123, false, false, {1, 2, 3}), 72},
        {frame(0x1ABCDEF, true, true, {}, 0), 69},
        {frame(0x1ABCDEF, true, false, {0, 0, 0, 0, 0, 0, 0, 0}), 143},
        {frame(0x555, false, false, {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}), 109},
    };
    for (const auto& r : rows) EXPECT_EQ(sim::can_frame_bits(r.f), r.bits) << std::hex << r.f.id;
}

// Three peers at 1 Mbit/s, so one bit lasts 1 us and bit counts can be read as microseconds. The
// context is declared first because the bus and peers are built on it and must be destroyed before
// it.
class Bus : public ::testing::Test {
protected:
    Bus() : bus(ctx, "test"), a(ctx, "a", 1000000), b(ctx, "b", 1000000), c(ctx, "c", 1000000) {
        ctx.add(&bus);
        for (CanPeer* p : {&a, &b, &c}) bus.attach(p);
    }
    testsupport::TestContext ctx;
    sim::CanBus bus;
    CanPeer a, b, c;
};

// A dominant 0 overrides a recessive 1. An extended identifier has its 11 base bits on top, so
// 0x100 << 18 ties with standard 0x100 and the bits after the base decide.
TEST_F(Bus, LowestArbitrationFieldWinsAsOnTheWire) {
    const struct {
        CanWireFrame first, second;  // first must win
    } rows[] = {
        {frame(0x100, false, false, {}), frame(0x100u << 18, true, false, {})},  // standard before extended, same base
        {frame(0x100, false, true, {}), frame(0x100u << 18, true, false, {})},   // even a standard remote frame
        {frame(0x100, false, false, {}), frame(0x100, false, true, {})},         // data before remote
        {frame(0x0FF << 18 | 5, true, false, {}), frame(0x100, false, false, {})},  // lower base identifier
        {frame(0x10, true, false, {}), frame(0x11, true, false, {})},
    };
    for (const auto& r : rows) {
        c.clear();
        // The expected loser is queued first, so sending order cannot produce the right result by
        // accident.
        a.send(r.second);
        b.send(r.first);
        ctx.run_for(us(1000));
        // The loser retries by itself, so the listening peer gets both frames.
        ASSERT_EQ(c.received().size(), 2u);
        EXPECT_EQ(c.received()[0].frame, r.first) << std::hex << r.first.id;
    }
}

TEST_F(Bus, FramesLastTheirBitCountAndFollowAfterIntermission) {
    const CanWireFrame f = frame(0x123, false, false, {1, 2, 3});
    a.send(f);
    a.send(f);
    ctx.run_for(us(1000));
    ASSERT_EQ(a.sent_times().size(), 2u);
    EXPECT_EQ(a.sent_times()[0], us(72));
    // Three bits of intermission separate the frames, so the second ends at 147 us.
    EXPECT_EQ(a.sent_times()[1], us(72 + 3 + 72));
    ASSERT_EQ(b.received().size(), 2u);
    EXPECT_EQ(b.received()[0].t, us(72));
}

TEST_F(Bus, AloneOnTheBusANodeRetriesUpToErrorPassiveOnly) {
    bus.detach(&b);
    bus.detach(&c);
    a.send(frame(0x1, false, false, {}));
    // An unacknowledged try adds 8 to the transmit error counter, so 16 tries reach 128.
    ctx.run_for(us(100000));
    EXPECT_EQ(a.counters().tec, 128u);  // ack errors stop counting once error passive
    EXPECT_FALSE(a.counters().bus_off());
    EXPECT_EQ(a.queued(), 1u);
    bus.attach(&b);
    ctx.run_for(us(1000));
    EXPECT_EQ(a.queued(), 0u);
    EXPECT_EQ(b.received().size(), 1u);
    // The acknowledged retry takes one off.
    EXPECT_EQ(a.counters().tec, 127u);
}

TEST_F(Bus, ANodeAtAnotherRateSeesOnlyErrorsAndGivesNoAck) {
    // This peer runs at the sender's rate and would acknowledge the frame.
    bus.detach(&c);
    b.set_bitrate(500000);
    a.send(frame(0x1, false, false, {}));
    ctx.run_for(us(2000));
    EXPECT_TRUE(b.received().empty());
    EXPECT_GT(b.counters().rec, 0u);
    EXPECT_GT(a.counters().tec, 0u);
    EXPECT_EQ(a.queued(), 1u);
}

TEST_F(Bus, InjectedFaults) {
    // Dropped for one receiver only: the others acknowledge and receive.
    bus.drop_next_for(&b);
    a.send(frame(0x10, false, false, {1}));
    ctx.run_for(us(500));
    EXPECT_TRUE(b.received().empty());
    EXPECT_EQ(c.received().size(), 1u);

    // Corrupted once: error frames, one retry, delivered once.
    c.clear();
    bus.corrupt_next();
    a.send(frame(0x11, false, false, {2}));
    ctx.run_for(us(500));
    EXPECT_EQ(c.received().size(), 1u);
    // The dropped frame before cost the sender nothing, because the other peer acknowledged it;
    // the counter starts from 0.
    EXPECT_EQ(a.counters().tec, 7u);  // +8, then -1 for the success
    EXPECT_EQ(c.counters().rec, 0u);  // +1, then -1
    EXPECT_EQ(bus.error_frames(), 1u);
}

TEST_F(Bus, ABabblerStarvesLowerPrioritiesUntilItsErrorsTakeItOff) {
    sim::CanBabbler babbler("babbler", 1000000, frame(0x001, false, false, {0xEE}));
    bus.attach(&babbler);
    a.send(frame(0x100, false, false, {}));
    ctx.run_for(us(5000));
    EXPECT_EQ(a.queued(), 1u);
    EXPECT_GT(babbler.sent(), 50u);
    // Well above the 32 failures needed, so no successful frame in between lowers the counter: 32
    // * 8 = 256.
    bus.corrupt_from(&babbler, 1000);
    ctx.run_for(us(10000));
    EXPECT_TRUE(babbler.counters().bus_off());  // 32 errors: TEC above 255
    EXPECT_EQ(a.queued(), 0u);
    // The babbler is local to this test while the bus outlives it, so it must be detached before
    // it is destroyed.
    bus.detach(&babbler);
}

TEST_F(Bus, APeerAnswersAfterItsDelay) {
    constexpr Time kDelay = us(250);
    b.on_frame = [&](CanPeer& self, const CanPeer::Received& r) {
        // The delay counts from the end of the request, and the identifier check keeps other
        // frames unanswered.
        if (r.frame.id == 0x20) self.send_at(r.t + kDelay, frame(0x21, false, false, {r.frame.data[0]}));
    };
    a.send(frame(0x20, false, false, {7}));
    ctx.run_for(us(2000));
    ASSERT_EQ(a.received().size(), 1u);
    const Time request_end = a.sent_times().at(0);
    // Stuffing depends on the content, so the length is taken from a frame with the same echoed
    // byte. A bit lasts 1000 time units.
    const Time answer_bits = sim::can_frame_bits(frame(0x21, false, false, {7}));
    EXPECT_EQ(a.received()[0].t, request_end + kDelay + answer_bits * 1000);
    EXPECT_EQ(a.received()[0].frame.data[0], 7u);
}

}  // namespace
