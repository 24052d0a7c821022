/*
 * Packs a node status into 56 bits, either as a message of its own or at a bit offset inside a
 * larger one; the standalone encoder clears the buffer and then uses the nested one from bit 0.
 */
#include "bootloader/dsdl/uavcan_protocol_NodeStatus.h"

#include <cstring>

#include "bootloader/dsdl/dsdl_scalar.h"

uint32_t uavcan_protocol_NodeStatus_encode_fields(const uavcan_protocol_NodeStatus* msg, uint8_t* buffer,
                                                  uint32_t bit) {
    bit = dsdl_put(buffer, bit, 32, msg->uptime_sec);
    // Without saturation a health of 5 would be cut to its low two bits and go out as 1; it goes
    // out as 3.
    bit = dsdl_put(buffer, bit, 2, dsdl_saturate(msg->health, 2));
    bit = dsdl_put(buffer, bit, 3, dsdl_saturate(msg->mode, 3));
    bit = dsdl_put(buffer, bit, 3, dsdl_saturate(msg->sub_mode, 3));
    return dsdl_put(buffer, bit, 16, msg->vendor_specific_status_code);
}

uint32_t uavcan_protocol_NodeStatus_encode(const uavcan_protocol_NodeStatus* msg, uint8_t* buffer, bool) {
    memset(buffer, 0, UAVCAN_PROTOCOL_NODESTATUS_MAX_SIZE);
    return (uavcan_protocol_NodeStatus_encode_fields(msg, buffer, 0) + kBitsPerByte - 1) / kBitsPerByte;
}
