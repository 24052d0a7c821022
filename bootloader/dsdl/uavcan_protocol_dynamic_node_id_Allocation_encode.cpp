/*
 * Packs an Allocation into a zeroed buffer, each put returning the bit position where the next one
 * starts.
 */
#include "bootloader/dsdl/uavcan_protocol_dynamic_node_id_Allocation_encode.h"

#include <cstring>

#include "bootloader/dsdl/dsdl_scalar.h"

namespace {
constexpr uint8_t kNodeIdBits = 7;
constexpr uint8_t kUniqueIdLengthBits = 5;  // bit length of 16
}  // namespace

uint32_t uavcan_protocol_dynamic_node_id_Allocation_encode(const uavcan_protocol_dynamic_node_id_Allocation* msg,
                                                           uint8_t* buffer, bool tao) {
    memset(buffer, 0, UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_MAX_SIZE);
    uint32_t len = msg->unique_id.len;
    // len can hold up to 255, so without this limit the copy would run past both data and buffer.
    if (len > UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_UNIQUE_ID_MAX) {
        len = UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_UNIQUE_ID_MAX;
    }
    uint32_t bit = dsdl_put(buffer, 0, kNodeIdBits, dsdl_saturate(msg->node_id, kNodeIdBits));
    bit = dsdl_put(buffer, bit, 1, msg->first_part_of_unique_id ? 1 : 0);
    // These 5 bits make unique_id start at bit 13, off a byte boundary.
    if (!tao) bit = dsdl_put(buffer, bit, kUniqueIdLengthBits, len);
    bit = dsdl_put_bytes(buffer, bit, msg->unique_id.data, len);
    // Rounds up to whole bytes: 16 bytes of unique_id give 8 + 5 + 128 = 141 bits, hence 18 bytes,
    // or 17 with tao.
    return (bit + kBitsPerByte - 1) / kBitsPerByte;
}
