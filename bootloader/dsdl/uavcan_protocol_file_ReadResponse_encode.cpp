/*
 * Packs a file server's answer into a zeroed buffer: error, optional length, then data.
 */
#include "bootloader/dsdl/uavcan_protocol_file_ReadResponse_encode.h"

#include <cstring>

#include "bootloader/dsdl/dsdl_scalar.h"

namespace {
constexpr uint8_t kErrorBits = 16;
constexpr uint8_t kDataLengthBits = 9;  // bit length of 256
}  // namespace

uint32_t uavcan_protocol_file_ReadResponse_encode(const uavcan_protocol_file_ReadResponse* msg, uint8_t* buffer,
                                                  bool tao) {
    memset(buffer, 0, UAVCAN_PROTOCOL_FILE_READ_RESPONSE_MAX_SIZE);
    uint32_t len = msg->data.len;
    if (len > UAVCAN_PROTOCOL_FILE_READ_DATA_MAX) len = UAVCAN_PROTOCOL_FILE_READ_DATA_MAX;
    // The cast stops sign extension, so -1 is passed as 0xFFFF and fits the 16-bit field.
    uint32_t bit = dsdl_put(buffer, 0, kErrorBits, uint16_t(msg->error.value));
    if (!tao) bit = dsdl_put(buffer, bit, kDataLengthBits, len);
    bit = dsdl_put_bytes(buffer, bit, msg->data.data, len);
    // A full block without tao takes 16 + 9 + 2048 = 2073 bits, rounded up to 260 bytes; with tao
    // it is 258.
    return (bit + kBitsPerByte - 1) / kBitsPerByte;
}
