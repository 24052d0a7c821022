/*
 * Decodes an update request, taking the path length from the payload size, since no length field
 * is sent.
 */
#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdateRequest.h"

#include "bootloader/dsdl/dsdl_scalar.h"

namespace {
constexpr uint32_t kFixedBytes = 1;  // source_node_id
}

bool uavcan_protocol_file_BeginFirmwareUpdateRequest_decode(const CanardRxTransfer* transfer,
                                                            uavcan_protocol_file_BeginFirmwareUpdateRequest* msg) {
    uint32_t len = 0;
    // Comes first, so a refused transfer leaves msg untouched. A 1-byte payload is valid and gives
    // an empty path.
    if (!dsdl_tail_length(transfer, kFixedBytes, UAVCAN_PROTOCOL_FILE_PATH_MAX, &len)) return true;
    if (!dsdl_get_u8(transfer, 0, 8, &msg->source_node_id)) return true;
    // At most 200, so it fits the uint8_t.
    msg->image_file_remote_path.path.len = uint8_t(len);
    return !dsdl_get_bytes(transfer, kFixedBytes * kBitsPerByte, msg->image_file_remote_path.path.data, len);
}
