// uavcan.protocol.file.BeginFirmwareUpdate response: an error code and an
// optional message. Encoder only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdate.h"

// The largest encoding, without tail-array optimisation.
constexpr size_t UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_RESPONSE_MAX_SIZE = 129;
constexpr size_t UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_MESSAGE_MAX = 127;

struct uavcan_protocol_file_BeginFirmwareUpdateResponse {
    uint8_t error;
    struct {
        uint8_t len;  // at most 127; more is sent as 127
        uint8_t data[UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_MESSAGE_MAX];
    } optional_error_message;
};

// Zeroes buffer[0 .. MAX_SIZE) and encodes msg; the message carries a 7-bit
// length unless `tao` is set. Returns the bytes used (1 + message length with
// `tao`). Cannot fail.
uint32_t uavcan_protocol_file_BeginFirmwareUpdateResponse_encode(
    const uavcan_protocol_file_BeginFirmwareUpdateResponse* msg, uint8_t* buffer, bool tao);
