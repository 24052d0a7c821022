// uavcan.protocol.GetNodeInfo response, decoder: what a node says about
// itself (host peers). The loader itself only encodes it.
#pragma once

#include <cstdint>

#include "bootloader/dsdl/uavcan_protocol_GetNodeInfoResponse.h"
#include "canard/canard.h"

// Decodes a tail-array-optimised response: 41 bytes of fixed fields with the
// certificate's 8-bit length inside them, the certificate, then the name
// (the rest of the payload, at most 80 bytes). Returns false on success,
// true when the payload is shorter than the fixed fields and certificate,
// the name longer than 80 bytes or the transfer not tail-array-optimised;
// on error msg may be partly written. The name is not NUL-terminated.
bool uavcan_protocol_GetNodeInfoResponse_decode(const CanardRxTransfer* transfer,
                                                uavcan_protocol_GetNodeInfoResponse* msg);
