/*
 * Carries one frame at a time between simulated CAN nodes, driven by a runner that asks
 * next_event() for a time and calls on_time() once it is reached. start_frame() settles the
 * winner, the length and the outcome up front; finish_frame() reports that outcome through the
 * node callbacks at the end time and opens the next idle period. Armed faults are spent on the
 * way, corruption at the start of a frame and drops at delivery. The bus holds plain pointers, so
 * a node must be detached before it is destroyed.
 */
#include "can_bus.h"

#include <algorithm>

namespace sim {

namespace {

constexpr uint8_t kClassicMaxData = 8;
constexpr uint8_t kFdLengths[] = {12, 16, 20, 24, 32, 48, 64};
constexpr uint16_t kCrc15Poly = 0x4599;
constexpr unsigned kStuffRun = 5;
constexpr uint32_t kRecAfterPassiveRx = 119;  // REC after a good frame while above 127
constexpr uint32_t kTxErrorStep = 8;

class BitWriter {
public:
    // Most significant bit first: put(5, 4) appends 0, 1, 0, 1.
    void put(uint32_t value, unsigned n) {
        for (unsigned i = n; i-- > 0;) bits_.push_back(bool((value >> i) & 1u));
    }
    const std::vector<bool>& bits() const { return bits_; }

private:
    std::vector<bool> bits_;
};

uint16_t crc15(const std::vector<bool>& bits) {
    uint16_t crc = 0;
    for (bool b : bits) {
        const bool top = ((crc >> 14) & 1u) != b;
        crc = uint16_t((crc << 1) & 0x7FFF);
        if (top) crc ^= kCrc15Poly;
    }
    return crc;
}

// A stuff bit counts towards the next run, so 000001111 needs two: one after the five zeros, and
// one more because that inserted 1 and the four ones make five again.
uint32_t stuff_bits(const std::vector<bool>& bits) {
    uint32_t stuffed = 0;
    unsigned run = 0;
    bool last = false;
    for (size_t i = 0; i < bits.size(); ++i) {
        if (i > 0 && bits[i] == last) {
            ++run;
        } else {
            run = 1;
            last = bits[i];
        }
        if (run == kStuffRun) {
            // The stuff bit has the other level and starts a run of its own.
            ++stuffed;
            last = !last;
            run = 1;
        }
    }
    return stuffed;
}

}  // namespace

uint8_t CanWireFrame::data_len() const {
    if (remote) return 0;
    if (dlc <= kClassicMaxData) return dlc;
    if (!fdf) return kClassicMaxData;
    // Code 9 is the first entry (12 bytes) and 15 the last (64); the clamp keeps a larger dlc
    // inside the table.
    return kFdLengths[std::min<unsigned>(dlc, 15) - kClassicMaxData - 1];
}

bool CanWireFrame::operator==(const CanWireFrame& o) const {
    if (id != o.id || extended != o.extended || remote != o.remote || fdf != o.fdf || dlc != o.dlc) return false;
    return std::equal(data, data + data_len(), o.data);
}

uint32_t can_frame_bits(const CanWireFrame& f) {
    BitWriter w;
    w.put(0, 1);  // SOF
    if (f.extended) {
        w.put(f.id >> 18, 11);
        w.put(1, 1);  // SRR
        w.put(1, 1);  // IDE
        w.put(f.id & 0x3FFFF, 18);
        w.put(f.remote, 1);
        w.put(0, 2);  // r1, r0
    } else {
        w.put(f.id & 0x7FF, 11);
        w.put(f.remote, 1);
        w.put(0, 2);  // IDE, r0
    }
    w.put(f.dlc & 0xFu, 4);
    for (uint8_t i = 0; i < f.data_len(); ++i) w.put(f.data[i], 8);
    std::vector<bool> bits = w.bits();
    // The CRC covers the unstuffed bits and is then itself subject to stuffing, so it is appended
    // before stuff_bits() runs. A standard frame without data has 19 + 15 + 10 = 44 bits plus its
    // stuff bits.
    const uint16_t crc = crc15(bits);
    for (unsigned i = 15; i-- > 0;) bits.push_back(bool((crc >> i) & 1u));
    return uint32_t(bits.size()) + stuff_bits(bits) + kCanAfterCrcBits;
}

uint64_t can_arbitration_key(const CanWireFrame& f) {
    // Base identifier, SRR or RTR, IDE, then the extension and its RTR.
    constexpr unsigned kBaseShift = 21, kSrrRtrShift = 20, kIdeShift = 19, kExtShift = 1;
    // With equal base identifiers a standard data frame leaves bits 20 and 19 clear, a standard
    // remote frame sets bit 20 and an extended frame sets both, so they win in that order.
    if (!f.extended) return uint64_t(f.id & 0x7FF) << kBaseShift | uint64_t(f.remote) << kSrrRtrShift;
    return uint64_t(f.id >> 18) << kBaseShift | 1ull << kSrrRtrShift | 1ull << kIdeShift |
           uint64_t(f.id & 0x3FFFF) << kExtShift | uint64_t(f.remote);
}

// ------------------------------------------------------------------ counters

void CanErrorCounters::tx_error(CanError e) {
    // An error-passive transmitter that only misses the acknowledgement
    // keeps its count (ISO 11898-1, fault confinement rule 3, exception 1).
    if (e == CanError::Ack && passive()) return;
    // From zero, 16 errors reach 128 (error passive) and 32 reach 256, the first value that is
    // bus-off.
    tec += kTxErrorStep;
}

void CanErrorCounters::tx_success() {
    if (tec) --tec;
}

void CanErrorCounters::rx_error() { ++rec; }

void CanErrorCounters::rx_success() {
    // rx_error() has no ceiling, so REC may be far above 128; one good frame still brings it
    // straight to 119, below the passive limit.
    if (rec >= kPassive) {
        rec = kRecAfterPassiveRx;
    } else if (rec) {
        --rec;
    }
}

// ------------------------------------------------------------------ bus

void CanBus::attach(CanNode* node) {
    // A second entry for the same node would deliver each frame to it twice.
    if (std::find(nodes_.begin(), nodes_.end(), node) == nodes_.end()) nodes_.push_back(node);
}

void CanBus::detach(CanNode* node) {
    nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), node), nodes_.end());
    drops_.erase(std::remove_if(drops_.begin(), drops_.end(), [node](const Drop& d) { return d.node == node; }),
                 drops_.end());
    if (corrupt_node_ == node) corrupt_node_ = nullptr;
    // Without its transmitter the frame is abandoned: nobody gets a callback for it, and
    // finish_frame() never uses the removed pointer.
    if (in_flight_ && tx_ == node) in_flight_ = false;
}

