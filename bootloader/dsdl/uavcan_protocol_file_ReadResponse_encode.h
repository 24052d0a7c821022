// uavcan.protocol.file.Read response, encoder: a file server's answer
// (host peers). The loader itself only decodes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bootloader/dsdl/uavcan_protocol_file_ReadResponse.h"

// The largest encoding, without tail-array optimisation: error, a 9-bit
// length, 256 bytes.
constexpr size_t UAVCAN_PROTOCOL_FILE_READ_RESPONSE_MAX_SIZE = 260;

// Zeroes buffer[0 .. MAX_SIZE) and encodes msg: bytes 0..1 the error
// (little-endian), then the data (at most 256 bytes; more is sent as 256)
// with a 9-bit length unless `tao` is set. Returns the bytes used (2 + data
// length with `tao`). Cannot fail.
uint32_t uavcan_protocol_file_ReadResponse_encode(const uavcan_protocol_file_ReadResponse* msg, uint8_t* buffer,
                                                  bool tao);
