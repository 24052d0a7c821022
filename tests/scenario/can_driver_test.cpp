// The FDCAN driver (ChibiOS::CANIface) as firmware on the modelled board:
// FDCAN1 model, its interrupt lines into the firmware's vectors, and the
// board's CAN bus with a scripted peer at 1 Mbit/s.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "arch.h"
#include "board/board.h"
#include "board/flash.h"
#include "board_fixture.h"
#include "can_bus.h"
#include "hal_chibios/CANFDIface.h"
#include "hal_chibios/system.h"
#include "os/ch.h"
#include "rcc.h"
#include "system_timer.h"

namespace {

using ChibiOS::CANIface;
using Orvel_HAL::CANFrame;
using sim::CanWireFrame;
using sim::Time;
using sim::us;
using sim::Width;

constexpr uint32_t kRate = 1000000;
// FDCAN1 registers and Tx buffers as the reference manual places them.
constexpr uint32_t NBTP = 0x1C, DBTP = 0x0C, CCCR = 0x18, IE = 0x54, ILS = 0x58, ILE = 0x5C, TXBTIE = 0xDC;
constexpr uint32_t RXGFC = 0x80, RXF1S = 0x98;
constexpr uint32_t kDbtpReset = 0x00000A33;
// Stride from one Tx element to the next: two header words (8 bytes) and 64 data bytes. Buffer 2
// therefore starts at 0x278 + 2 * 72 = 0x308, with its data 8 bytes further on.
constexpr uint32_t kTxBuf = 0x278, kElem = 72;
constexpr int kIrqLine0 = 21;

// The list size serves as both the length code and the number of bytes copied, so lists stay at 8
// bytes or fewer, where code and byte count agree. Tests that need a larger code set dlc by hand
// afterwards.
CANFrame std_frame(uint32_t id, std::initializer_list<uint8_t> data) {
    CANFrame f;
    f.id = id;
    f.dlc = uint8_t(data.size());
    std::copy(data.begin(), data.end(), f.payload);
    return f;
}

CanWireFrame wire(uint32_t id, std::initializer_list<uint8_t> data) {
    CanWireFrame f;
    f.id = id;
    f.dlc = uint8_t(data.size());
    std::copy(data.begin(), data.end(), f.data);
    return f;
}

struct Received {
    CANFrame frame;
    uint64_t time_us = 0;
    uint16_t flags = 0;
};

class CanDriver : public BoardTest {
protected:
    void SetUp() override { power_up(true); }
    // A fresh board; with `clocks`, set up as the firmware does (FDCAN runs
    // from the 16 MHz crystal), else left at the reset clocks (HSE off).
    void power_up(bool clocks) {
        BoardTest::SetUp();
        iface = std::make_unique<CANIface>(0);
        peer.clear();
        bus().attach(&peer);
        ASSERT_EQ(run([clocks] {
                      if (clocks) stm32_clock_init();
                      testsupport::start_system_timer();
                  }).kind,
                  sim::BootEnd::Returned);
    }
    void TearDown() override { bus().detach(&peer); }
    static sim::CanBus& bus() { return sim::machine().can_bus(); }
    static sim::Fdcan& can() { return sim::machine().board().fdcan1; }
    static uint32_t reg(uint32_t off) { return can().registers().read(off, Width::Word); }
    static uint32_t ram(uint32_t off) { return can().message_ram().read(off, Width::Word); }

