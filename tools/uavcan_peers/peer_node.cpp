/*
 * Lets one step run at a time: receive(), poll() and the send calls go through run(), which does
 * the step, empties canard's transmit queue and then works off the frames held meanwhile. A
 * received frame reaches canard through take(); canard asks should_accept whether to collect its
 * transfer and calls on_reception once it is complete, and both find the node through
 * user_reference. Whatever a service sends during a step stays queued until flush() hands it to
 * the frame-out callback.
 */
#include "peer_node.h"

namespace uavcan_peers {

PeerNode::PeerNode(uint8_t node_id, FrameOut out, size_t pool_bytes) : pool_(pool_bytes), out_(std::move(out)) {
    canardInit(&canard_, pool_.data(), pool_.size(), on_reception, should_accept, this);
    // 0 means anonymous, which is how canardInit leaves the instance, so the setter is not called
    // for it.
    if (node_id != CANARD_BROADCAST_NODE_ID) canardSetLocalNodeID(&canard_, node_id);
}

void PeerNode::attach(PeerService* service) { services_.push_back(service); }

bool PeerNode::set_node_id(uint8_t node_id) {
    if (this->node_id() != CANARD_BROADCAST_NODE_ID) return false;
    canardSetLocalNodeID(&canard_, node_id);
    // canard's setter returns nothing; reading the ID back shows whether it was taken.
    return this->node_id() == node_id;
}

bool PeerNode::should_accept(const CanardInstance* ins, uint64_t* signature, uint16_t data_type_id,
                             CanardTransferType type, uint8_t source_node_id) {
    const auto* self = static_cast<const PeerNode*>(ins->user_reference);
    for (const PeerService* s : self->services_) {
        // canard checks a multi-frame transfer against one signature, and the first service to
        // accept supplies it, so services sharing a type must give the same one.
        if (s->accepts(data_type_id, type, source_node_id, signature)) return true;
    }
    return false;
}

void PeerNode::on_reception(CanardInstance* ins, CanardRxTransfer* transfer) {
    auto* self = static_cast<PeerNode*>(ins->user_reference);
    const auto type = CanardTransferType(transfer->transfer_type);
    for (PeerService* s : self->services_) {
        uint64_t signature = 0;
        if (s->accepts(transfer->data_type_id, type, transfer->source_node_id, &signature)) {
            s->on_transfer(*self, *transfer);
        }
    }
}

void PeerNode::advance(uint64_t now_us) {
    // A held frame stamped 100 that is taken after the node reached 150 counts as received at 150.
    if (now_us > now_us_) now_us_ = now_us;
}

void PeerNode::take(const PeerFrame& frame, uint64_t now_us) {
    advance(now_us);
    ++frames_in_;
    const CanardCANFrame f = to_canard(frame);
    if (canardHandleRxFrame(&canard_, &f, now_us_) < 0) ++frames_dropped_;
}

void PeerNode::run(const std::function<void()>& step) {
    busy_ = true;
    step();
    flush();
    // Frames that come back during a flush join the end of held_ and are taken by this same loop,
    // so a chain of answers finishes without recursion.
    while (!held_.empty()) {
        const Held h = held_.front();
        held_.pop_front();
        take(h.frame, h.time_us);
        flush();
    }
    busy_ = false;
}

void PeerNode::receive(const PeerFrame& frame, uint64_t now_us) {
    if (busy_) {
        held_.push_back({frame, now_us});
        return;
    }
    run([&] { take(frame, now_us); });
}

void PeerNode::poll(uint64_t now_us) {
    // A poll from inside a step is skipped, not held; its time is not recorded either.
    if (busy_) return;
    run([&] {
        advance(now_us);
        if (now_us_ - last_cleanup_us_ >= kCleanupPeriodUs) {
            canardCleanupStaleTransfers(&canard_, now_us_);
            last_cleanup_us_ = now_us_;
        }
        for (PeerService* s : services_) s->poll(*this, now_us_);
    });
}

void PeerNode::send_queued() {
    // The empty step is enough, because run() flushes after it.
    if (!busy_) run([] {});
}

void PeerNode::flush() {
    // Pop before handing the frame out: the callback may come back into
    // this node and queue more.
    while (const CanardCANFrame* f = canardPeekTxQueue(&canard_)) {
        const PeerFrame frame = from_canard(*f);
        canardPopTxQueue(&canard_);
        ++frames_out_;
        if (out_) out_(frame);
    }
}

int16_t PeerNode::broadcast(uint64_t signature, uint16_t data_type_id, uint8_t* transfer_id, uint8_t priority,
                            const uint8_t* payload, uint16_t len) {
    const int16_t r = canardBroadcast(&canard_, signature, data_type_id, transfer_id, priority, payload, len);
    send_queued();
    return r;
}

int16_t PeerNode::request(uint8_t destination, uint64_t signature, uint8_t service_id, uint8_t* transfer_id,
                          uint8_t priority, const uint8_t* payload, uint16_t len) {
    const int16_t r = canardRequestOrRespond(&canard_, destination, signature, service_id, transfer_id, priority,
                                             CanardRequest, payload, len);
    send_queued();
    return r;
}

int16_t PeerNode::respond(uint8_t destination, uint64_t signature, uint8_t service_id, uint8_t transfer_id,
                          uint8_t priority, const uint8_t* payload, uint16_t len) {
    uint8_t tid = transfer_id;
    const int16_t r = canardRequestOrRespond(&canard_, destination, signature, service_id, &tid, priority,
                                             CanardResponse, payload, len);
    send_queued();
    return r;
}

}  // namespace uavcan_peers
