// uavcan.protocol.file.BeginFirmwareUpdate response, decoder: the updatee's
// answer (host peers). The loader itself only encodes it.
#pragma once

#include <cstdint>

#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdateResponse.h"
#include "canard/canard.h"

// Decodes a tail-array-optimised response: byte 0 the error, the rest the
// optional message (up to 127 bytes). Returns false on success, true when
// the payload is empty, the message longer than 127 bytes or the transfer
// not tail-array-optimised. The message is not NUL-terminated. The payload
// stays the transport's.
bool uavcan_protocol_file_BeginFirmwareUpdateResponse_decode(const CanardRxTransfer* transfer,
                                                             uavcan_protocol_file_BeginFirmwareUpdateResponse* msg);