    // A failed ASSERT_TRUE returns from this helper, not from the calling test. At 1 Mbit/s the 11
    // recessive bits take 11 µs, so 20 µs leaves some margin.
    void start() {
        bool ok = false;
        run([&] { ok = iface->init(kRate, 0, CANIface::ActiveMode); });
        ASSERT_TRUE(ok);
        idle(us(20));  // joins the bus after 11 recessive bits
    }
    // The firmware sleeps (interrupts run) for dt.
    void idle(Time dt) {
        // Time counts nanoseconds and the sleep counts microsecond ticks: us(20) is 20000, giving
        // 20 ticks. Anything below a microsecond is cut off.
        run([dt] { chThdSleep(sysinterval_t(dt / 1000)); });
    }
    // Each frame is fetched in its own run() until receive returns something other than 1. An
    // empty queue gives an empty vector, and draining also clears the way for a later check in the
    // same test.
    std::vector<Received> drain() {
        std::vector<Received> out;
        Received r;
        int16_t got = 0;
        do {
            run([&] { got = iface->receive(r.frame, r.time_us, r.flags); });
            if (got == 1) out.push_back(r);
        } while (got == 1);
        return out;
    }
    // Result is 1 when a buffer took the frame, 0 when all are busy and -1 when the frame is
    // refused. The default deadline is the largest 64-bit value, so it does not expire. Note that
    // flags come before the deadline here, the reverse of iface->send.
    int16_t send(const CANFrame& f, uint16_t flags = 0, uint64_t deadline = ~0ull) {
        int16_t result = 0;
        run([&] { result = iface->send(f, deadline, flags); });
        return result;
    }
    // Deadline 0 makes this a poll. Several tests call it for what select does besides reading:
    // expiring old frames, cancelling after a bus error and restarting from bus-off.
    bool select_read() {
        bool read = true, write = false, ready = false;
        run([&] { ready = iface->select(read, write, nullptr, 0); });
        return ready;
    }
    uint64_t micros() {
        uint64_t t = 0;
        run([&] { t = Orvel_HAL::micros64(); });
        return t;
    }

    std::unique_ptr<CANIface> iface;
    sim::CanPeer peer{sim::machine(), "peer", kRate};
};

TEST_F(CanDriver, InitProgramsTheControllerAndStartsIt) {
    // The second pass initialises the same object again through the two-argument overload and has
    // to leave the same register values.
    for (bool two_args : {false, true}) {
        bool ok = false, initialized = false;
        run([&] {
            ok = two_args ? iface->init(kRate, CANIface::ActiveMode) : iface->init(kRate, 0, CANIface::ActiveMode);
            initialized = iface->is_initialized();
        });
        EXPECT_TRUE(ok);
        EXPECT_TRUE(initialized);
        EXPECT_EQ(reg(NBTP), 0x00010500u);
        EXPECT_EQ(reg(DBTP), 0x00000A33u);  // reset value: no data rate given
        EXPECT_EQ(reg(IE), 0x0008009Bu);
        EXPECT_EQ(reg(ILS), 0x44u);
        EXPECT_EQ(reg(TXBTIE), 7u);
        EXPECT_EQ(reg(ILE), 3u);
        EXPECT_EQ(reg(CCCR) & 1u, 0u);
        EXPECT_EQ(iface->getNumFilters(), 80u);
        EXPECT_EQ(iface->get_iface_num(), 0);
    }
}

TEST_F(CanDriver, InitWithARateWithoutExactTimingFails) {
    // Both flags start at true, so a false result has to come from the driver and not from the
    // initial value.
    bool ok = true, initialized = true;
    run([&] {
        ok = iface->init(300000, 0, CANIface::ActiveMode);
        initialized = iface->is_initialized();
    });
    EXPECT_FALSE(ok);
    EXPECT_FALSE(initialized);
    EXPECT_EQ(reg(CCCR) & 1u, 0u);  // released from configuration mode all the same
}

// A data-phase rate goes to DBTP as DTSEG2 (bits 4..7), DTSEG1 (8..12) and
// DBRP (16..20); a rate without exact timing, or whose prescaler does not
// fit DBRP, fails init and leaves DBTP alone. FD operation stays off.
TEST_F(CanDriver, DataPhaseRateEncodingAndRefusal) {
    const struct {
        uint32_t rate;
        bool ok;
        uint32_t dbtp;
    } rows[] = {
        {500000, true, 0x00010C10},  // prescaler 2, 13 + 2 quanta
        {250000, true, 0x00030C10},
        {4000000, true, 0x00000100},
        {300000, false, kDbtpReset},
        {15625, false, kDbtpReset},  // prescaler 64: NBTP would take it, DBRP does not
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.rate);
        m().power_on_fresh();
        iface = std::make_unique<CANIface>(0);
        bool ok = !r.ok, initialized = !r.ok;
        run([&] {
            ok = iface->init(kRate, r.rate, CANIface::ActiveMode);
            initialized = iface->is_initialized();
        });
        EXPECT_EQ(ok, r.ok);
        EXPECT_EQ(initialized, r.ok);
        EXPECT_EQ(reg(DBTP), r.dbtp);
        EXPECT_EQ(reg(NBTP), 0x00010500u);
        EXPECT_EQ(reg(CCCR) & 0x301u, 0u);  // out of configuration, FDOE and BRSE clear
    }
}

