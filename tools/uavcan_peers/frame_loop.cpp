/*
 * Endpoints append frames to one first-in, first-out queue, and deliver() hands them to the
 * others. The callbacks hold the loop and its nodes by address, so both must outlive their use.
 */
#include "frame_loop.h"

namespace uavcan_peers {

size_t FrameLoop::add(Receiver receiver) {
    receivers_.push_back(std::move(receiver));
    return receivers_.size() - 1;
}

size_t FrameLoop::add(PeerNode& node) {
    const size_t index = add([&node](const PeerFrame& f, uint64_t now_us) { node.receive(f, now_us); });
    node.set_frame_out(sender(index));
    return index;
}

PeerNode::FrameOut FrameLoop::sender(size_t index) {
    return [this, index](const PeerFrame& f) {
        queue_.push_back({index, f});
        log_.push_back(f);
    };
}

size_t FrameLoop::deliver(uint64_t now_us) {
    size_t delivered = 0;
    while (!queue_.empty()) {
        // Copied and removed before delivery, because a receiver may send and so change queue_.
        const Queued q = queue_.front();
        queue_.pop_front();
        for (size_t i = 0; i < receivers_.size(); ++i) {
            if (i != q.from) receivers_[i](q.frame, now_us);
        }
        ++delivered;
    }
    return delivered;
}

}  // namespace uavcan_peers
