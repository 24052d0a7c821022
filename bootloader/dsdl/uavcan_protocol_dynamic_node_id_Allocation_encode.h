// uavcan.protocol.dynamic_node_id.Allocation, encoder: the allocator's
// replies (host peers) and scripted allocatees in tests. The loader builds
// its few request bytes by hand.
#pragma once

#include <cstdint>

#include "bootloader/dsdl/uavcan_protocol_dynamic_node_id_Allocation.h"

// Zeroes buffer[0 .. MAX_SIZE) and encodes msg: byte 0 node_id (bits 7..1,
// saturated to 7 bits) and first_part_of_unique_id (bit 0), then unique_id
// (at most 16 bytes; more is sent as 16) with a 5-bit length unless `tao`
// is set. Returns the bytes used (1 + unique_id length with `tao`). Cannot
// fail.
uint32_t uavcan_protocol_dynamic_node_id_Allocation_encode(const uavcan_protocol_dynamic_node_id_Allocation* msg,
                                                           uint8_t* buffer, bool tao);