// A controller that never answers (its clock stops whenever CCCR is read,
// so every read gives 0): init waits 250 ms of millis() for CCCR.INIT, then
// gives up with the system lock released.
TEST_F(CanDriver, CccrWaitGivesUpAfter250MsWithTheLockReleased) {
    m().on_reg_read = [](uint32_t addr) {
        if (addr == sim::fdcan::kBase + CCCR) can().set_clocked(false);
    };
    bool ok = true;
    uint32_t waited_ms = 0, basepri = 1;
    run([&] {
        const uint32_t t0 = Orvel_HAL::millis();
        ok = iface->init(kRate, 0, CANIface::ActiveMode);
        waited_ms = Orvel_HAL::millis() - t0;
        basepri = arch::get_basepri();
    });
    m().on_reg_read = nullptr;
    EXPECT_FALSE(ok);
    EXPECT_EQ(basepri, 0u);
    EXPECT_GE(waited_ms, 251u);
    EXPECT_LE(waited_ms, 252u);
}

// With the global filter sending standard frames to RX FIFO 1 (the driver
// never sets this itself), a frame is read from FIFO 1's elements and
// acknowledged through RXF1A.
TEST_F(CanDriver, FrameInRxFifo1IsReadAndAcknowledged) {
    bool ok = false;
    run([&] { ok = iface->init(kRate, 0, CANIface::FilterSetupMode); });
    ASSERT_TRUE(ok);
    constexpr uint32_t kAnfsToFifo1 = 1u << 4;
    can().registers().write(RXGFC, kAnfsToFifo1, Width::Word);
    ASSERT_EQ(reg(RXGFC), kAnfsToFifo1);
    run([&] { ok = iface->configureFilters(nullptr, 0); });
    ASSERT_TRUE(ok);
    idle(us(20));
    for (uint8_t i = 0; i < 4; ++i) peer.send(wire(0x123, {i, 0xA5, 0x5A}));
    idle(us(1000));
    EXPECT_EQ(reg(RXF1S) & 0x7Fu, 0u);  // fill level: every element acknowledged
    EXPECT_EQ(can().stats().messages_lost, 0u);
    const auto got = drain();
    ASSERT_EQ(got.size(), 4u);
    for (uint8_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].frame.id, 0x123u);
        EXPECT_EQ(got[i].frame.dlc, 3u);
        EXPECT_EQ(got[i].frame.payload[0], i);
        EXPECT_EQ(got[i].frame.payload[2], 0x5Au);
    }
}

TEST_F(CanDriver, FilterSetupModeWaitsForConfigureFilters) {
    bool ok = false, before = true, after = false, filters = false;
    run([&] {
        ok = iface->init(kRate, 0, CANIface::FilterSetupMode);
        before = iface->is_initialized();
        // An empty filter list is accepted and still completes the setup: is_initialized() turns
        // true here, although init had already returned true.
        filters = iface->configureFilters(nullptr, 0);
        after = iface->is_initialized();
    });
    EXPECT_TRUE(ok);
    EXPECT_FALSE(before);
    EXPECT_TRUE(filters);
    EXPECT_TRUE(after);
}

TEST_F(CanDriver, SecondInitKeepsClockNvicAndCountersButEmptiesTheQueue) {
    start();
    peer.send(wire(0x10, {1}));
    peer.send(wire(0x11, {2}));
    // Long enough for both short frames to arrive and be queued, so the second init has something
    // to empty. The count of 2 checked below must outlive the queue's contents.
    idle(us(500));
    const size_t resets_before = sim::rcc_write_log().size();
    m().nvic.enabled[kIrqLine0] = false;  // would come back if init enabled it again
    bool ok = false, empty = false;
    run([&] {
        ok = iface->init(kRate, 0, CANIface::ActiveMode);
        empty = iface->isRxBufferEmpty();
    });
    EXPECT_TRUE(ok);
    EXPECT_TRUE(empty);
    EXPECT_FALSE(m().nvic.enabled[kIrqLine0]);
    EXPECT_EQ(sim::rcc_write_log().size(), resets_before);  // no clock enable or reset pulse
    EXPECT_EQ(iface->get_stats().rx_queued, 2u);
}

