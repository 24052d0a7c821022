// The dynamic node-ID allocation client: anonymous Allocation requests that
// carry the unique ID in parts of at most 6 bytes on a randomised timer, and
// the handling of the allocator's replies, until a node ID is adopted.
#include <cstring>

#include "bootloader/can_internal.h"
#include "bootloader/dsdl/uavcan_protocol_dynamic_node_id_Allocation.h"
#include "hal_chibios/system.h"

namespace {

constexpr uint32_t kMinRequestDelayMs = 600;
constexpr uint32_t kRequestDelaySpreadMs = 400;
constexpr uint8_t kAllocationPriority = 24;
constexpr uint8_t kFirstPartFlag = 1;  // byte 0: node_id 0 in bits 7..1, first part in bit 0
constexpr uint32_t kMaxPartBytes = UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_MAX_LENGTH_OF_UNIQUE_ID_IN_REQUEST;

uint32_t send_next_node_id_allocation_request_at_ms = 0;
uint8_t node_id_allocation_unique_id_offset = 0;
uint8_t node_id_allocation_transfer_id = 0;

// Multiply-with-carry state from fixed seeds; node_id_allocation_seed
// gives each board its own sequence.
uint32_t m_z = 1234;
uint32_t m_w = 76542;

constexpr uint32_t kLow16 = 0xFFFF;
// FNV-1a over the chip's unique-ID bytes.
constexpr uint32_t kFnvOffset = 2166136261u;
constexpr uint32_t kFnvPrime = 16777619u;
constexpr uint32_t kChipUniqueIdBytes = 12;

uint32_t random_delay_ms() { return kMinRequestDelayMs + get_randomu16() % kRequestDelaySpreadMs; }

}  // namespace

uint16_t get_randomu16() {
    m_z = 36969 * (m_z & kLow16) + (m_z >> 16);
    m_w = 18000 * (m_w & kLow16) + (m_w >> 16);
    return uint16_t(((m_z << 16) + m_w) & kLow16);
}

// Boards that start together (one power supply) would otherwise draw the
// same delays, send their requests at the same moments and reset each
// other's exchanges round after round. Only the low 16 bits of m_w are
// mixed: the output is m_w's low half, and bit 16 of the seed stays set, so
// the state never reaches 0 (from which the sequence would not move).
void node_id_allocation_seed() {
    uint8_t unique_id[kNodeUniqueIdSize];
    readUniqueID(unique_id);
    uint32_t hash = kFnvOffset;
    for (uint32_t i = 0; i < kChipUniqueIdBytes; ++i) hash = (hash ^ unique_id[i]) * kFnvPrime;
    m_w ^= (hash ^ hash >> 16) & kLow16;
}

void node_id_allocation_arm() { send_next_node_id_allocation_request_at_ms = Orvel_HAL::millis() + random_delay_ms(); }

void node_id_allocation_request_step() {
    if (Orvel_HAL::millis() < send_next_node_id_allocation_request_at_ms) return;
    node_id_allocation_arm();
    const uint32_t offset = node_id_allocation_unique_id_offset;
    uint8_t unique_id[kNodeUniqueIdSize];
    readUniqueID(unique_id);
    const uint32_t part = kNodeUniqueIdSize - offset < kMaxPartBytes ? kNodeUniqueIdSize - offset : kMaxPartBytes;

    uint8_t payload[1 + kMaxPartBytes];
    payload[0] = offset == 0 ? kFirstPartFlag : 0;
    memcpy(payload + 1, unique_id + offset, part);
    canardBroadcast(&can_canard(), UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_SIGNATURE,
                    UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_ID, &node_id_allocation_transfer_id, kAllocationPriority,
                    payload, uint16_t(1 + part));
    // Unless the allocator echoes this part before the timer runs out again,
    // the next request starts over with the first part.
    node_id_allocation_unique_id_offset = 0;
}

void handle_allocation_message(CanardInstance* ins, CanardRxTransfer* transfer) {
    // Any allocation traffic pushes our next request away, so that two
    // anonymous nodes do not talk over each other's exchange.
    node_id_allocation_arm();
    if (transfer->source_node_id == CANARD_BROADCAST_NODE_ID) {
        node_id_allocation_unique_id_offset = 0;
        return;
    }
    uavcan_protocol_dynamic_node_id_Allocation msg;
    if (uavcan_protocol_dynamic_node_id_Allocation_decode(transfer, &msg)) return;

    uint8_t unique_id[kNodeUniqueIdSize];
    readUniqueID(unique_id);
    if (memcmp(msg.unique_id.data, unique_id, msg.unique_id.len) != 0) {
        node_id_allocation_unique_id_offset = 0;
        return;
    }
    if (msg.unique_id.len >= kNodeUniqueIdSize) {
        canardSetLocalNodeID(ins, msg.node_id);
        return;
    }
    node_id_allocation_unique_id_offset = msg.unique_id.len;
    // The follow-up is due 0..399 ms from now.
    send_next_node_id_allocation_request_at_ms -= kMinRequestDelayMs;
}
