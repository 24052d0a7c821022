// uavcan.protocol.file.Read request, decoder: what a file server is asked
// (host peers). The loader itself only encodes it.
#pragma once

#include <cstdint>

#include "bootloader/dsdl/uavcan_protocol_file_ReadRequest.h"
#include "canard/canard.h"

// Decodes a tail-array-optimised request: bytes 0..4 the offset
// (little-endian, 40 bits), the rest the path (up to 200 bytes). Returns
// false on success, true when the payload is under 5 bytes, the path longer
// than 200 bytes or the transfer not tail-array-optimised. The path is not
// NUL-terminated. The payload stays the transport's.
bool uavcan_protocol_file_ReadRequest_decode(const CanardRxTransfer* transfer, uavcan_protocol_file_ReadRequest* msg);
