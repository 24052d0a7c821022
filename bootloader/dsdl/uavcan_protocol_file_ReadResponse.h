// uavcan.protocol.file.Read response: an error code and up to 256 bytes of
// the file. Decoder only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bootloader/dsdl/uavcan_protocol_file_Read.h"
#include "canard/canard.h"

constexpr size_t UAVCAN_PROTOCOL_FILE_READ_DATA_MAX = 256;

struct uavcan_protocol_file_ReadResponse {
    struct {
        int16_t value;  // uavcan.protocol.file.Error
    } error;
    struct {
        uint16_t len;
        uint8_t data[UAVCAN_PROTOCOL_FILE_READ_DATA_MAX];
    } data;
};

// Decodes a tail-array-optimised response: bytes 0..1 the error (signed,
// little-endian), the rest the data (0..256 bytes). Returns false on success,
// true when the payload is under 2 bytes, the data longer than 256 bytes or
// the transfer not tail-array-optimised; nothing is written past data's
// capacity. The payload stays the transport's.
bool uavcan_protocol_file_ReadResponse_decode(const CanardRxTransfer* transfer, uavcan_protocol_file_ReadResponse* msg);
