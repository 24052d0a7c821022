/*
 * Decodes an update response, where whatever follows the error byte is the message.
 */
#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdateResponse_decode.h"

#include "bootloader/dsdl/dsdl_scalar.h"

namespace {
constexpr uint32_t kFixedBytes = 1;  // error
}

bool uavcan_protocol_file_BeginFirmwareUpdateResponse_decode(const CanardRxTransfer* transfer,
                                                             uavcan_protocol_file_BeginFirmwareUpdateResponse* msg) {
    uint32_t len = 0;
    // Refuses the transfer before msg is written. A lone error byte passes with len 0, meaning no
    // message.
    if (!dsdl_tail_length(transfer, kFixedBytes, UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_MESSAGE_MAX, &len)) {
        return true;
    }
    if (!dsdl_get_u8(transfer, 0, 8, &msg->error)) return true;
    // At most 127 here, so the cast loses nothing.
    msg->optional_error_message.len = uint8_t(len);
    return !dsdl_get_bytes(transfer, kFixedBytes * kBitsPerByte, msg->optional_error_message.data, len);
}
