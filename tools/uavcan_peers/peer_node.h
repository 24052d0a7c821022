// PeerNode: one UAVCAN v0 node on the host, for tools and tests. It owns a
// canard instance and its pool, a node ID (or none: anonymous) and a list
// of services (allocator, monitor, file server...) that it hands the
// transfers they ask for.
//
// It does no I/O and reads no clock. Frames from the bus go in through
// receive(frame, now_us); frames for the bus leave through the frame-out
// callback; poll(now_us) runs the services' timers. Time is whatever
// microsecond clock the caller steps, so the same node runs in virtual time
// against the modelled bus and in real time on a real one.
//
// Re-entrance: the frame-out callback may feed frames straight back into
// receive() of this or another node (an in-memory loop does). A frame that
// arrives while this node is busy is held and taken in order before the
// outer call returns; frames leave only between transfers, never from
// inside canard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "canard/canard.h"
#include "peer_frame.h"

namespace uavcan_peers {

class PeerNode;

// What a PeerNode asks of a service it hosts.
class PeerService {
public:
    virtual ~PeerService() = default;

    // Whether the service wants this transfer (asked with the data type ID,
    // the transfer type and the source: 0 for an anonymous message, whose
    // data type ID is then only its low 2 bits). True after storing the
    // type's data type signature through `signature`. Must not depend on
    // anything but its arguments and the service's configuration: it is
    // asked again when the transfer completes.
    virtual bool accepts(uint16_t data_type_id, CanardTransferType type, uint8_t source_node_id,
                         uint64_t* signature) const = 0;

    // A complete transfer it accepted. The payload is lent for the call.
    // May send through `node`.
    virtual void on_transfer(PeerNode& node, const CanardRxTransfer& transfer) = 0;

    // Called by PeerNode::poll with the node's time; for time-outs and
    // delayed answers.
    virtual void poll(PeerNode& node, uint64_t now_us) {
        (void)node;
        (void)now_us;
    }
};

class PeerNode {
public:
    using FrameOut = std::function<void(const PeerFrame&)>;
    static constexpr size_t kDefaultPoolBytes = 64 * 1024;
    // How often poll() frees stale reception state.
    static constexpr uint64_t kCleanupPeriodUs = 1000000;

    // A node with `node_id` (0: anonymous, 1..127), sending through `out`
    // (may be empty and set later), over a pool of `pool_bytes`.
    explicit PeerNode(uint8_t node_id, FrameOut out = {}, size_t pool_bytes = kDefaultPoolBytes);
    PeerNode(const PeerNode&) = delete;
    PeerNode& operator=(const PeerNode&) = delete;

    void set_frame_out(FrameOut out) { out_ = std::move(out); }

    // Hosts `service` (not owned; it must outlive the node). A transfer goes
    // to every service that accepts it, in the order attached.
    void attach(PeerService* service);

    // One frame from the bus, received at `now_us`. Standard, remote and
    // foreign service frames are dropped by canard.
    void receive(const PeerFrame& frame, uint64_t now_us);

    // Runs the services' timers at `now_us`, frees stale reception state
    // about once a second and sends whatever is queued.
    void poll(uint64_t now_us);

    // The latest time the node was given (never goes back).
    uint64_t now_us() const { return now_us_; }

    // 0 while anonymous.
    uint8_t node_id() const { return canardGetLocalNodeID(&canard_); }
    // Takes a node ID while anonymous (1..127); false otherwise.
    bool set_node_id(uint8_t node_id);

    // Queue a transfer and send it out (at once unless the node is inside
    // a receive, then when that ends). Results as canardBroadcast /
    // canardRequestOrRespond: frames queued, or a CANARD_ERR_* code. A
    // request advances *transfer_id on success; a response carries the
    // request's transfer ID.
    int16_t broadcast(uint64_t signature, uint16_t data_type_id, uint8_t* transfer_id, uint8_t priority,
                      const uint8_t* payload, uint16_t len);
    int16_t request(uint8_t destination, uint64_t signature, uint8_t service_id, uint8_t* transfer_id, uint8_t priority,
                    const uint8_t* payload, uint16_t len);
    int16_t respond(uint8_t destination, uint64_t signature, uint8_t service_id, uint8_t transfer_id, uint8_t priority,
                    const uint8_t* payload, uint16_t len);

    // For diagnostics: frames in and out, and frames canard refused (the
    // reasons are canard's; frames for other nodes and unwanted types are
    // normal on a shared bus).
    uint64_t frames_in() const { return frames_in_; }
    uint64_t frames_out() const { return frames_out_; }
    uint64_t frames_dropped() const { return frames_dropped_; }
    const CanardInstance& canard() const { return canard_; }

private:
    static bool should_accept(const CanardInstance* ins, uint64_t* signature, uint16_t data_type_id,
                              CanardTransferType type, uint8_t source_node_id);
    static void on_reception(CanardInstance* ins, CanardRxTransfer* transfer);
    void take(const PeerFrame& frame, uint64_t now_us);
    void flush();
    // Runs `step` with the node marked busy, then sends what is queued and
    // takes the frames held meanwhile.
    void run(const std::function<void()>& step);
    void send_queued();
    void advance(uint64_t now_us);

    std::vector<uint8_t> pool_;
    CanardInstance canard_{};
    FrameOut out_;
    std::vector<PeerService*> services_;
    struct Held {
        PeerFrame frame;
        uint64_t time_us;
    };
    std::deque<Held> held_;
    bool busy_ = false;
    uint64_t now_us_ = 0;
    uint64_t last_cleanup_us_ = 0;
    uint64_t frames_in_ = 0;
    uint64_t frames_out_ = 0;
    uint64_t frames_dropped_ = 0;
};

}  // namespace uavcan_peers
