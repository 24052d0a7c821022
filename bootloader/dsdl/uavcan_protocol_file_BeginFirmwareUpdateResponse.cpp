#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdateResponse.h"

#include <cstring>

#include "bootloader/dsdl/dsdl_scalar.h"

namespace {
constexpr uint8_t kMessageLengthBits = 7;  // bit length of 127
}

uint32_t uavcan_protocol_file_BeginFirmwareUpdateResponse_encode(
    const uavcan_protocol_file_BeginFirmwareUpdateResponse* msg, uint8_t* buffer, bool tao) {
    memset(buffer, 0, UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_RESPONSE_MAX_SIZE);
    uint32_t len = msg->optional_error_message.len;
    if (len > UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_MESSAGE_MAX)
        len = UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_MESSAGE_MAX;
    uint32_t bit = dsdl_put(buffer, 0, 8, msg->error);
    if (!tao) bit = dsdl_put(buffer, bit, kMessageLengthBits, len);
    bit = dsdl_put_bytes(buffer, bit, msg->optional_error_message.data, len);
    return (bit + kBitsPerByte - 1) / kBitsPerByte;
}
