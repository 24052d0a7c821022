// A host peer (uavcan_peers::PeerNode with its services) on the modelled
// board's CAN bus, as a tool on a USB-CAN adapter would sit there: frames it
// queues contend on the bus after a host latency, frames on the bus reach
// it as they complete, and its services' timers run every poll period of
// virtual time.
//
// Faults, from a seeded generator so a run repeats exactly: frames lost
// (either way, at this peer) and frames sent twice in a row.
#pragma once

#include <cstdint>
#include <string>

#include "can_bus.h"
#include "tools/uavcan_peers/peer_node.h"
#include "uavcan_test_peer.h"

namespace testsupport {

struct BusPeerFaults {
    uint32_t loss_per_mille = 0;       // frames lost, in each direction
    uint32_t duplicate_per_mille = 0;  // frames this peer sends twice
    uint32_t seed = 1;
};

class BusPeerNode {
public:
    static constexpr sim::Time kDefaultPollPeriod = sim::us(100);

    // Joins the runner's bus at 1 Mbit/s with `node_id` (0: anonymous).
    BusPeerNode(const std::string& name, uint8_t node_id, sim::Runner& runner);
    ~BusPeerNode();
    BusPeerNode(const BusPeerNode&) = delete;
    BusPeerNode& operator=(const BusPeerNode&) = delete;

    uavcan_peers::PeerNode& node() { return node_; }
    sim::CanPeer& wire() { return wire_; }

    // Each transfer the peer sends leaves between `min` and `max` after it
    // was queued (drawn per transfer; transfers keep their order), as the
    // host and its adapter take their time.
    void set_latency(sim::Time min, sim::Time max);
    void set_faults(const BusPeerFaults& faults);

    // Leaves or rejoins the bus; frames queued meanwhile wait.
    void detach();
    void attach();

    uint64_t frames_lost() const { return frames_lost_; }
    uint64_t frames_duplicated() const { return frames_duplicated_; }

private:
    void send(const uavcan_peers::PeerFrame& frame);
    void take(const sim::CanPeer::Received& r);
    bool roll(uint32_t per_mille);
    uint32_t next_random();
    uint64_t now_us() const;

    sim::Runner& runner_;
    sim::CanPeer wire_;
    uavcan_peers::PeerNode node_;
    TimedAction poller_;
    sim::Time latency_min_ = 0, latency_max_ = 0;
    sim::Time last_due_ = 0;
    BusPeerFaults faults_;
    uint32_t random_state_ = 1;
    uint64_t frames_lost_ = 0, frames_duplicated_ = 0;
    bool attached_ = false;
};

}  // namespace testsupport
