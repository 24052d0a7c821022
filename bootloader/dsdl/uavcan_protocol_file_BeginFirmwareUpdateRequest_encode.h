// uavcan.protocol.file.BeginFirmwareUpdate request, encoder: an updater
// telling a node to fetch an image (host peers). The loader itself only
// decodes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdateRequest.h"

// The largest encoding, without tail-array optimisation: source_node_id,
// an 8-bit path length, 200 bytes.
constexpr size_t UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_REQUEST_MAX_SIZE = 202;

// Zeroes buffer[0 .. MAX_SIZE) and encodes msg: byte 0 source_node_id, then
// the path (at most 200 bytes; more is sent as 200) with an 8-bit length
// unless `tao` is set. Returns the bytes used (1 + path length with `tao`).
// Cannot fail.
uint32_t uavcan_protocol_file_BeginFirmwareUpdateRequest_encode(
    const uavcan_protocol_file_BeginFirmwareUpdateRequest* msg, uint8_t* buffer, bool tao);
