// NodeIdAllocator: the server side of dynamic node-ID allocation
// (uavcan.protocol.dynamic_node_id.Allocation), hosted on a PeerNode that
// has a node ID of its own.
//
// It collects an allocatee's 16-byte unique ID from its anonymous requests
// in three stages (6 + 6 + 4 bytes, or 16 at once), answering each stage
// with the bytes collected so far, and the last with the granted node ID.
// A partial unique ID is forgotten 500 ms after the last accepted request;
// a request of the wrong stage is ignored.
//
// The table maps unique ID to node ID and only grows: a unique ID asks
// again and gets the same node ID. A new one gets its preferred ID if free,
// else the next free one above it, else the nearest free one below; with
// no preference (0) the highest free ID. IDs 1..max_node_id (125 by
// default: 126 and 127 are for tools) are handed out; the host node's own
// ID, reserved IDs and those of nodes seen sending NodeStatus are taken.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "peer_node.h"

namespace uavcan_peers {

constexpr size_t kUniqueIdSize = 16;
using UniqueId = std::array<uint8_t, kUniqueIdSize>;

struct AllocationEntry {
    UniqueId unique_id{};
    uint8_t node_id = 0;
    // True for an ID taken by a node seen on the bus or reserved by the
    // caller: its unique ID is unknown (zero) and never matches a request.
    bool static_node = false;
};

class NodeIdAllocator : public PeerService {
public:
    static constexpr uint64_t kFollowupTimeoutUs = 500000;
    static constexpr uint8_t kDefaultPriority = 30;
    static constexpr uint8_t kMaxDynamicNodeId = 125;

    struct Config {
        uint8_t priority = kDefaultPriority;  // of the replies
        uint8_t max_node_id = kMaxDynamicNodeId;
    };
    using OnAllocated = std::function<void(const AllocationEntry&)>;

    NodeIdAllocator() : NodeIdAllocator(Config{}) {}
    explicit NodeIdAllocator(Config config) : config_(config) {}

    // Called when a unique ID is granted a node ID (again, for one already
    // in the table).
    void on_allocated(OnAllocated callback) { on_allocated_ = std::move(callback); }

    // Takes `node_id` out of the pool (a node with a fixed ID). Does
    // nothing if the ID is already in the table.
    void reserve(uint8_t node_id);

    // Takes an entry kept from an earlier run, so its unique ID gets the
    // same node ID again. Ignored when the unique ID or the node ID is in
    // the table already.
    void restore(const UniqueId& unique_id, uint8_t node_id);

    const std::vector<AllocationEntry>& table() const { return table_; }
    // When the last anonymous allocation request was heard (0: never): a
    // node still being allocated.
    uint64_t last_request_us() const { return heard_request_us_; }
    // The node ID granted to `unique_id`, if any.
    std::optional<uint8_t> lookup(const UniqueId& unique_id) const;

    bool accepts(uint16_t data_type_id, CanardTransferType type, uint8_t source_node_id,
                 uint64_t* signature) const override;
    void on_transfer(PeerNode& node, const CanardRxTransfer& transfer) override;

private:
    void on_request(PeerNode& node, const CanardRxTransfer& transfer);
    void reply(PeerNode& node, uint8_t node_id, const uint8_t* unique_id, uint8_t len);
    bool taken(const PeerNode& node, uint8_t node_id) const;
    std::optional<uint8_t> choose(const PeerNode& node, uint8_t preferred) const;
    const AllocationEntry* find_node(uint8_t node_id) const;

    Config config_;
    OnAllocated on_allocated_;
    std::vector<AllocationEntry> table_;
    uint8_t collected_[kUniqueIdSize] = {};
    uint8_t collected_len_ = 0;
    uint64_t last_request_us_ = 0;
    uint64_t heard_request_us_ = 0;
    uint8_t transfer_id_ = 0;
};

}  // namespace uavcan_peers
