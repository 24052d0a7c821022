// A node of this process on the modelled bus, standing in for something
// outside the board: the USB-CAN adapter behind the SLCAN pty, or the nodes
// of the other bl_sim processes on a bus socket. It sends queued frames in
// the order of the times they were queued for, acknowledges frames as any
// controller at the bus's rate does, and hands on what it receives and what
// it got onto the bus. It is on the bus only while `on_bus` says so (an
// adapter whose channel is closed is not).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include "can_bus.h"

namespace blsim {

// The bus bl_sim models: 1 Mbit/s, as UAVCAN v0 uses.
constexpr uint64_t kBusBitRate = 1000000;

class BusNode : public sim::CanNode {
public:
    using FrameFn = std::function<void(sim::Time, const sim::CanWireFrame&)>;

    static constexpr size_t kMaxQueued = 64;

    // `name` as the bus reports it. `ack_error_is_delivery`: a frame nobody
    // on this bus acknowledged counts as sent instead of being retried (the
    // nodes of other processes already acknowledged it on their bus).
    // `max_queued`: the transmit queue's size.
    BusNode(std::string name, bool ack_error_is_delivery, size_t max_queued = kMaxQueued);

    std::function<bool()> on_bus;  // unset: always on the bus
    FrameFn on_received;           // a frame another node completed
    FrameFn on_sent;               // one of this node's frames completed

    // Queues `frame` to contend from `at`; false (nothing queued) when
    // max_queued frames already wait.
    bool send_at(sim::Time at, const sim::CanWireFrame& frame);
    void clear() { queue_.clear(); }
    size_t queued() const { return queue_.size(); }
    bool full() const { return queue_.size() >= max_queued_; }
    // Attempts of this node's frames that nobody acknowledged.
    uint64_t ack_errors() const { return ack_errors_; }
    // How long the bus has been busy (frames and error frames) since the
    // node was made, as every attached node hears.
    sim::Time busy_time() const { return busy_; }

    std::string node_name() const override { return name_; }
    uint64_t bus_bit_ps(sim::Time now) const override;
    sim::Time tx_ready_time() const override;
    sim::CanWireFrame tx_frame() override { return queue_.front().frame; }
    void tx_done(sim::Time t) override;
    void tx_failed(sim::Time t, sim::CanError e) override;
    void rx_frame(sim::Time t, const sim::CanWireFrame& f) override;
    void rx_error(sim::Time, sim::CanError) override {}
    void bus_activity(sim::Time start, sim::Time end) override { busy_ += end - start; }

private:
    struct Queued {
        sim::Time at;
        sim::CanWireFrame frame;
    };
    bool present() const { return !on_bus || on_bus(); }

    std::string name_;
    bool ack_error_is_delivery_;
    size_t max_queued_;
    std::deque<Queued> queue_;
    uint64_t ack_errors_ = 0;
    sim::Time busy_ = 0;
};

}  // namespace blsim
