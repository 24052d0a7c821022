// The hardware-independent CAN pieces: frame lengths, the byte ring buffer
// and its record queue, the base interface's callback and local delivery,
// and the bit-timing search of the FDCAN driver.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "hal/CANIface.h"
#include "hal/RingBuffer.h"
#include "hal_chibios/CANFDIface.h"

namespace {

using Orvel_HAL::CANFrame;
using Orvel_HAL::CANIface;

// Codes 0 to 8 are the length itself, 9 to 15 select the larger FD sizes, and anything above 15 is
// held at 64, as the rows for 16 and 255 check.
TEST(CanFrame, DlcToDataLength) {
    const struct {
        uint8_t dlc, len;
    } rows[] = {{0, 0},   {3, 3},   {8, 8},   {9, 12},  {10, 16}, {11, 20},
                {12, 24}, {13, 32}, {14, 48}, {15, 64}, {16, 64}, {255, 64}};
    for (const auto& r : rows) EXPECT_EQ(CANFrame::dlcToDataLength(r.dlc), r.len) << "dlc " << int(r.dlc);
}

// The item has no initialiser here, so each zero has to come from the defaults written in the type
// itself.
TEST(CanFrame, DefaultsAreAllZero) {
    const CANIface::CanRxItem item;
    EXPECT_EQ(item.time_us, 0u);
    EXPECT_EQ(item.flags, 0u);
    EXPECT_EQ(item.frame.id, 0u);
    EXPECT_EQ(item.frame.dlc, 0u);
    EXPECT_FALSE(item.frame.fdf);
    for (uint8_t b : item.frame.payload) EXPECT_EQ(b, 0u);
}

// The driver's counters keep their documented order; counters of its own
// come after them.
static_assert(offsetof(ChibiOS::CanDriverStats, busoff_restarts) ==
                  offsetof(ChibiOS::CanDriverStats, rx_fifo_lost) + sizeof(uint32_t),
              "busoff_restarts follows rx_fifo_lost");
// Only the order is required here, not adjacency, so more counters may go in between.
static_assert(offsetof(ChibiOS::CanDriverStats, rx_queue_peak) > offsetof(ChibiOS::CanDriverStats, fd_rx_read),
              "rx_queue_peak comes after the documented counters");

// ------------------------------------------------------------------ ByteBuffer

struct Ring16 {
    uint8_t storage[16] = {};
    // Works directly on storage, which is why the tests can compare returned pointers with
    // r.storage plus an offset.
    ByteBuffer buf{storage, sizeof storage};
    // Moves both indices to (r, w) through the public operations.
    void place(uint32_t r, uint32_t w) {
        // Needs a fresh buffer with both indices at 0, and r of at most 15, because a longer write
        // would be cut short.
        uint8_t junk[16] = {};
        buf.write(junk, r);
        buf.read(junk, r);
        // Adding 16 keeps the difference positive when w lies below r: place(12, 4) gives (4 + 16
        // - 12) % 16 = 8 bytes, which run from 12 past the end to 4.
        const uint32_t stored = (w + 16 - r) % 16;
        buf.write(junk, stored);
    }
};

TEST(ByteBuffer, KeepsOneByteFreeAndWritesPartially) {
    Ring16 r;
    EXPECT_EQ(r.buf.available(), 0u);
    EXPECT_EQ(r.buf.space(), 15u);
    uint8_t data[20];
    for (uint8_t i = 0; i < 20; ++i) data[i] = i;
    // One of the 16 bytes stays unused, so a write of 20 stores the first 15 and reports that
    // count instead of failing.
    EXPECT_EQ(r.buf.write(data, 20), 15u);
    EXPECT_EQ(r.buf.write(data, 1), 0u);
    uint8_t out[20] = {};
    EXPECT_EQ(r.buf.read(out, 20), 15u);
    EXPECT_EQ(std::memcmp(out, data, 15), 0);
    EXPECT_EQ(r.buf.read(out, 1), 0u);
    EXPECT_EQ(r.buf.peekbytes(out, 1), 0u);
}

TEST(ByteBuffer, ReserveAndPeekSplitAtTheEndOfStorage) {
    Ring16 r;
    r.place(5, 12);  // 7 stored, 8 free
    ByteBuffer::IoVec vec[2];
    // The free bytes are 12 to 15 and then 0 to 3, hence two pieces of 4. Byte 4, just before the
    // read index 5, is the one kept free.
    ASSERT_EQ(r.buf.reserve(vec, 8), 2u);
    EXPECT_EQ(vec[0].ptr, r.storage + 12);
    EXPECT_EQ(vec[0].length, 4u);
    EXPECT_EQ(vec[1].ptr, r.storage);
    EXPECT_EQ(vec[1].length, 4u);
    // Reserving only hands out pointers; the bytes count as stored once committed. The write index
    // moves from 12 to 4, right behind the read index, so no space is left.
    ASSERT_TRUE(r.buf.commit(8));
    EXPECT_EQ(r.buf.space(), 0u);

    Ring16 p;
    p.place(12, 4);  // 8 stored across the end
    // The request for 100 bytes is cut to the 8 that are stored.
    ASSERT_EQ(p.buf.peekiovec(vec, 100), 2u);
    EXPECT_EQ(vec[0].ptr, p.storage + 12);
    EXPECT_EQ(vec[0].length, 4u);
    EXPECT_EQ(vec[1].ptr, p.storage);
    EXPECT_EQ(vec[1].length, 4u);
    uint32_t run = 0;
    // readptr shows only the run up to the end of storage, 4 of the 8 bytes; the rest becomes
    // visible after an advance. Neither peek consumes anything, so all 8 are still available
    // afterwards.
    EXPECT_EQ(p.buf.readptr(run), p.storage + 12);
    EXPECT_EQ(run, 4u);
    EXPECT_EQ(p.buf.available(), 8u);
}

TEST(ByteBuffer, AdvanceAndCommitBeyondTheLimitChangeNothing) {
    Ring16 r;
    r.place(3, 8);
    // With 5 bytes stored and 10 free, 6 and 11 are each one too many. Unlike read and write,
    // which move what they can, advance and commit take the whole count or refuse.
    EXPECT_FALSE(r.buf.advance(6));
    EXPECT_FALSE(r.buf.commit(11));
    EXPECT_EQ(r.buf.available(), 5u);
    EXPECT_TRUE(r.buf.advance(0));
    EXPECT_TRUE(r.buf.advance(5));
    EXPECT_EQ(r.buf.available(), 0u);
    // Starts nonzero to show that readptr sets the length to 0 when it returns a null pointer.
    uint32_t n = 7;
    EXPECT_EQ(r.buf.readptr(n), nullptr);
    EXPECT_EQ(n, 0u);
}

// A buffer without storage is always empty and always full; nothing it is
// asked divides by its capacity.
TEST(ByteBuffer, CapacityZeroStoresNothingAndNeverFaults) {
    ByteBuffer buf{nullptr, 0};
    uint8_t byte = 7;
    ByteBuffer::IoVec vec[2] = {};
    uint32_t n = 5;
    EXPECT_EQ(buf.available(), 0u);
    EXPECT_EQ(buf.space(), 0u);
    EXPECT_TRUE(buf.advance(0));
    EXPECT_TRUE(buf.commit(0));
    EXPECT_FALSE(buf.advance(1));
    EXPECT_FALSE(buf.commit(1));
    EXPECT_EQ(buf.reserve(vec, 1), 0u);
    EXPECT_EQ(buf.write(&byte, 1), 0u);
    EXPECT_EQ(buf.read(&byte, 1), 0u);
    EXPECT_EQ(buf.readptr(n), nullptr);
    EXPECT_EQ(n, 0u);
}

TEST(RecordQueue, HoldsOneRecordLessThanItsStorage) {
    constexpr uint32_t kSlots = 128;
    std::vector<CANIface::CanRxItem> storage(kSlots);
    // The queue lays its records in a plain byte ring. The one byte kept free costs a whole
    // record, so 127 of the 128 slots can be filled.
    ByteBuffer bytes(reinterpret_cast<uint8_t*>(storage.data()), uint32_t(kSlots * sizeof(CANIface::CanRxItem)));
    RecordQueue<CANIface::CanRxItem> q(&bytes);
    CANIface::CanRxItem item;
    for (uint32_t i = 0; i < kSlots - 1; ++i) {
        item.time_us = i;
        ASSERT_TRUE(q.push(item)) << i;
    }
    // A refused push must not leave part of a record behind, or every later pop would read across
    // record borders.
    const uint32_t before = bytes.available();
    item.time_us = 999;
    EXPECT_FALSE(q.push(item));
    EXPECT_EQ(bytes.available(), before);
    CANIface::CanRxItem out;
    ASSERT_TRUE(q.pop(out));
    EXPECT_EQ(out.time_us, 0u);
    EXPECT_TRUE(q.push(item));  // the record ends exactly at the end of the storage
    uint32_t run = 0;
    bytes.readptr(run);
    // The read index stands at the second record and the write index has wrapped to 0, so the run
    // covers 127 whole records and none is split.
    EXPECT_EQ(run % sizeof(CANIface::CanRxItem), 0u);
    for (uint32_t i = 1; i < kSlots; ++i) {
        ASSERT_TRUE(q.pop(out));
        // Records 1 to 126 come out in order, then the 999 pushed after the pop, at i = 127.
        EXPECT_EQ(out.time_us, i < kSlots - 1 ? i : 999u);
    }
    EXPECT_TRUE(q.is_empty());
    EXPECT_FALSE(q.pop(out));
}

TEST(RecordQueue, PopOfAPartialRecordConsumesNothing) {
    std::vector<CANIface::CanRxItem> storage(4);
    ByteBuffer bytes(reinterpret_cast<uint8_t*>(storage.data()), uint32_t(4 * sizeof(CANIface::CanRxItem)));
    RecordQueue<CANIface::CanRxItem> q(&bytes);
    const uint8_t three[3] = {1, 2, 3};
    bytes.write(three, 3);
    CANIface::CanRxItem out;
    // Three bytes are less than one record, so the queue counts as empty although the byte buffer
    // under it does not.
    EXPECT_TRUE(q.is_empty());
    EXPECT_FALSE(q.pop(out));
    EXPECT_EQ(bytes.available(), 3u);
}

// ------------------------------------------------------------------ base interface

// The abstract part only: a queue and the callback.
class LoopIface : public CANIface {
public:
    bool init(uint32_t, uint32_t, OperatingMode) override { return true; }
    bool init(uint32_t, OperatingMode) override { return true; }
    bool select(bool&, bool&, const CANFrame*, uint64_t) override { return false; }
    bool set_event_handle(Orvel_HAL::BinarySemaphore*) override { return true; }
    bool configureFilters(const CanFilterConfig*, uint16_t) override { return true; }
    uint32_t getNumFilters() const override { return 0; }
    uint32_t getErrorCount() const override { return 0; }
    bool is_busoff() const override { return false; }
    void clear_rx() override { queued.clear(); }
    bool is_initialized() const override { return true; }
    int8_t get_iface_num() const override { return 0; }
    // Stands in for a driver's receive queue. It accepts every item, so the tests can inspect the
    // flags and the copied frame.
    bool add_to_rx_queue(const CanRxItem& item) override {
        queued.push_back(item);
        return true;
    }
    std::vector<CanRxItem> queued;
};

struct Seen {
    std::vector<std::pair<unsigned, uint32_t>> frames;  // (iface, id)
    // obj is the Seen registered together with this function, so that object must live as long as
    // the interface may call back.
    static void cb(void* obj, unsigned char iface, const CANFrame& f) {
        static_cast<Seen*>(obj)->frames.push_back({iface, f.id});
    }
};

TEST(CanIfaceBase, LocalDeliveryQueuesACopyOnlyWithACallback) {
    LoopIface iface;
    CANFrame f;
    f.id = 0x123;
    // The qualified name calls the base class's own send without virtual dispatch. It reports 1
    // even when there is nobody to deliver to.
    EXPECT_EQ(iface.CANIface::send(f, 0, CANIface::FlagLocalDelivery), 1);
    EXPECT_TRUE(iface.queued.empty());  // no callback: no effect

    Seen seen;
    ASSERT_TRUE(iface.register_frame_callback({&seen, &Seen::cb}));
    // The queued item carries only the local delivery flag, the echo flag is dropped, and the
    // callback is not called during the send.
    EXPECT_EQ(iface.CANIface::send(f, 0, CANIface::FlagEcho | CANIface::FlagLocalDelivery), 1);
    ASSERT_EQ(iface.queued.size(), 1u);
    EXPECT_EQ(iface.queued[0].flags, CANIface::FlagLocalDelivery);
    EXPECT_EQ(iface.queued[0].frame.id, 0x123u);
    EXPECT_TRUE(seen.frames.empty());

    // Without the local delivery flag the same send reports the frame straight to the callback,
    // with interface number 0.
    iface.CANIface::send(f, 0, 0);
    ASSERT_EQ(seen.frames.size(), 1u);
    EXPECT_EQ(seen.frames[0].first, 0u);
}

TEST(CanIfaceBase, ReceiveShowsEverythingButLocalDeliveries) {
    LoopIface iface;
    Seen seen;
    iface.register_frame_callback({&seen, &Seen::cb});
    CANFrame f;
    uint64_t t = 0;
    // Each frame's ID is set to its flags, so the recorded IDs tell which calls reached the
    // callback. All three calls return 1; only the local delivery goes unreported.
    for (uint16_t flags : {uint16_t(0), CANIface::FlagEcho, CANIface::FlagLocalDelivery}) {
        f.id = flags;
        EXPECT_EQ(iface.CANIface::receive(f, t, flags), 1);
    }
    ASSERT_EQ(seen.frames.size(), 2u);
    EXPECT_EQ(seen.frames[0].second, 0u);
    EXPECT_EQ(seen.frames[1].second, CANIface::FlagEcho);
}

// ------------------------------------------------------------------ bit timing

TEST(ComputeTimings, TableOfRates) {
    // brp, tseg1 and tseg2 are one below the value they stand for, and a bit has one further
    // quantum. For 1000000: prescaler 2 and 1 + 6 + 1 = 8 quanta divide 16 MHz by 16. The sample
    // point is in thousandths, here 7 / 8 = 875. Fractions are cut off: 727272 is 16 MHz / 22,
    // sampled at 9 / 11 = 818.
    const struct {
        uint32_t rate;
        bool ok;
        uint16_t brp, sp;
        uint8_t tseg1, tseg2;
    } rows[] = {
        {1000000, true, 1, 875, 5, 0},
        {800000, true, 1, 900, 7, 0},
        {500000, true, 1, 875, 12, 1},
        {250000, true, 3, 875, 12, 1},
        {125000, true, 7, 875, 12, 1},
        {100000, true, 9, 875, 12, 1},
        {727272, true, 1, 818, 7, 1},
        {4000000, true, 0, 750, 1, 0},
        {5333333, true, 0, 666, 0, 0},
        {15625, true, 63, 875, 12, 1},
        {16000, true, 99, 900, 7, 0},
        {0, false, 0, 0, 0, 0},
        {300000, false, 0, 0, 0, 0},
        {5000000, false, 0, 0, 0, 0},
        {8000000, false, 0, 0, 0, 0},
        {16000000, false, 0, 0, 0, 0},
        {1, false, 0, 0, 0, 0},
        {999999, false, 0, 0, 0, 0},
        // Prescaler 625 (16 quanta) is exact, but NBRP holds at most 512.
        {1600, false, 0, 0, 0, 0},
    };
    const ChibiOS::CANIface iface(0);
    for (const auto& r : rows) {
        ChibiOS::CANIface::Timings t;
        // A marker that must survive a refused rate, since computeTimings may write its result
        // only on success.
        t.brp = 0xBEEF;
        ASSERT_EQ(iface.computeTimings(r.rate, t), r.ok) << r.rate;
        if (!r.ok) {
            EXPECT_EQ(t.brp, 0xBEEF) << "out written for " << r.rate;
            continue;
        }
        EXPECT_EQ(t.brp, r.brp) << r.rate;
        EXPECT_EQ(t.sample_point_pm, r.sp) << r.rate;
        EXPECT_EQ(t.tseg1, r.tseg1) << r.rate;
        EXPECT_EQ(t.tseg2, r.tseg2) << r.rate;
        EXPECT_EQ(t.sjw, 0) << r.rate;
    }
}

}  // namespace
