// uavcan.protocol.file.BeginFirmwareUpdate request: the file server's node
// ID and the image's path. Decoder only.
#pragma once

#include <cstdint>

#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdate.h"
#include "canard/canard.h"

struct uavcan_protocol_file_BeginFirmwareUpdateRequest {
    uint8_t source_node_id;  // 0: the requesting node
    uavcan_protocol_file_Path image_file_remote_path;
};

// Decodes a tail-array-optimised request: byte 0 is source_node_id, the rest
// the path (up to 200 bytes). Returns false on success, true when the payload
// is empty, the path longer than 200 bytes or the transfer not
// tail-array-optimised; on error msg may be partly written. The path is not
// NUL-terminated. The payload stays the transport's.
bool uavcan_protocol_file_BeginFirmwareUpdateRequest_decode(const CanardRxTransfer* transfer,
                                                            uavcan_protocol_file_BeginFirmwareUpdateRequest* msg);
