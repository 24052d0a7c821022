/*
 * Keeps a node's outgoing frames sorted by the time they may contend and offers the front one to
 * the bus. The bus answers through tx_done, which removes the frame, or tx_failed, which normally
 * leaves it at the front for another try.
 */
#include "bus_node.h"

#include <algorithm>

namespace blsim {

BusNode::BusNode(std::string name, bool ack_error_is_delivery, size_t max_queued)
    : name_(std::move(name)), ack_error_is_delivery_(ack_error_is_delivery), max_queued_(max_queued) {}

bool BusNode::send_at(sim::Time at, const sim::CanWireFrame& frame) {
    if (full()) return false;
    // Equal times keep the order they came in.
    auto it = std::upper_bound(queue_.begin(), queue_.end(), at, [](sim::Time a, const Queued& q) { return a < q.at; });
    queue_.insert(it, Queued{at, frame});
    return true;
}

uint64_t BusNode::bus_bit_ps(sim::Time) const { return present() ? sim::can_bit_ps(kBusBitRate) : 0; }

sim::Time BusNode::tx_ready_time() const { return queue_.empty() || !present() ? sim::kNever : queue_.front().at; }

void BusNode::tx_done(sim::Time t) {
    // Copied before the pop destroys it; on_sent then runs with the queue already updated and may
    // queue more.
    const sim::CanWireFrame frame = queue_.front().frame;
    queue_.pop_front();
    if (on_sent) on_sent(t, frame);
}

void BusNode::tx_failed(sim::Time t, sim::CanError e) {
    if (e == sim::CanError::Ack) ++ack_errors_;
    // Counted above in either case, then completed like a sent frame.
    if (e == sim::CanError::Ack && ack_error_is_delivery_) tx_done(t);
}

void BusNode::rx_frame(sim::Time t, const sim::CanWireFrame& f) {
    if (on_received) on_received(t, f);
}

}  // namespace blsim
