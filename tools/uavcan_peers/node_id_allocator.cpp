/*
 * Grants node IDs to nodes that ask for one without having an ID, and remembers the grants.
 * Anonymous requests go from on_transfer to on_request, which gathers unique ID bytes in
 * collected_ and answers through reply; a complete ID is looked up in table_, or given an ID by
 * choose and added. A NodeStatus from a node with an ID only marks that ID as used, through
 * reserve. A single partial ID is held at a time, shared by whoever is asking, so parts must
 * arrive in stage order and within the time-out.
 */
#include "node_id_allocator.h"

#include <cstring>

#include "bootloader/dsdl/uavcan_protocol_NodeStatus.h"
#include "bootloader/dsdl/uavcan_protocol_dynamic_node_id_Allocation.h"
#include "bootloader/dsdl/uavcan_protocol_dynamic_node_id_Allocation_encode.h"

namespace uavcan_peers {

namespace {

constexpr uint8_t kStageBytes = UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_MAX_LENGTH_OF_UNIQUE_ID_IN_REQUEST;
constexpr uint8_t kAnyNodeId = 0;

// The stage a request belongs to, by what it carries (0: not a valid
// request): a first part is 6 bytes, or all 16 at once; a second part 6
// bytes; the last part the 4 that remain.
int stage_of(bool first_part, uint8_t len) {
    if (first_part) return len == kStageBytes || len == kUniqueIdSize ? 1 : 0;
    if (len == kStageBytes) return 2;
    return len == kUniqueIdSize - 2 * kStageBytes ? 3 : 0;
}

// Follows from the bytes held: 0, 6 and 12 expect stages 1, 2 and 3. A 0 here matches nothing,
// because on_request rejects stage 0 first.
int expected_stage(uint8_t collected) {
    if (collected == 0) return 1;
    if (collected == kStageBytes) return 2;
    return collected == 2 * kStageBytes ? 3 : 0;
}

}  // namespace

bool NodeIdAllocator::accepts(uint16_t data_type_id, CanardTransferType type, uint8_t source_node_id,
                              uint64_t* signature) const {
    if (type != CanardTransferTypeBroadcast) return false;
    // An anonymous frame carries only the low 2 bits of the data type ID; the allocation type's ID
    // fits in them, so a plain comparison works.
    if (source_node_id == CANARD_BROADCAST_NODE_ID && data_type_id == UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_ID) {
        *signature = UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_SIGNATURE;
        return true;
    }
    if (source_node_id != CANARD_BROADCAST_NODE_ID && data_type_id == UAVCAN_PROTOCOL_NODESTATUS_ID) {
        *signature = UAVCAN_PROTOCOL_NODESTATUS_SIGNATURE;
        return true;
    }
    return false;
}

void NodeIdAllocator::on_transfer(PeerNode& node, const CanardRxTransfer& transfer) {
    if (transfer.source_node_id == CANARD_BROADCAST_NODE_ID) {
        on_request(node, transfer);
        return;
    }
    // A node on the bus with an ID nobody allocated here: keep it out of
    // the pool.
    reserve(transfer.source_node_id);
}

void NodeIdAllocator::reserve(uint8_t node_id) {
    // The find_node test makes repeated NodeStatus messages harmless: a node that was granted its
    // ID here keeps its entry, unique ID included, and no second entry is added.
    if (node_id < CANARD_MIN_NODE_ID || node_id > CANARD_MAX_NODE_ID || find_node(node_id)) return;
    AllocationEntry e;
    e.node_id = node_id;
    e.static_node = true;
    table_.push_back(e);
}

void NodeIdAllocator::restore(const UniqueId& unique_id, uint8_t node_id) {
    // Refusing a known node ID or a known unique ID keeps the dynamic entries one to one.
    if (node_id < CANARD_MIN_NODE_ID || node_id > CANARD_MAX_NODE_ID || find_node(node_id) || lookup(unique_id)) return;
    AllocationEntry e;
    e.unique_id = unique_id;
    e.node_id = node_id;
    table_.push_back(e);
}

const AllocationEntry* NodeIdAllocator::find_node(uint8_t node_id) const {
    for (const AllocationEntry& e : table_) {
        if (e.node_id == node_id) return &e;
    }
    return nullptr;
}

std::optional<uint8_t> NodeIdAllocator::lookup(const UniqueId& unique_id) const {
    for (const AllocationEntry& e : table_) {
        // Static entries hold an all-zero unique ID as a filler, so they must be skipped or a
        // request with that ID would match one.
        if (!e.static_node && e.unique_id == unique_id) return e.node_id;
    }
    return std::nullopt;
}

// The host's own ID is tested apart because it need not be in the table.
bool NodeIdAllocator::taken(const PeerNode& node, uint8_t node_id) const {
    return node_id == node.node_id() || find_node(node_id) != nullptr;
}

std::optional<uint8_t> NodeIdAllocator::choose(const PeerNode& node, uint8_t preferred) const {
    const uint8_t max = config_.max_node_id;
    // With no usable preference the search starts at the top, so the upward loop tries just max
    // and the downward one does the rest. With a preference of 50 and max 125, it tries 50 to 125,
    // then 50 down to 1.
    if (preferred == kAnyNodeId || preferred > max) preferred = max;
    for (uint8_t id = preferred; id <= max; ++id) {
        if (!taken(node, id)) return id;
    }
    for (uint8_t id = preferred; id >= CANARD_MIN_NODE_ID; --id) {
        if (!taken(node, id)) return id;
    }
    return std::nullopt;
}

void NodeIdAllocator::on_request(PeerNode& node, const CanardRxTransfer& transfer) {
    if (node.node_id() == CANARD_BROADCAST_NODE_ID) return;  // an anonymous node cannot answer
    uavcan_protocol_dynamic_node_id_Allocation msg{};
    if (uavcan_protocol_dynamic_node_id_Allocation_decode(&transfer, &msg)) return;
    const uint64_t now = transfer.timestamp_usec;
    // Noted before the stage check, so last_request_us() also reflects requests that are then
    // ignored.
    heard_request_us_ = now;
    // Measured from the last accepted request, so ignored ones do not keep a partial ID alive. A
    // gap of exactly 500000 us still continues it.
    if (collected_len_ != 0 && now - last_request_us_ > kFollowupTimeoutUs) collected_len_ = 0;
    const int stage = stage_of(msg.first_part_of_unique_id, msg.unique_id.len);
    // This check also bounds the copy below: only 0+6, 0+16, 6+6 and 12+4 bytes can get through,
    // never more than 16.
    if (stage == 0 || stage != expected_stage(collected_len_)) return;
    last_request_us_ = now;
    memcpy(collected_ + collected_len_, msg.unique_id.data, msg.unique_id.len);
    collected_len_ = uint8_t(collected_len_ + msg.unique_id.len);
    if (collected_len_ < kUniqueIdSize) {
        // Node ID 0 with the bytes so far tells the allocatee that its part was taken and the next
        // one is due.
        reply(node, kAnyNodeId, collected_, collected_len_);
        return;
    }
    // Cleared before the grant is attempted, so the next request starts at stage 1 even if the
    // pool turns out to be exhausted.
    collected_len_ = 0;
    UniqueId uid;
    memcpy(uid.data(), collected_, kUniqueIdSize);
    std::optional<uint8_t> id = lookup(uid);
    if (!id) {
        id = choose(node, msg.node_id);
        if (!id) return;  // the pool is exhausted: stay silent
        AllocationEntry e;
        e.unique_id = uid;
        e.node_id = *id;
        table_.push_back(e);
    }
    reply(node, *id, uid.data(), kUniqueIdSize);
    if (on_allocated_) {
        AllocationEntry e;
        e.unique_id = uid;
        e.node_id = *id;
        on_allocated_(e);
    }
}

void NodeIdAllocator::reply(PeerNode& node, uint8_t node_id, const uint8_t* unique_id, uint8_t len) {
    uavcan_protocol_dynamic_node_id_Allocation msg{};
    msg.node_id = node_id;
    msg.unique_id.len = len;
    memcpy(msg.unique_id.data, unique_id, len);
    uint8_t buffer[UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_MAX_SIZE];
    const uint32_t n = uavcan_protocol_dynamic_node_id_Allocation_encode(&msg, buffer, true);
    node.broadcast(UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_SIGNATURE, UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_ID,
                   &transfer_id_, config_.priority, buffer, uint16_t(n));
}

}  // namespace uavcan_peers