TEST_F(CanDriver, OnlyInterfaceZeroExists) {
    // run() reports the firmware's halt as a result, so the test can check the reason text instead
    // of dying with it.
    const sim::BootEnd end = run([] {
        CANIface first;
        CANIface second;  // takes index 1
    });
    EXPECT_EQ(end.kind, sim::BootEnd::Halted);
    EXPECT_EQ(end.reason, "Bad CANIface index.");
}

TEST_F(CanDriver, ReceiveBeforeInitGivesNothing) {
    Received r;
    int16_t got = 1, sent = 1;
    // There is no start() here on purpose. The refusal comes before the attempt is counted, so
    // tx_attempted stays at 0.
    run([&] {
        got = iface->receive(r.frame, r.time_us, r.flags);
        sent = iface->send(std_frame(0x1, {}), ~0ull, 0);
    });
    EXPECT_EQ(got, 0);
    EXPECT_EQ(sent, -1);
    EXPECT_EQ(iface->get_stats().tx_attempted, 0u);
}

TEST_F(CanDriver, ClockEnableAndResetPulseComeFromRcc) {
    constexpr uint32_t kRccApb1enr1 = 0x40021058, kRccApb1rstr1 = 0x40021038, kFdcanBit = 1u << 25;
    constexpr uint32_t kNbtpAddr = 0x40006400 + NBTP, kCccrAddr = 0x40006400 + CCCR;
    uint32_t unclocked = 1, clocked = 0, after_pulse = 0;
    run([&] {
        arch::reg_clear(kRccApb1enr1, kFdcanBit);
        // INIT is set in CCCR after reset, so reading 0 shows that the clock gate is closed, not
        // that the register happens to be empty.
        unclocked = arch::reg_read(kCccrAddr);
        arch::reg_set(kRccApb1enr1, kFdcanBit);
        // NBTP is write-protected outside configuration mode, so this write must come before the
        // next one or the timing value would not stick.
        arch::reg_write(kCccrAddr, 3);  // INIT and CCE
        arch::reg_write(kNbtpAddr, 0x00010500);
        clocked = arch::reg_read(kNbtpAddr);
        // Reset is a pulse: the bit is set and then cleared. The value just written to NBTP must
        // be gone afterwards, replaced by the reset value.
        arch::reg_set(kRccApb1rstr1, kFdcanBit);
        arch::reg_clear(kRccApb1rstr1, kFdcanBit);
        after_pulse = arch::reg_read(kNbtpAddr);
    });
    EXPECT_EQ(unclocked, 0u);
    EXPECT_EQ(clocked, 0x00010500u);
    EXPECT_EQ(after_pulse, 0x06000A03u);
}

TEST_F(CanDriver, ReceivesStandardAndExtendedRemoteFrames) {
    start();
    EXPECT_FALSE(select_read());
    // A future deadline without an event handle: one check, no wait.
    bool read = true, write = false, ready = true;
    Time spent = 0;
    run([&] {
        const Time t0 = m().now();
        ready = iface->select(read, write, nullptr, Orvel_HAL::micros64() + 10000);
        spent = m().now() - t0;
    });
    EXPECT_FALSE(ready);
    EXPECT_LT(spent, us(50));
    CanWireFrame ext;
    // Received as 0xC1ABCDEF: the 29-bit id 0x01ABCDEF with the top two bits set to mark it
    // extended and remote.
    ext.id = 0x1ABCDEF;
    ext.extended = true;
    ext.remote = true;
    peer.send(wire(0x123, {0xA1, 0xB2, 0xC3}));
    peer.send(ext);
    idle(us(400));
    EXPECT_TRUE(select_read());
    const auto got = drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].frame.id, 0x123u);
    EXPECT_EQ(got[0].frame.dlc, 3u);
    EXPECT_FALSE(got[0].frame.fdf);
    EXPECT_EQ(got[0].flags, 0u);
    // The bytes past the length code read as zero.
    const uint8_t payload[8] = {0xA1, 0xB2, 0xC3, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(payload, payload + 8, got[0].frame.payload));
    EXPECT_EQ(got[1].frame.id, 0xC1ABCDEFu);
    // Stamped in the handler, within a few µs of the frame's end on the bus.
    const uint64_t end_us = micros() - (m().now() - peer.sent_times()[0]) / 1000;
    EXPECT_NEAR(double(got[0].time_us), double(end_us), 3.0);
}

