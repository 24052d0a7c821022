// The FDCAN1 model on a bus with a scripted peer, driven through its
// registers as the reference manual describes them (offsets and bits are
// written out here, not taken from the model or the firmware).
#include <gtest/gtest.h>

#include <cstring>

#include "can_bus.h"
#include "fdcan.h"
#include "test_context.h"

namespace {

using sim::CanWireFrame;
using sim::Time;
using sim::us;
using sim::Width;

constexpr uint32_t CCCR = 0x18, NBTP = 0x1C, DBTP = 0x0C, ECR = 0x40, PSR = 0x44, IR = 0x50, IE = 0x54, ILS = 0x58,
                   ILE = 0x5C, RXGFC = 0x80, RXF0S = 0x90, RXF0A = 0x94, RXF1S = 0x98, TXBC = 0xC0, TXFQS = 0xC4,
                   TXBRP = 0xC8, TXBAR = 0xCC, TXBCR = 0xD0, TXBTO = 0xD4, TXBCF = 0xD8, TXBTIE = 0xDC;
constexpr uint32_t INIT = 1, CCE = 2;
constexpr uint32_t kNbtp1M = 0x00010500, kNbtp500k = 0x00010C01;
constexpr uint32_t kRxFifo0 = 0x0B0, kRxFifo1 = 0x188, kTxBuf = 0x278, kElem = 72;

CanWireFrame std_frame(uint32_t id, std::initializer_list<uint8_t> data) {
    CanWireFrame f;
    f.id = id;
    f.dlc = uint8_t(data.size());
    std::copy(data.begin(), data.end(), f.data);
    return f;
}

class FdcanModel : public ::testing::Test {
protected:
    FdcanModel() : bus(ctx, "test"), can(ctx), peer(ctx, "peer", 1000000) {
        ctx.add(&can.registers());
        ctx.add(&bus);
        can.attach(&bus);
        bus.attach(&peer);
    }
    uint32_t rd(uint32_t off) { return can.registers().read(off, Width::Word); }
    void wr(uint32_t off, uint32_t v) { can.registers().write(off, v, Width::Word); }
    uint32_t ram(uint32_t off) { return can.message_ram().read(off, Width::Word); }
    void set_ram(uint32_t off, uint32_t v) { can.message_ram().write(off, v, Width::Word); }
    // Configuration mode, bit timing, then running on the bus.
    void start(uint32_t nbtp = kNbtp1M) {
        wr(CCCR, INIT);
        wr(CCCR, INIT | CCE);
        wr(NBTP, nbtp);
        wr(CCCR, 0);
        ctx.run_for(us(100));  // 11 recessive bits to join, at 250 kbit/s too
    }
    // A standard data frame into Tx buffer i, then its add request.
    void queue_tx(uint32_t i, uint32_t id, uint8_t dlc, uint32_t w0 = 0) {
        set_ram(kTxBuf + kElem * i, id << 18);
        set_ram(kTxBuf + kElem * i + 4, uint32_t(dlc) << 16);
        set_ram(kTxBuf + kElem * i + 8, w0);
        wr(TXBAR, 1u << i);
    }
    testsupport::TestContext ctx;
    sim::CanBus bus;
    sim::Fdcan can;
    sim::CanPeer peer;
};

TEST_F(FdcanModel, ResetValuesAndConfigurationProtection) {
    EXPECT_EQ(rd(CCCR), INIT);
    EXPECT_EQ(rd(NBTP), 0x06000A03u);
    EXPECT_EQ(rd(DBTP), 0x00000A33u);
    EXPECT_EQ(rd(TXFQS), 3u);
    EXPECT_EQ(rd(PSR), 0x707u);

    wr(NBTP, kNbtp500k);  // INIT without CCE: ignored
    EXPECT_EQ(rd(NBTP), 0x06000A03u);
    wr(CCCR, CCE);  // CCE without INIT: INIT is cleared, CCE not set
    EXPECT_EQ(rd(CCCR) & (INIT | CCE), 0u);
    wr(NBTP, kNbtp500k);
    EXPECT_EQ(rd(NBTP), 0x06000A03u);
    wr(CCCR, INIT);
    wr(CCCR, INIT | CCE);
    wr(NBTP, kNbtp500k);
    wr(TXBC, 1u << 24);
    EXPECT_EQ(rd(NBTP), kNbtp500k);
    EXPECT_EQ(rd(TXBC), 1u << 24);
    wr(TXBAR, 1);  // add requests wait for CCE to clear
    EXPECT_EQ(rd(TXBRP), 0u);
    wr(CCCR, 0);
    EXPECT_EQ(rd(CCCR) & CCE, 0u);  // cleared with INIT
    EXPECT_GE(can.stats().ignored_writes, 3u);
}

TEST_F(FdcanModel, NbtpSetsTheBitTimeOnTheBus) {
    const struct {
        uint32_t nbtp;
        uint64_t bitrate;
    } rows[] = {{kNbtp1M, 1000000}, {kNbtp500k, 500000}, {0x00030C01, 250000}, {0x06000A03, 1000000}};
    for (const auto& r : rows) {
        start(r.nbtp);
        EXPECT_EQ(can.bitrate(), r.bitrate);
        peer.set_bitrate(r.bitrate);
        peer.clear();
        const Time t0 = ctx.now();
        queue_tx(0, 0x123, 3, 0x030201);
        ctx.run_for(us(2000));
        ASSERT_EQ(peer.received().size(), 1u) << r.nbtp;
        // 72 bits with stuffing for this frame.
        EXPECT_EQ(peer.received()[0].t - t0, 72 * 1000000000ull / r.bitrate) << r.nbtp;
        EXPECT_EQ(peer.received()[0].frame, std_frame(0x123, {1, 2, 3}));
    }
}

TEST_F(FdcanModel, TxFifoOfThreeBuffersInRequestOrder) {
    start();
    wr(TXBTIE, 7);
    wr(IE, 1u << 7);   // TC
    wr(ILS, 1u << 2);  // SMSG group to line 1
    wr(ILE, 3);
    peer.clear();
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t fqs = rd(TXFQS);
        EXPECT_EQ(fqs & 7, 3 - i);
        EXPECT_EQ((fqs >> 16) & 3, i);  // put index
        queue_tx(i, 0x300 - i, 1, i);   // decreasing identifiers: the FIFO ignores priority
    }
    EXPECT_EQ(rd(TXFQS) & (1u << 21), 1u << 21);
    EXPECT_EQ(rd(TXBRP), 7u);
    wr(TXBAR, 1);  // already pending: ignored
    ctx.run_for(us(1000));
    ASSERT_EQ(peer.received().size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(peer.received()[i].frame.id, 0x300 - i);
    EXPECT_EQ(rd(TXBTO), 7u);
    EXPECT_EQ(rd(TXBRP), 0u);
    EXPECT_EQ(rd(TXFQS), 3u | 0u << 8 | 0u << 16);
    EXPECT_TRUE(ctx.irq(22));
    EXPECT_FALSE(ctx.irq(21));
    wr(IR, 1u << 7);
    EXPECT_FALSE(ctx.irq(22));
}

TEST_F(FdcanModel, CancelOfAWaitingBufferSetsTxbcf) {
    start();
    wr(CCCR, INIT);  // stopped: requests stay pending
    queue_tx(0, 0x10, 0);
    queue_tx(1, 0x11, 0);
    wr(TXBCR, 2);
    EXPECT_EQ(rd(TXBRP), 1u);
    EXPECT_EQ(rd(TXBCF), 2u);
    EXPECT_EQ(rd(TXFQS), 1u | 0u << 8 | 2u << 16);  // behind the head: free level and indices unchanged
    wr(CCCR, 0);
    ctx.run_for(us(500));
    ASSERT_EQ(peer.received().size(), 1u);
    EXPECT_EQ(peer.received()[0].frame.id, 0x10u);
    EXPECT_EQ(rd(TXFQS), 3u | 2u << 8 | 2u << 16);  // the get index skipped buffer 1
}

TEST_F(FdcanModel, RxFifoElementsFillLevelAcknowledgeAndMessageLost) {
    start();
    CanWireFrame ext;
    ext.id = 0x1ABCDEF;
    ext.extended = true;
    ext.remote = true;
    ext.dlc = 2;
    peer.send(ext);
    for (uint8_t i = 0; i < 3; ++i) peer.send(std_frame(0x100 + i, {i, 0xAA}));
    ctx.run_for(us(1000));
    // Element 0: extended remote; element 1: standard data.
    EXPECT_EQ(ram(kRxFifo0), 0x1ABCDEFu | 1u << 30 | 1u << 29);
    EXPECT_EQ((ram(kRxFifo0 + 4) >> 16) & 0xF, 2u);
    EXPECT_EQ(ram(kRxFifo0 + kElem), 0x100u << 18);
    EXPECT_EQ(ram(kRxFifo0 + kElem + 8) & 0xFFFF, 0xAA00u);
    const uint32_t s = rd(RXF0S);
    EXPECT_EQ(s & 0xF, 3u);               // fill level
    EXPECT_EQ((s >> 8) & 3, 0u);          // get index
    EXPECT_EQ(s & (1u << 24), 1u << 24);  // full
    EXPECT_EQ(s & (1u << 25), 1u << 25);  // the fourth frame was lost
    EXPECT_EQ(rd(IR) & 0x7, 0x7u);        // RF0N, RF0F, RF0L
    EXPECT_EQ(can.stats().messages_lost, 1u);
    wr(RXF0A, 1);  // elements 0 and 1 read
    EXPECT_EQ(rd(RXF0S) & 0x30F, 1u | 2u << 8);
    wr(IR, 1u << 2);
    EXPECT_EQ(rd(RXF0S) & (1u << 25), 0u);
}

TEST_F(FdcanModel, GlobalFilterRoutesOrRejects) {
    const struct {
        uint32_t rxgfc;
        bool remote;
        int fifo;  // -1 rejected
    } rows[] = {{0, false, 0}, {1u << 4, false, 1}, {2u << 4, false, -1}, {1u << 1, true, -1}, {1u << 0, true, 0}};
    for (const auto& r : rows) {
        wr(CCCR, INIT);
        wr(CCCR, INIT | CCE);  // also empties both FIFOs
        wr(RXGFC, r.rxgfc);
        wr(CCCR, 0);
        ctx.run_for(us(20));
        CanWireFrame f = std_frame(0x55, {});
        f.remote = r.remote;
        peer.send(f);
        ctx.run_for(us(200));
        EXPECT_EQ(rd(RXF0S) & 0xF, r.fifo == 0 ? 1u : 0u) << r.rxgfc;
        EXPECT_EQ(rd(RXF1S) & 0xF, r.fifo == 1 ? 1u : 0u) << r.rxgfc;
    }
}

TEST_F(FdcanModel, InterruptGroupsGoToTheLineIlsSelects) {
    start();
    wr(IE, 1u << 0);  // RF0N
    wr(ILE, 1);
    peer.send(std_frame(0x1, {}));
    ctx.run_for(us(200));
    EXPECT_TRUE(ctx.irq(21));
    wr(ILS, 1);  // RXFIFO0 group to line 1, which is not enabled
    EXPECT_FALSE(ctx.irq(21));
    EXPECT_FALSE(ctx.irq(22));
    wr(ILE, 2);
    EXPECT_TRUE(ctx.irq(22));
    wr(IE, 0);
    EXPECT_FALSE(ctx.irq(22));
    EXPECT_EQ(rd(IR) & 1u, 1u);  // the flag itself stays set whatever IE says
}

TEST_F(FdcanModel, BusOffSetsInitAndRecoversAfter128IdleSequences) {
    start();
    wr(IE, 1u << 19);
    wr(ILS, 1u << 6);
    wr(ILE, 2);
    bus.corrupt_from(&can, 1000);
    queue_tx(0, 0x7, 0);
    ctx.run_for(us(20000));
    EXPECT_TRUE(can.bus_off());
    EXPECT_EQ(rd(CCCR) & INIT, INIT);
    EXPECT_EQ(rd(PSR) & (1u << 7), 1u << 7);
    const uint32_t ecr = rd(ECR);
    EXPECT_EQ(ecr & 0xFF, 0xFFu);           // TEC shows its top
    EXPECT_EQ((ecr >> 16) & 0xFF, 32u);     // 32 errors logged
    EXPECT_EQ((rd(ECR) >> 16) & 0xFF, 0u);  // cleared by the read
    EXPECT_TRUE(ctx.irq(22));
    wr(IR, 1u << 19);
    bus.corrupt_from(&can, 0);

    ctx.run_for(us(5000));  // no recovery while INIT is set
    EXPECT_TRUE(can.bus_off());
    wr(CCCR, 0);
    const Time cleared = ctx.now();
    ctx.run_until(cleared + us(128 * 11) - 1);
    EXPECT_TRUE(can.bus_off());
    ctx.run_until(cleared + us(128 * 11));
    EXPECT_FALSE(can.bus_off());
    EXPECT_TRUE(ctx.irq(22));  // BO changed again
    EXPECT_EQ(rd(ECR) & 0x7FFF, 0u);
    ctx.run_for(us(500));
    ASSERT_EQ(peer.received().size(), 1u);  // the pending frame goes out after recovery
}

TEST_F(FdcanModel, ReceivesWhileNobodyReadsAndRecordsFramesOnRequest) {
    can.record_frames(true);
    start();
    for (uint8_t i = 0; i < 5; ++i) peer.send(std_frame(0x200, {i}));
    queue_tx(0, 0x42, 1, 0x99);
    ctx.run_for(us(2000));
    int rx = 0, lost = 0, tx = 0;
    for (const auto& e : ctx.events) {
        if (e.name == "can_rx") (e.get("lost") == "true" ? lost : rx)++;
        if (e.name == "can_tx") {
            ++tx;
            EXPECT_EQ(e.get("id"), "0x042");
            EXPECT_EQ(e.get("data"), "99");
        }
    }
    EXPECT_EQ(rx, 3);
    EXPECT_EQ(lost, 2);
    EXPECT_EQ(tx, 1);
}

}  // namespace
