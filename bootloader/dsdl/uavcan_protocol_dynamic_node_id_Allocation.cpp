/*
 * Decodes an Allocation whose unique_id length is not transmitted but follows from the payload
 * size: 7 bytes received means 6 bytes of unique_id. That length is settled before any field is
 * written.
 */
#include "bootloader/dsdl/uavcan_protocol_dynamic_node_id_Allocation.h"

#include "bootloader/dsdl/dsdl_scalar.h"

namespace {
constexpr uint32_t kFixedBytes = 1;  // node_id, first_part_of_unique_id
constexpr uint8_t kNodeIdBits = 7;
}  // namespace

bool uavcan_protocol_dynamic_node_id_Allocation_decode(const CanardRxTransfer* transfer,
                                                       uavcan_protocol_dynamic_node_id_Allocation* msg) {
    uint32_t len = 0;
    if (!dsdl_tail_length(transfer, kFixedBytes, UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_UNIQUE_ID_MAX, &len)) {
        return true;
    }
    if (!dsdl_get_u8(transfer, 0, kNodeIdBits, &msg->node_id)) return true;
    // Starts at bit 7, right after node_id, and so completes byte 0.
    if (canardDecodeScalar(transfer, kNodeIdBits, 1, false, &msg->first_part_of_unique_id) != 1) return true;
    // The limit of 16 above keeps this cast lossless.
    msg->unique_id.len = uint8_t(len);
    return !dsdl_get_bytes(transfer, kFixedBytes * kBitsPerByte, msg->unique_id.data, len);
}