TEST_F(CanDriver, FullReceiveQueueCountsOverrunsAndKeepsTheOldest) {
    start();
    // Nothing reads the queue while these arrive. A one-byte standard frame takes at most 65 bit
    // times with stuffing and spacing, so 130 frames need under 9 ms of the 20 ms below.
    for (uint32_t i = 0; i < 130; ++i) peer.send(wire(0x100 + (i & 0xFF), {uint8_t(i)}));
    idle(sim::ms(20));
    EXPECT_EQ(iface->get_stats().rx_queued, 127u);
    EXPECT_EQ(iface->get_stats().rx_queue_overrun, 3u);
    EXPECT_EQ(iface->get_stats().rx_queue_peak, CANIface::kRxQueueCapacity);
    uint32_t errors = 0;
    run([&] { errors = iface->getErrorCount(); });
    EXPECT_EQ(errors, 3u);
    const auto got = drain();
    ASSERT_EQ(got.size(), 127u);
    // Payloads 0 to 126 in order show that the three newest frames, 127 to 129, were the ones
    // dropped.
    for (uint32_t i = 0; i < 127; ++i) EXPECT_EQ(got[i].frame.payload[0], uint8_t(i));
}

TEST_F(CanDriver, TxElementsAndRefusals) {
    start();
    struct Seen {
        int calls = 0;
        static void cb(void* o, unsigned char, const CANFrame&) { ++static_cast<Seen*>(o)->calls; }
    } seen;
    // The callback must run once per accepted frame and not for refused ones. It keeps a raw
    // pointer to a local, so no frame may be sent after this test body ends.
    run([&] { iface->register_frame_callback({&seen, &Seen::cb}); });
    CANFrame ext_max;
    ext_max.id = 0x1FFFFFFF | CANFrame::IdFlagExtended;
    CANFrame std_remote;
    std_remote.id = 0x7FF | CANFrame::IdFlagRemote;
    CANFrame classic9 = std_frame(0x5, {});
    classic9.dlc = 9;
    CANFrame fd9 = classic9;
    fd9.fdf = true;
    CANFrame dlc16 = fd9;
    dlc16.dlc = 16;
    CANFrame error;
    error.id = CANFrame::IdFlagError;
    // Expected header words. A standard id sits 18 bits up: 0x7FF << 18 is 0x1FFC0000, and the
    // remote bit 0x20000000 makes 0x3FFC0000. An extended id is stored unshifted with bit 30 set.
    // In the second word the length code starts at bit 16, and the FD frame also sets bits 20 and
    // 21.
    const struct {
        CANFrame f;
        int16_t result;
        uint32_t t0, t1_without_mm;
    } rows[] = {
        {ext_max, 1, 0x5FFFFFFF, 0},
        {std_remote, 1, 0x3FFC0000, 0},
        {std_frame(0x123, {1, 2, 3, 4, 5, 6, 7, 8}), 1, 0x123u << 18, 8u << 16},
        {classic9, -1, 0, 0},
        {fd9, 1, 0x5u << 18, 9u << 16 | 1u << 20 | 1u << 21},
        {dlc16, -1, 0, 0},
        {error, -1, 0, 0},
    };
    int accepted = 0;
    for (const auto& r : rows) {
        uint32_t put = 0;
        // The put index names the buffer the next frame will use. It has to be read before send,
        // which moves it on; the driver also stores it in the top byte of the second word.
        run([&] { put = (arch::reg_read(0x40006400 + 0xC4) >> 16) & 3; });
        ASSERT_EQ(send(r.f), r.result) << std::hex << r.f.id;
        if (r.result != 1) continue;
        ++accepted;
        EXPECT_EQ(ram(kTxBuf + kElem * put), r.t0) << std::hex << r.f.id;
        EXPECT_EQ(ram(kTxBuf + kElem * put + 4), r.t1_without_mm | put << 24) << std::hex << r.f.id;
        // Lets the frame leave before the next row, so a refusal cannot be confused with full
        // buffers.
        idle(us(300));
    }
    // The third accepted frame, id 0x123, went to buffer 2, and the fourth did not overwrite it.
    // Its bytes 1, 2, 3, 4 read back as a little-endian word.
    EXPECT_EQ(ram(kTxBuf + kElem * 2 + 8), 0x04030201u);
    EXPECT_EQ(seen.calls, accepted);
    EXPECT_EQ(iface->get_stats().tx_refused, 3u);
    EXPECT_EQ(iface->get_stats().fd_tx_attempted, 1u);
}

