/*
 * Decodes a block of file data, its length derived from the payload size.
 */
#include "bootloader/dsdl/uavcan_protocol_file_ReadResponse.h"

#include "bootloader/dsdl/dsdl_scalar.h"

namespace {
constexpr uint32_t kFixedBytes = 2;  // error.value
constexpr uint8_t kErrorBits = 16;
}  // namespace

bool uavcan_protocol_file_ReadResponse_decode(const CanardRxTransfer* transfer,
                                              uavcan_protocol_file_ReadResponse* msg) {
    uint32_t len = 0;
    if (!dsdl_tail_length(transfer, kFixedBytes, UAVCAN_PROTOCOL_FILE_READ_DATA_MAX, &len)) return true;
    // The true argument asks for a signed value, so 0xFFFF on the wire reads as -1.
    if (canardDecodeScalar(transfer, 0, kErrorBits, true, &msg->error.value) != kErrorBits) return true;
    // Needs 16 bits, because a full block of 256 would become 0 in a uint8_t.
    msg->data.len = uint16_t(len);
    return !dsdl_get_bytes(transfer, kFixedBytes * kBitsPerByte, msg->data.data, len);
}