void CanBus::reset() {
    nodes_.clear();
    drops_.clear();
    corrupt_ = 0;
    corrupt_node_ = nullptr;
    corrupt_node_count_ = 0;
    in_flight_ = false;
    tx_ = nullptr;
    idle_from_ = 0;
    frames_ = errors_ = 0;
}

// Drops and corrupt_next() counts add up over repeated calls, while corrupt_from() replaces the
// transmitter and count set before.
void CanBus::drop_next_for(CanNode* receiver, uint32_t count) { drops_.push_back({receiver, count}); }
void CanBus::corrupt_next(uint32_t count) { corrupt_ += count; }
void CanBus::corrupt_from(CanNode* transmitter, uint32_t count) {
    corrupt_node_ = transmitter;
    corrupt_node_count_ = count;
}

Time CanBus::next_event() const {
    if (in_flight_) return end_;
    Time next = kNever;
    for (const CanNode* n : nodes_) {
        const Time ready = n->tx_ready_time();
        if (ready == kNever) continue;
        // A frame that became ready while the bus was occupied waits for the intermission: ready
        // at 400 with the bus idle from 1000 gives 1000.
        const Time t = std::max(ready, idle_from_);
        if (n->bus_bit_ps(t)) next = std::min(next, t);
    }
    return next;
}

void CanBus::on_time(Time now) {
    // Finishing comes first because it moves idle_from_ and its callbacks may queue frames, and
    // next_event() below depends on both.
    if (in_flight_ && end_ <= now) finish_frame();
    if (!in_flight_ && next_event() <= now) start_frame(now);
}

bool CanBus::take_corruption() {
    // The count tied to a transmitter is spent first, so its frames leave the general count
    // untouched until it runs out.
    if (corrupt_node_ == tx_ && corrupt_node_count_) {
        --corrupt_node_count_;
        return true;
    }
    if (!corrupt_) return false;
    --corrupt_;
    return true;
}

bool CanBus::take_drop(CanNode* node) {
    for (Drop& d : drops_) {
        if (d.node == node && d.count) {
            --d.count;
            return true;
        }
    }
    return false;
}