TEST_F(CanDriver, ThreeTxBuffersThenBusyUntilACompletion) {
    bus().detach(&peer);  // nothing acknowledges: the frames stay pending
    start();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(send(std_frame(0x20 + uint32_t(i), {})), 1);
    // Full buffers give 0, meaning try again, and count as tx_fifo_full; -1 is kept for frames
    // that are refused.
    EXPECT_EQ(send(std_frame(0x23, {})), 0);
    EXPECT_EQ(iface->get_stats().tx_fifo_full, 1u);
    const CANFrame pending = std_frame(0x23, {});
    bool read = false, write = true, ready = true;
    run([&] { ready = iface->select(read, write, &pending, 0); });
    EXPECT_FALSE(ready);
    EXPECT_FALSE(write);
    bus().attach(&peer);
    idle(us(1000));
    EXPECT_EQ(iface->get_stats().tx_completed, 3u);  // each counted once though TXBTO stays set
    // select overwrites write with its answer, false from the call above, so the request has to be
    // set again.
    write = true;
    run([&] { ready = iface->select(read, write, &pending, 0); });
    EXPECT_TRUE(ready);
    EXPECT_EQ(send(pending), 1);
    idle(us(300));
    EXPECT_EQ(iface->get_stats().tx_completed, 4u);
    EXPECT_EQ(peer.received().size(), 4u);
}

TEST_F(CanDriver, EchoOnlyOnceAFrameWasReceived) {
    start();
    EXPECT_EQ(send(std_frame(0x30, {1}), CANIface::FlagEcho), 1);
    idle(us(300));
    EXPECT_TRUE(drain().empty());
    // Receiving this frame is what turns echoes on. It is drained first, so that the later drain
    // holds the echo alone.
    peer.send(wire(0x31, {}));
    idle(us(300));
    ASSERT_EQ(drain().size(), 1u);
    EXPECT_EQ(send(std_frame(0x32, {2}), CANIface::FlagEcho), 1);
    idle(us(300));
    const auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].flags, CANIface::FlagEcho);
    EXPECT_EQ(got[0].frame.id, 0x32u);
    EXPECT_EQ(got[0].time_us, iface->get_stats().last_tx_done_us);
}

TEST_F(CanDriver, DeadlineCancelsAPendingFrameOnceJustAfterIt) {
    bus().detach(&peer);
    start();
    const uint64_t deadline = micros() + 1000;
    ASSERT_EQ(send(std_frame(0x40, {}), 0, deadline), 1);
    // The time is passed in, so no waiting is needed. At exactly the deadline the frame stays; one
    // microsecond later it is cancelled.
    run([&] { iface->discardTimedOutTxMailboxes(deadline); });
    EXPECT_EQ(iface->get_stats().tx_expired, 0u);
    run([&] { iface->discardTimedOutTxMailboxes(deadline + 1); });
    EXPECT_EQ(iface->get_stats().tx_expired, 1u);
    idle(us(500));  // the attempt on the bus ends, then the cancellation
    run([&] { iface->discardTimedOutTxMailboxes(deadline + 100); });
    EXPECT_EQ(iface->get_stats().tx_expired, 1u);
    bus().attach(&peer);
    // With a peer present again, a frame still pending would now be acknowledged and received, so
    // silence proves the cancellation.
    idle(us(500));
    EXPECT_TRUE(peer.received().empty());
    EXPECT_EQ(iface->get_stats().tx_completed, 0u);
    // select does the same on its own clock.
    bus().detach(&peer);
    // The deadline is the current time: the frame is still accepted, but has expired by the time
    // select runs 10 µs later.
    ASSERT_EQ(send(std_frame(0x41, {}), 0, micros()), 1);
    idle(us(10));
    select_read();
    EXPECT_EQ(iface->get_stats().tx_expired, 2u);
}

