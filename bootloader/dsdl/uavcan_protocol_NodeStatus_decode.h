// uavcan.protocol.NodeStatus, decoder: reading other nodes' status (host
// peers). The loader itself only encodes it.
#pragma once

#include <cstdint>

#include "bootloader/dsdl/uavcan_protocol_NodeStatus.h"
#include "canard/canard.h"

// Decodes a 7-byte NodeStatus payload into msg. Returns false on success,
// true when the payload is not exactly 7 bytes. The payload stays the
// transport's.
bool uavcan_protocol_NodeStatus_decode(const CanardRxTransfer* transfer, uavcan_protocol_NodeStatus* msg);

// Reads the fields of a NodeStatus at `bit` of the transfer's payload, for
// types that nest one. Returns false when they reach past the payload;
// otherwise stores the bit after them in *out_bit.
bool uavcan_protocol_NodeStatus_decode_fields(const CanardRxTransfer* transfer, uint32_t bit,
                                              uavcan_protocol_NodeStatus* msg, uint32_t* out_bit);
