// The UAVCAN peers bl_sim can put on the board's bus itself (--uavcan-peers):
// one host node with a node ID of its own that runs a dynamic node-ID
// allocator and a node monitor, so the board's node obtains its ID and
// is watched with no tool outside.
//
// The host node is a BusNode on the board's bus: it acknowledges frames
// (so the board's frames get through with nothing else attached), hands
// what it hears to the peers stamped with the bus's virtual time, and puts
// their answers on the bus at the time they were made. An event source on
// its runner, it polls the peers' timers every kPollPeriod of virtual
// time, paced or not.
//
// What the peers learn goes into the runner's timeline:
//   node_id_allocated{unique_id,node_id}   a unique ID was granted an ID
//   node_status{node_id,mode,health,status_code,uptime_s}   each NodeStatus
//   node_info{node_id,name,unique_id}      a GetNodeInfo answer
// unique_id as 32 hex digits, in the order the bytes travel.
#pragma once

#include <cstdint>

#include "bus_node.h"
#include "node_id_allocator.h"
#include "node_monitor.h"
#include "peer_node.h"
#include "runner.h"

namespace blsim {

// The node ID the built-in peers take when none is given: one of the two
// the allocator leaves to tools.
constexpr uint8_t kDefaultPeersNodeId = 126;

class BuiltinPeers : public sim::EventSource {
public:
    static constexpr sim::Time kPollPeriod = sim::ms(10);
    using FrameFn = BusNode::FrameFn;

    // Peers on a host node with `node_id` (1..127). Not yet on the bus.
    BuiltinPeers(sim::Runner& runner, uint8_t node_id);
    ~BuiltinPeers() override;
    BuiltinPeers(const BuiltinPeers&) = delete;
    BuiltinPeers& operator=(const BuiltinPeers&) = delete;

    // Attaches the host node to the board's bus and the poll to the
    // runner (call after power_on_fresh, which empties the bus); detach()
    // takes both off again, as does the destructor.
    void attach();
    void detach();

    // Every frame the bus completed while the host node was on it, its own
    // included (for a bus log); may be unset.
    FrameFn on_frame;

    const uavcan_peers::NodeIdAllocator& allocator() const { return allocator_; }
    const uavcan_peers::NodeMonitor& monitor() const { return monitor_; }

    sim::Time next_event() const override { return next_poll_; }
    void on_time(sim::Time now) override;

private:
    void heard(sim::Time t, const sim::CanWireFrame& f);

    sim::Runner& runner_;
    BusNode bus_node_;
    uavcan_peers::PeerNode node_;
    uavcan_peers::NodeIdAllocator allocator_;
    uavcan_peers::NodeMonitor monitor_;
    sim::Time next_poll_ = sim::kNever;
    bool attached_ = false;
};

// Checks a node ID given for the host node: true for 1..127.
bool valid_peers_node_id(uint64_t node_id);

}  // namespace blsim