// A cancelled buffer behind the head keeps its place in the Tx FIFO until
// the head leaves: the driver must not be handed a buffer still pending.
TEST_F(CanDriver, DeadlineCancelInTheTxFifoAtTheHeadAndBehindIt) {
    const struct {
        const char* where;
        uint32_t cancelled;            // buffer whose deadline passes
        bool accepts_while_blocked;    // a fourth frame before the head left
        std::vector<uint32_t> on_bus;  // identifiers in bus order
    } rows[] = {
        {"head", 0, true, {0x11, 0x12, 0x13}},
        {"behind the head", 1, false, {0x10, 0x12, 0x13}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.where);
        bus().detach(&peer);  // the head retries on the bus meanwhile
        peer.clear();
        start();
        const uint32_t expired = iface->get_stats().tx_expired;
        const uint64_t soon = micros() + 100, late = ~0ull;
        for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(send(std_frame(0x10 + i, {}), 0, i == r.cancelled ? soon : late), 1);
        run([&] { iface->discardTimedOutTxMailboxes(soon + 1); });
        idle(us(300));  // a cancel of the frame on the bus waits for its attempt to end
        EXPECT_EQ(iface->get_stats().tx_expired, expired + 1);
        const int16_t early = send(std_frame(0x13, {}));
        EXPECT_EQ(early, r.accepts_while_blocked ? 1 : 0);
        bus().attach(&peer);
        idle(us(1000));
        if (early == 0) {
            EXPECT_EQ(send(std_frame(0x13, {})), 1);
        }
        idle(us(500));
        std::vector<uint32_t> ids;
        for (const auto& got : peer.received()) ids.push_back(got.frame.id);
        EXPECT_EQ(ids, r.on_bus);
    }
}

// The bit timing is computed for a 16 MHz kernel clock: any other choice of
// RCC_CCIPR.FDCANSEL, or the crystal not running, keeps the node off the bus.
TEST_F(CanDriver, KernelClockFollowsFdcanselAndTheCrystal) {
    constexpr uint32_t kRccCcipr = 0x40021088, kFdcanselPos = 24, kFdcanselMsk = 3u << kFdcanselPos;
    const struct {
        const char* name;
        uint32_t fdcansel;
        bool clocks;  // the firmware's clock set-up ran (HSE started)
        bool on_bus;
    } rows[] = {
        {"HSE", 0, true, true},
        {"PLL Q, not enabled by the firmware", 1, true, false},
        {"PCLK1 at 168 MHz", 2, true, false},
        {"reserved", 3, true, false},
        {"HSE not started", 0, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        power_up(r.clocks);
        run([&] {
            const uint32_t others = arch::reg_read(kRccCcipr) & ~kFdcanselMsk;
            arch::reg_write(kRccCcipr, others | r.fdcansel << kFdcanselPos);
        });
        start();
        peer.send(wire(0x61, {1}));
        EXPECT_EQ(send(std_frame(0x60, {2})), 1);
        idle(us(1000));
        EXPECT_EQ(peer.received().size(), r.on_bus ? 1u : 0u);
        EXPECT_EQ(drain().size(), r.on_bus ? 1u : 0u);
    }
}

TEST_F(CanDriver, ALoggedBusErrorCancelsOnlyFramesThatAskedForIt) {
    bus().detach(&peer);  // every attempt ends in an acknowledgement error
    start();
    // The flagged frame has the lower id and was queued first, so if it were still pending the
    // peer would receive it along with 0x59.
    ASSERT_EQ(send(std_frame(0x58, {}), CANIface::FlagCancelOnError), 1);
    ASSERT_EQ(send(std_frame(0x59, {})), 1);
    idle(us(300));
    select_read();
    EXPECT_EQ(iface->get_stats().tx_cancelled_on_error, 1u);
    EXPECT_NE(iface->get_stats().last_error_counters, 0u);
    bus().attach(&peer);
    idle(us(500));
    ASSERT_EQ(peer.received().size(), 1u);
    EXPECT_EQ(peer.received()[0].frame.id, 0x59u);
}

TEST_F(CanDriver, UnacknowledgedFrameRetriesBusOffAndRestartFromSelect) {
    bus().detach(&peer);
    start();
    ASSERT_EQ(send(std_frame(0x50, {5})), 1);
    idle(sim::ms(20));
    // Alone on the bus: acknowledgement errors up to error passive, then
    // retries without counting further (the chip never goes bus-off so).
    EXPECT_EQ(can().counters().tec, 128u);
    EXPECT_FALSE(iface->is_busoff());
    // Errors on the wire push it over 255.
    bus().corrupt_from(&can(), 1000);
    idle(sim::ms(20));
    EXPECT_TRUE(iface->is_busoff());
    EXPECT_EQ(reg(CCCR) & 1u, 1u);
    bus().corrupt_from(&can(), 0);
    bus().attach(&peer);
    // The restart happens inside select, which clears INIT; false just means there is nothing to
    // read. The corruption is stopped and the peer attached beforehand, so the recovery and the
    // retry can succeed.
    EXPECT_FALSE(select_read());
    EXPECT_FALSE(iface->is_busoff());
    EXPECT_EQ(iface->get_stats().busoff_restarts, 1u);
    EXPECT_EQ(reg(CCCR) & 1u, 0u);
    // Recovery takes 128 sequences of 11 recessive bits, 1408 µs at this rate; the other 300 µs
    // are for the pending frame.
    idle(us(128 * 11 + 300));  // recovery, then the frame still pending goes out
    ASSERT_EQ(peer.received().size(), 1u);
    EXPECT_EQ(peer.received()[0].frame.data[0], 5u);
    EXPECT_EQ(can().counters().tec, 0u);
}

TEST_F(CanDriver, FramesArrivingDuringAFlashEraseAreLostInTheFifo) {
    start();
    constexpr uint32_t kPage = 60;
    const uint32_t addr = 0x08000000 + kPage * 2048;
    const uint32_t word[2] = {0x12345678, 0x9ABCDEF0};
    run([&] { ASSERT_TRUE(stm32_flash_write(addr, word, sizeof word)); });
    // These are only queued here. They go out while the erase below holds the CPU, when no
    // interrupt handler can empty the receive FIFO.
    for (uint8_t i = 0; i < 10; ++i) peer.send(wire(0x60, {i}));
    bool erased = false;
    run([&] { erased = stm32_flash_erasepage(kPage); });  // the CPU stalls for the erase
    ASSERT_TRUE(erased);
    idle(us(100));
    // The hardware FIFO holds three frames: 0, 1 and 2 stay and the other seven are lost. The
    // model counts each lost message, while the driver's own count is checked only for being at
    // least 1.
    EXPECT_EQ(can().stats().messages_lost, 7u);
    EXPECT_EQ(iface->get_stats().rx_queued, 3u);
    EXPECT_GE(iface->get_stats().rx_fifo_lost, 1u);
    const auto got = drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].frame.payload[0], 2u);
}

