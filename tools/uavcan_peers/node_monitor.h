// NodeMonitor: keeps what the bus says about each node. Every NodeStatus
// broadcast updates the node's record (mode, health, sub-mode, status
// code, uptime, when last seen); a node seen for the first time, or seen to
// restart (its uptime went back), is asked GetNodeInfo, and the answer
// (name, unique ID, software and hardware versions) is kept. An unanswered
// GetNodeInfo is asked again after the response time-out, up to
// max_info_attempts times in all.
//
// Hosted on a PeerNode; the GetNodeInfo requests need the node to have a
// node ID (an anonymous host still collects NodeStatus).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bootloader/dsdl/uavcan_protocol_GetNodeInfoResponse.h"
#include "bootloader/dsdl/uavcan_protocol_NodeStatus.h"
#include "node_id_allocator.h"
#include "peer_node.h"

namespace uavcan_peers {

struct NodeRecord {
    uint8_t node_id = 0;
    uavcan_protocol_NodeStatus status{};
    uint64_t first_seen_us = 0;
    uint64_t last_seen_us = 0;
    uint32_t status_count = 0;  // NodeStatus messages received
    uint32_t restarts = 0;      // times its uptime went back

    bool info_valid = false;  // the fields below hold a GetNodeInfo answer
    std::string name;
    UniqueId unique_id{};
    uavcan_protocol_SoftwareVersion software_version{};
    uint8_t hardware_major = 0;
    uint8_t hardware_minor = 0;
    uint8_t info_attempts = 0;  // GetNodeInfo requests sent since the last answer
    // Every distinct unique ID a GetNodeInfo answer gave for this node ID:
    // more than one means two nodes share the ID.
    std::vector<UniqueId> unique_ids;
};

class NodeMonitor : public PeerService {
public:
    static constexpr uint64_t kResponseTimeoutUs = 1000000;
    static constexpr uint64_t kOfflineTimeoutUs = 3000000;
    static constexpr uint8_t kDefaultPriority = 30;
    static constexpr uint8_t kDefaultInfoAttempts = 3;

    struct Config {
        bool ask_node_info = true;
        uint8_t priority = kDefaultPriority;  // of GetNodeInfo requests
        uint8_t max_info_attempts = kDefaultInfoAttempts;
        uint64_t response_timeout_us = kResponseTimeoutUs;
    };
    using OnRecord = std::function<void(const NodeRecord&)>;

    NodeMonitor() : NodeMonitor(Config{}) {}
    explicit NodeMonitor(Config config) : config_(config) {}

    // Called after a record changed by a NodeStatus / by a GetNodeInfo answer.
    void on_status(OnRecord callback) { on_status_ = std::move(callback); }
    void on_info(OnRecord callback) { on_info_ = std::move(callback); }

    // The record of `node_id`, or nullptr if it never sent NodeStatus.
    const NodeRecord* find(uint8_t node_id) const;
    // Node IDs seen, in increasing order.
    std::vector<uint8_t> nodes() const;
    // Seen within the standard's offline time-out (3 s) before `now_us`.
    bool online(uint8_t node_id, uint64_t now_us) const;

    bool accepts(uint16_t data_type_id, CanardTransferType type, uint8_t source_node_id,
                 uint64_t* signature) const override;
    void on_transfer(PeerNode& node, const CanardRxTransfer& transfer) override;
    void poll(PeerNode& node, uint64_t now_us) override;

private:
    struct Pending {
        bool wanted = false;  // info to be asked
        bool in_flight = false;
        uint64_t sent_us = 0;
        uint8_t transfer_id = 0;  // of the request in flight
        uint8_t next_transfer_id = 0;
    };
    void on_node_status(PeerNode& node, const CanardRxTransfer& transfer);
    void on_node_info(const CanardRxTransfer& transfer);
    void ask(PeerNode& node, uint8_t node_id, uint64_t now_us);

    Config config_;
    OnRecord on_status_;
    OnRecord on_info_;
    std::map<uint8_t, NodeRecord> records_;
    std::map<uint8_t, Pending> pending_;
};

}  // namespace uavcan_peers
