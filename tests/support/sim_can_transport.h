// A canlink::FrameTransport onto the modelled board's CAN bus, for host
// tools run in a lockstep peer (sim/lockstep.h): sending queues the frame
// on a bus node at 1 Mbit/s; receiving lets the board run in virtual time
// until a frame has arrived or the time-out has passed. Use it only from
// inside the peer function. Receiving throws once the board's run has
// ended, since virtual time then stands still.
#pragma once

#include <deque>
#include <string>

#include "can_bus.h"
#include "lockstep.h"
#include "tools/canlink/frame_transport.h"
#include "uavcan_test_peer.h"

namespace testsupport {

class SimCanTransport : public canlink::FrameTransport {
public:
    // Joins the runner's CAN bus under `name`; leaves it when destroyed or
    // closed.
    SimCanTransport(sim::PeerApi& api, const std::string& name, sim::Runner& runner);
    ~SimCanTransport() override;

    bool send(const canlink::Frame& frame) override;
    std::optional<canlink::Frame> receive(uint32_t timeout_ms) override;
    std::string name() const override { return "sim:" + wire_.node_name(); }
    void close() override;

    // The peer's microsecond clock: virtual time.
    uint64_t now_us() const;

private:
    sim::PeerApi& api_;
    sim::Runner& runner_;
    sim::CanPeer wire_;
    std::deque<canlink::Frame> rx_;
    bool attached_ = false;
};

}  // namespace testsupport