TEST_F(CanDriver, LoopBackWithAPeerAtOneMegabit) {
    constexpr Time kAnswerDelay = us(150);
    // The peer answers each frame 150 µs after its end and returns the first data byte, which ties
    // the answer to the request.
    peer.on_frame = [&](sim::CanPeer& self, const sim::CanPeer::Received& r) {
        CanWireFrame answer = wire(0x71, {r.frame.data[0], 0x55, 0xAA, 0x0F});
        self.send_at(r.t + kAnswerDelay, answer);
    };
    start();
    const CANFrame request = std_frame(0x70, {0x42, 1, 2, 3, 4, 5, 6, 7});
    uint64_t sent_at = 0;
    run([&] {
        // Read in the same run() as the send, so that switching between test and firmware adds
        // nothing to the measured time.
        sent_at = Orvel_HAL::micros64();
        iface->send(request, ~0ull, 0);
    });
    idle(us(1000));
    const auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame.payload[0], 0x42u);
    CanWireFrame req_wire = wire(0x70, {0x42, 1, 2, 3, 4, 5, 6, 7});
    const uint32_t request_bits = sim::can_frame_bits(req_wire);
    const uint32_t answer_bits = sim::can_frame_bits(wire(0x71, {0x42, 0x55, 0xAA, 0x0F}));
    // 1 µs per bit; the handlers stamp within a microsecond or two.
    const uint64_t done = iface->get_stats().last_tx_done_us;
    EXPECT_NEAR(double(done - sent_at), double(request_bits), 2.0);
    // From the end of the request to the answer's stamp is the peer's 150 µs delay plus one
    // microsecond per answer bit, stuff bits included.
    EXPECT_NEAR(double(got[0].time_us - done), double(kAnswerDelay / 1000 + answer_bits), 2.0);
}

}  // namespace
