// FrameLoop: an in-memory stand-in for a bus, for tests and for tools that
// join host peers without any bus. Every frame an endpoint sends is
// delivered to every other endpoint, in the order sent; nothing is lost,
// delayed or arbitrated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "peer_frame.h"
#include "peer_node.h"

namespace uavcan_peers {

class FrameLoop {
public:
    using Receiver = std::function<void(const PeerFrame&, uint64_t now_us)>;

    // Adds an endpoint that takes frames through `receiver`; returns its
    // index for sender().
    size_t add(Receiver receiver);
    // Adds `node` (not owned) as an endpoint and sets its frame-out to the loop.
    size_t add(PeerNode& node);
    // The frame-out callback of endpoint `index`: queues the frame.
    PeerNode::FrameOut sender(size_t index);

    // Delivers every queued frame, those queued meanwhile included, at
    // `now_us`. Returns the frames delivered.
    size_t deliver(uint64_t now_us);
    // Every frame sent so far, in order, for inspection.
    const std::vector<PeerFrame>& log() const { return log_; }

private:
    struct Queued {
        size_t from;
        PeerFrame frame;
    };
    std::vector<Receiver> receivers_;
    std::deque<Queued> queue_;
    std::vector<PeerFrame> log_;
};

}  // namespace uavcan_peers
