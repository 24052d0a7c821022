// A classic CAN bus joining the board's FDCAN1 with test peers and tools.
//
// Nodes attach to a named bus. Each transmits at the bit rate it is set to;
// a node at another rate than the transmitter sees only errors. When the
// bus is idle (3 bits of intermission after a frame) every node with a
// frame ready contends and the lowest arbitration field wins (an extended
// identifier against a standard one compares as on the wire: base
// identifier, then SRR/RTR, then IDE). A frame lasts its real bit count,
// stuff bits included, at the transmitter's rate. It is acknowledged only
// when another node on the bus runs at the same rate; otherwise the
// transmitter sees an acknowledgement error and retries, as the chip does.
//
// Error counting follows ISO 11898-1 fault confinement (CanErrorCounters):
// a transmitter error adds 8 to TEC, a receiver error 1 to REC, successes
// count down; TEC above 255 is bus-off. An error-passive transmitter's
// acknowledgement error does not add to TEC, so a node alone on a bus
// climbs to error passive and stays there, retrying.
//
// Faults: drop the next frame(s) for one receiver, corrupt the next
// frame(s) on the bus (a CRC error at every receiver, error frames, the
// transmitter retries), and a babbling node (CanBabbler).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "model_context.h"
#include "peripheral.h"

namespace sim {

// A frame as it travels on the wire.
struct CanWireFrame {
    uint32_t id = 0;  // 11 or 29 bits
    bool extended = false;
    bool remote = false;
    bool fdf = false;  // FD format (the classic nodes here see it as a form error)
    bool brs = false;
    uint8_t dlc = 0;
    uint8_t data[64] = {};
    // Data bytes the frame carries: 0 for a remote frame; a classic frame
    // carries at most 8 whatever its code.
    uint8_t data_len() const;
    bool operator==(const CanWireFrame& o) const;
};

// Bits from the start of frame to the end of end-of-frame, stuff bits
// included (counted over SOF to CRC with the real CRC-15). FD frames are
// counted as if classic, at the nominal rate.
uint32_t can_frame_bits(const CanWireFrame& f);
// The arbitration field as one number: lower wins.
uint64_t can_arbitration_key(const CanWireFrame& f);
constexpr uint32_t kCanIntermissionBits = 3;
constexpr uint32_t kCanErrorFrameBits = 14;      // error flag 6 + delimiter 8
constexpr uint32_t kCanAfterCrcBits = 10;        // CRC delimiter, ACK slot, ACK delimiter, EOF 7
constexpr uint32_t kCanIdleToJoinBits = 11;      // recessive bits a node waits for to join
constexpr uint32_t kCanRecoverySequences = 128;  // of 11 recessive bits, for bus-off recovery

// Picoseconds of one bit at `bps` bit/s.
constexpr uint64_t can_bit_ps(uint64_t bps) { return bps ? 1000000000000ull / bps : 0; }

enum class CanError : uint8_t { None = 0, Stuff = 1, Form = 2, Ack = 3, Bit1 = 4, Bit0 = 5, Crc = 6 };

// ISO 11898-1 fault confinement.
struct CanErrorCounters {
    uint32_t tec = 0;
    uint32_t rec = 0;
    static constexpr uint32_t kPassive = 128, kWarning = 96, kBusOffAbove = 255;
    bool passive() const { return tec >= kPassive || rec >= kPassive; }
    bool warning() const { return tec >= kWarning || rec >= kWarning; }
    bool bus_off() const { return tec > kBusOffAbove; }
    void tx_error(CanError e);
    void tx_success();
    void rx_error();
    void rx_success();
};

// What the bus needs of a node.
class CanNode {
public:
    virtual ~CanNode() = default;
    virtual std::string node_name() const = 0;
    // Bit time in ps while the node takes part in bus traffic at `now`
    // (started, joined, not bus-off), else 0.
    virtual uint64_t bus_bit_ps(Time now) const = 0;
    // When the node's next frame may contend (kNever: nothing to send).
    virtual Time tx_ready_time() const = 0;
    // The frame it would send now; called once it has won arbitration.
    virtual CanWireFrame tx_frame() = 0;
    virtual void tx_done(Time t) = 0;
    virtual void tx_failed(Time t, CanError e) = 0;
    virtual void rx_frame(Time t, const CanWireFrame& f) = 0;
    virtual void rx_error(Time t, CanError e) = 0;
    // The bus was busy from `start` to `end` (every attached node hears this).
    virtual void bus_activity(Time /*start*/, Time /*end*/) {}
};

class CanBus : public EventSource {
public:
    CanBus(ModelContext& ctx, std::string name) : ctx_(ctx), name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    void attach(CanNode* node);
    void detach(CanNode* node);
    // No frame on the bus, no fault pending, idle since time 0, every node
    // detached: a fresh bus.
    void reset();

    // Faults. The next `count` frames the bus completes are not delivered
    // to `receiver` (it still acknowledges).
    void drop_next_for(CanNode* receiver, uint32_t count = 1);
    // The next `count` frames are corrupted: every receiver sees a CRC
    // error, error frames follow and the transmitter retries.
    void corrupt_next(uint32_t count = 1);
    // Every frame `transmitter` sends is corrupted while `count` lasts.
    void corrupt_from(CanNode* transmitter, uint32_t count);