void CanBus::start_frame(Time t) {
    CanNode* winner = nullptr;
    uint64_t best = 0;
    for (CanNode* n : nodes_) {
        if (n->tx_ready_time() > t || !n->bus_bit_ps(t)) continue;
        // tx_frame() is read for every contender and again for the winner, so it must not consume
        // the frame. On equal keys the node attached first wins.
        const uint64_t key = can_arbitration_key(n->tx_frame());
        if (!winner || key < best) {
            winner = n;
            best = key;
        }
    }
    if (!winner) return;
    tx_ = winner;
    frame_ = winner->tx_frame();
    bit_ps_ = winner->bus_bit_ps(t);
    start_ = t;
    // Zero means nothing has been counted yet; without that test a first frame equal to the
    // default one would get a length of 0. The comparison skips brs and unused data bytes, which
    // do not affect the count.
    if (counted_bits_ == 0 || !(frame_ == counted_frame_)) {
        counted_frame_ = frame_;
        counted_bits_ = can_frame_bits(frame_);
    }
    const uint32_t bits = counted_bits_;
    bool acked = false;
    for (CanNode* n : nodes_) {
        if (n != winner && n->bus_bit_ps(t) == bit_ps_) acked = true;
    }
    uint32_t on_bus = bits;
    // Corruption is tested before the acknowledgement, so a lone node's frame can use up a
    // corruption count. A 50-bit frame occupies 50 - 10 + 1 + 14 = 55 bits when corrupted and 56
    // when unacknowledged.
    if (take_corruption()) {
        outcome_ = Outcome::Corrupt;  // receivers flag the CRC error after the CRC delimiter
        on_bus = bits - kCanAfterCrcBits + 1 + kCanErrorFrameBits;
    } else if (!acked) {
        outcome_ = Outcome::NoAck;  // the transmitter flags it after the ACK slot
        on_bus = bits - kCanAfterCrcBits + 2 + kCanErrorFrameBits;
    } else {
        outcome_ = Outcome::Ok;
    }
    // Multiplying before dividing keeps the fraction of a bit time: 100 bits of 333333 ps give
    // 33333, not 33300.
    end_ = start_ + on_bus * bit_ps_ / 1000;
    in_flight_ = true;
}

void CanBus::finish_frame() {
    in_flight_ = false;
    CanNode* tx = tx_;
    const Time t = end_;
    // Copies: a node's callback may attach, detach or queue.
    const std::vector<CanNode*> nodes = nodes_;
    const CanWireFrame frame = frame_;
    // Walking the copy means a node detached by a callback still gets its remaining calls for this
    // frame, so it must outlive this function.
    for (CanNode* n : nodes) {
        if (n == tx) continue;
        const uint64_t bps = n->bus_bit_ps(start_);
        if (!bps) continue;
        if (bps != bit_ps_) {
            n->rx_error(t, CanError::Form);
        } else if (outcome_ == Outcome::NoAck) {
            continue;  // joined during the frame: it never saw its start
        } else if (outcome_ == Outcome::Corrupt) {
            n->rx_error(t, CanError::Crc);
        } else if (!take_drop(n)) {
            n->rx_frame(t, frame);
        }
    }
    if (outcome_ == Outcome::Ok) {
        ++frames_;
        tx->tx_done(t);
    } else {
        ++errors_;
        // Bit0 raises TEC even in an error-passive transmitter, whereas Ack does not.
        tx->tx_failed(t, outcome_ == Outcome::NoAck ? CanError::Ack : CanError::Bit0);
    }
    for (CanNode* n : nodes) n->bus_activity(start_, t);
    idle_from_ = t + kCanIntermissionBits * bit_ps_ / 1000;
}

// ------------------------------------------------------------------ peers

void CanPeer::send_at(Time at, const CanWireFrame& f) {
    // In order of the times asked for; equal times keep their order.
    auto it = std::upper_bound(queue_.begin(), queue_.end(), at, [](Time a, const Queued& q) { return a < q.at; });
    queue_.insert(it, Queued{at, f});
}

Time CanPeer::tx_ready_time() const {
    if (queue_.empty() || counters_.bus_off()) return kNever;
    return queue_.front().at;
}

void CanPeer::tx_done(Time t) {
    counters_.tx_success();
    // A failed attempt leaves the frame queued, so it contends again after the intermission;
    // removing it here ends the retries.
    queue_.pop_front();
    sent_.push_back(t);
}

void CanPeer::rx_frame(Time t, const CanWireFrame& f) {
    counters_.rx_success();
    received_.push_back({t, f});
    // The reference points into received_ and may dangle once another frame is stored or clear()
    // is called.
    if (on_frame) on_frame(*this, received_.back());
}

}  // namespace sim
