/*
 * Decodes a read request as a server receives it: a fixed 5-byte offset, with the remaining bytes
 * as the path.
 */
#include "bootloader/dsdl/uavcan_protocol_file_ReadRequest_decode.h"

#include "bootloader/dsdl/dsdl_scalar.h"

namespace {
constexpr uint32_t kFixedBytes = 5;  // offset
constexpr uint8_t kOffsetBits = 40;
}  // namespace

bool uavcan_protocol_file_ReadRequest_decode(const CanardRxTransfer* transfer, uavcan_protocol_file_ReadRequest* msg) {
    uint32_t len = 0;
    if (!dsdl_tail_length(transfer, kFixedBytes, UAVCAN_PROTOCOL_FILE_PATH_MAX, &len)) return true;
    // 40 bits need the 64-bit destination; being unsigned, the value leaves the upper 24 bits
    // zero.
    if (canardDecodeScalar(transfer, 0, kOffsetBits, false, &msg->offset) != kOffsetBits) return true;
    msg->path.path.len = uint8_t(len);
    return !dsdl_get_bytes(transfer, kFixedBytes * kBitsPerByte, msg->path.path.data, len);
}