    bool busy() const { return in_flight_; }
    // End of the frame on the bus now, or of the last one.
    Time busy_until() const { return in_flight_ ? end_ : idle_from_; }
    Time idle_from() const { return idle_from_; }
    uint64_t frames_completed() const { return frames_; }
    uint64_t error_frames() const { return errors_; }

    Time next_event() const override;
    void on_time(Time now) override;

private:
    struct Drop {
        CanNode* node;
        uint32_t count;
    };
    void start_frame(Time t);
    void finish_frame();
    bool take_corruption();
    bool take_drop(CanNode* node);

    ModelContext& ctx_;
    std::string name_;
    std::vector<CanNode*> nodes_;
    std::vector<Drop> drops_;
    uint32_t corrupt_ = 0;
    CanNode* corrupt_node_ = nullptr;
    uint32_t corrupt_node_count_ = 0;

    bool in_flight_ = false;
    CanNode* tx_ = nullptr;
    CanWireFrame frame_;
    // The bit count of the last frame put on the bus: a node that nobody
    // acknowledges sends the same frame again and again.
    CanWireFrame counted_frame_;
    uint32_t counted_bits_ = 0;
    uint64_t bit_ps_ = 0;
    Time start_ = 0, end_ = 0;
    enum class Outcome { Ok, NoAck, Corrupt } outcome_ = Outcome::Ok;
    Time idle_from_ = 0;
    uint64_t frames_ = 0, errors_ = 0;
};

// A scripted test peer (or a host tool's port): sends queued frames in
// order, keeps what it receives, and can answer after a delay.
class CanPeer : public CanNode {
public:
    struct Received {
        Time t;
        CanWireFrame frame;
    };
    CanPeer(ModelContext& ctx, std::string name, uint64_t bps)
        : ctx_(ctx), name_(std::move(name)), bit_ps_(can_bit_ps(bps)) {}
    void set_bitrate(uint64_t bps) { bit_ps_ = can_bit_ps(bps); }

    // Queues a frame to contend from `at` (default: now).
    void send(const CanWireFrame& f) { send_at(ctx_.now(), f); }
    void send_at(Time at, const CanWireFrame& f);
    // Called for every frame received; answer with send_at(t + delay, ...).
    std::function<void(CanPeer&, const Received&)> on_frame;

    const std::vector<Received>& received() const { return received_; }
    // Completion times of own frames, in order.
    const std::vector<Time>& sent_times() const { return sent_; }
    const CanErrorCounters& counters() const { return counters_; }
    size_t queued() const { return queue_.size(); }
    void clear() {
        received_.clear();
        sent_.clear();
        queue_.clear();
        counters_ = CanErrorCounters{};
    }

    std::string node_name() const override { return name_; }
    uint64_t bus_bit_ps(Time) const override { return counters_.bus_off() ? 0 : bit_ps_; }
    Time tx_ready_time() const override;
    CanWireFrame tx_frame() override { return queue_.front().frame; }
    void tx_done(Time t) override;
    void tx_failed(Time, CanError e) override { counters_.tx_error(e); }
    void rx_frame(Time t, const CanWireFrame& f) override;
    void rx_error(Time, CanError) override { counters_.rx_error(); }

private:
    struct Queued {
        Time at;
        CanWireFrame frame;
    };
    ModelContext& ctx_;
    std::string name_;
    uint64_t bit_ps_;
    std::deque<Queued> queue_;
    std::vector<Received> received_;
    std::vector<Time> sent_;
    CanErrorCounters counters_;
};

// A babbling node: sends the same frame back to back for as long as it is
// switched on (and not bus-off).
class CanBabbler : public CanNode {
public:
    CanBabbler(std::string name, uint64_t bps, CanWireFrame f)
        : name_(std::move(name)), bit_ps_(can_bit_ps(bps)), frame_(f) {}
    void set_on(bool on) { on_ = on; }
    uint64_t sent() const { return sent_; }
    const CanErrorCounters& counters() const { return counters_; }

    std::string node_name() const override { return name_; }
    uint64_t bus_bit_ps(Time) const override { return counters_.bus_off() ? 0 : bit_ps_; }
    Time tx_ready_time() const override { return on_ && !counters_.bus_off() ? 0 : kNever; }
    CanWireFrame tx_frame() override { return frame_; }
    void tx_done(Time) override {
        ++sent_;
        counters_.tx_success();
    }
    void tx_failed(Time, CanError e) override { counters_.tx_error(e); }
    void rx_frame(Time, const CanWireFrame&) override { counters_.rx_success(); }
    void rx_error(Time, CanError) override { counters_.rx_error(); }

private:
    std::string name_;
    uint64_t bit_ps_;
    CanWireFrame frame_;
    bool on_ = true;
    uint64_t sent_ = 0;
    CanErrorCounters counters_;
};

}  // namespace sim
