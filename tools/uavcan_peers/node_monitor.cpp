/*
 * Keeps a record per node from its NodeStatus broadcasts and fills in the rest by asking
 * GetNodeInfo. on_node_status updates records_ and marks new or restarted nodes in pending_; poll
 * expires old requests and has ask send those still wanted; on_node_info matches the answer to its
 * request and ends the exchange. Both maps are keyed by node ID, and a pending_ entry is created
 * only after its record exists.
 */
#include "node_monitor.h"

#include <algorithm>
#include <cstring>

#include "bootloader/dsdl/uavcan_protocol_GetNodeInfo.h"
#include "bootloader/dsdl/uavcan_protocol_GetNodeInfoResponse_decode.h"
#include "bootloader/dsdl/uavcan_protocol_NodeStatus_decode.h"

namespace uavcan_peers {

bool NodeMonitor::accepts(uint16_t data_type_id, CanardTransferType type, uint8_t source_node_id,
                          uint64_t* signature) const {
    // Records are keyed by source node ID, so anonymous transfers have nowhere to go.
    if (source_node_id == CANARD_BROADCAST_NODE_ID) return false;
    if (type == CanardTransferTypeBroadcast && data_type_id == UAVCAN_PROTOCOL_NODESTATUS_ID) {
        *signature = UAVCAN_PROTOCOL_NODESTATUS_SIGNATURE;
        return true;
    }
    if (type == CanardTransferTypeResponse && data_type_id == UAVCAN_PROTOCOL_GETNODEINFO_ID) {
        *signature = UAVCAN_PROTOCOL_GETNODEINFO_SIGNATURE;
        return true;
    }
    return false;
}

void NodeMonitor::on_transfer(PeerNode& node, const CanardRxTransfer& transfer) {
    if (transfer.transfer_type == CanardTransferTypeBroadcast) {
        on_node_status(node, transfer);
    } else {
        on_node_info(transfer);
    }
}

void NodeMonitor::on_node_status(PeerNode& node, const CanardRxTransfer& transfer) {
    uavcan_protocol_NodeStatus status{};
    if (uavcan_protocol_NodeStatus_decode(&transfer, &status)) return;
    const uint8_t id = transfer.source_node_id;
    // Must be tested before the next line, since operator[] creates the record.
    const bool is_new = records_.find(id) == records_.end();
    NodeRecord& r = records_[id];
    if (is_new) {
        r.node_id = id;
        r.first_seen_us = transfer.timestamp_usec;
    }
    // Compared before the new status overwrites the old one. Uptime going from 120 to 3 is a
    // restart; an equal uptime is not.
    const bool restarted = !is_new && status.uptime_sec < r.status.uptime_sec;
    if (restarted) {
        ++r.restarts;
        r.info_valid = false;
    }
    r.status = status;
    r.last_seen_us = transfer.timestamp_usec;
    ++r.status_count;
    if (is_new || restarted) {
        r.info_attempts = 0;
        // Starts a fresh round with the full number of attempts. Clearing in_flight abandons any
        // request sent before the restart, so its late answer no longer matches.
        pending_[id].wanted = config_.ask_node_info;
        pending_[id].in_flight = false;
    }
    if (on_status_) on_status_(r);
    // Sends the first request right away instead of waiting for the host's next poll.
    poll(node, node.now_us());
}

void NodeMonitor::on_node_info(const CanardRxTransfer& transfer) {
    auto p = pending_.find(transfer.source_node_id);
    auto r = records_.find(transfer.source_node_id);
    if (p == pending_.end() || r == records_.end()) return;
    // Only the answer to the latest request counts; one that comes after its time-out, or carries
    // another transfer ID, is dropped.
    if (!p->second.in_flight || p->second.transfer_id != transfer.transfer_id) return;
    uavcan_protocol_GetNodeInfoResponse info{};
    // An answer that does not decode leaves the request in flight, so the time-out leads to
    // another attempt.
    if (uavcan_protocol_GetNodeInfoResponse_decode(&transfer, &info)) return;
    p->second.in_flight = false;
    p->second.wanted = false;
    NodeRecord& rec = r->second;
    rec.info_valid = true;
    rec.info_attempts = 0;
    rec.name.assign(reinterpret_cast<const char*>(info.name.data), info.name.len);
    memcpy(rec.unique_id.data(), info.hardware_version.unique_id, kUniqueIdSize);
    // Compared with all earlier IDs, so two nodes answering in turn under one node ID add two
    // entries, not one per answer.
    if (std::find(rec.unique_ids.begin(), rec.unique_ids.end(), rec.unique_id) == rec.unique_ids.end())
        rec.unique_ids.push_back(rec.unique_id);
    rec.software_version = info.software_version;
    rec.hardware_major = info.hardware_version.major;
    rec.hardware_minor = info.hardware_version.minor;
    if (on_info_) on_info_(rec);
}

void NodeMonitor::poll(PeerNode& node, uint64_t now_us) {
    for (auto& [id, p] : pending_) {
        // Expiry only clears in_flight; wanted stays set, so the next line asks again in the same
        // pass.
        if (p.in_flight && now_us - p.sent_us >= config_.response_timeout_us) p.in_flight = false;
        if (p.wanted && !p.in_flight) ask(node, id, now_us);
    }
}

void NodeMonitor::ask(PeerNode& node, uint8_t node_id, uint64_t now_us) {
    NodeRecord& r = records_[node_id];
    Pending& p = pending_[node_id];
    // Reached once the last attempt has timed out. With the defaults that is three requests about
    // a second apart, then silence until the node restarts.
    if (r.info_attempts >= config_.max_info_attempts) {
        p.wanted = false;
        return;
    }
    // Copied first because a successful request advances the counter, while the answer carries the
    // value used.
    const uint8_t tid = p.next_transfer_id;
    if (node.request(node_id, UAVCAN_PROTOCOL_GETNODEINFO_SIGNATURE, UAVCAN_PROTOCOL_GETNODEINFO_ID,
                     &p.next_transfer_id, config_.priority, nullptr, 0) < 0) {
        return;  // anonymous or out of pool: try again at the next poll
    }
    // Counted only after the request was queued, so failed sends do not use up attempts.
    ++r.info_attempts;
    p.in_flight = true;
    p.sent_us = now_us;
    p.transfer_id = tid & CANARD_TRANSFER_ID_MASK;
}

const NodeRecord* NodeMonitor::find(uint8_t node_id) const {
    const auto it = records_.find(node_id);
    return it == records_.end() ? nullptr : &it->second;
}

std::vector<uint8_t> NodeMonitor::nodes() const {
    std::vector<uint8_t> ids;
    for (const auto& entry : records_) ids.push_back(entry.first);
    return ids;
}

bool NodeMonitor::online(uint8_t node_id, uint64_t now_us) const {
    const NodeRecord* r = find(node_id);
    // A node is still online at exactly 3000000 us since its last NodeStatus; GetNodeInfo answers
    // do not extend this.
    return r && now_us - r->last_seen_us <= kOfflineTimeoutUs;
}

}  // namespace uavcan_peers
