/*
 * Packs an update request into a zeroed buffer: the server's node ID, an optional length, then the
 * path.
 */
#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdateRequest_encode.h"

#include <cstring>

#include "bootloader/dsdl/dsdl_scalar.h"

namespace {
constexpr uint8_t kPathLengthBits = 8;  // bit length of 200
}

uint32_t uavcan_protocol_file_BeginFirmwareUpdateRequest_encode(
    const uavcan_protocol_file_BeginFirmwareUpdateRequest* msg, uint8_t* buffer, bool tao) {
    memset(buffer, 0, UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_REQUEST_MAX_SIZE);
    uint32_t len = msg->image_file_remote_path.path.len;
    // len can hold up to 255, more than the path array has room for.
    if (len > UAVCAN_PROTOCOL_FILE_PATH_MAX) len = UAVCAN_PROTOCOL_FILE_PATH_MAX;
    uint32_t bit = dsdl_put(buffer, 0, 8, msg->source_node_id);
    if (!tao) bit = dsdl_put(buffer, bit, kPathLengthBits, len);
    bit = dsdl_put_bytes(buffer, bit, msg->image_file_remote_path.path.data, len);
    // Every field fills whole bytes, so rounding adds nothing here: a 200-byte path takes 202
    // bytes, or 201 with tao.
    return (bit + kBitsPerByte - 1) / kBitsPerByte;
}
