// uavcan.protocol.dynamic_node_id.Allocation (message 1): the allocatee's
// requests and the allocator's replies. The loader builds its requests by
// hand (they are a few bytes), so only the decoder is here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "canard/canard.h"

constexpr uint16_t UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_ID = 1;
constexpr uint64_t UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_SIGNATURE = 0x0B2A812620A11D40ull;
// Largest encoding without tail-array optimisation: 1 + 5-bit length + 16.
constexpr size_t UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_MAX_SIZE = 18;
constexpr size_t UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_UNIQUE_ID_MAX = 16;
constexpr size_t UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_MAX_LENGTH_OF_UNIQUE_ID_IN_REQUEST = 6;

struct uavcan_protocol_dynamic_node_id_Allocation {
    uint8_t node_id;  // 7 bits
    bool first_part_of_unique_id;
    struct {
        uint8_t len;
        uint8_t data[UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_UNIQUE_ID_MAX];
    } unique_id;
};

// Decodes a tail-array-optimised message: byte 0 holds node_id (bits 7..1)
// and first_part_of_unique_id (bit 0), the rest is unique_id. Returns false
// on success, true when the payload is empty, unique_id longer than 16 bytes
// or the transfer not tail-array-optimised. The payload stays the
// transport's.
bool uavcan_protocol_dynamic_node_id_Allocation_decode(const CanardRxTransfer* transfer,
                                                       uavcan_protocol_dynamic_node_id_Allocation* msg);
