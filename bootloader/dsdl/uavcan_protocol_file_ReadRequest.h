// uavcan.protocol.file.Read request: offset and path. Encoder only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdate.h"
#include "bootloader/dsdl/uavcan_protocol_file_Read.h"

// The largest encoding, without tail-array optimisation.
constexpr size_t UAVCAN_PROTOCOL_FILE_READ_REQUEST_MAX_SIZE = 206;

struct uavcan_protocol_file_ReadRequest {
    uint64_t offset;  // 40 bits; larger values saturate
    uavcan_protocol_file_Path path;
};

// Zeroes buffer[0 .. MAX_SIZE) and encodes msg: 5 bytes of offset, then the
// path (at most 200 bytes; more is sent as 200), with an 8-bit length unless
// `tao` is set. Returns the bytes used (5 + path length with `tao`). Cannot
// fail.
uint32_t uavcan_protocol_file_ReadRequest_encode(const uavcan_protocol_file_ReadRequest* msg, uint8_t* buffer,
                                                 bool tao);
