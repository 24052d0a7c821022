// uavcan.protocol.NodeStatus (message 341): what every node broadcasts
// about itself. Encoder only: the loader sends it and never reads others'.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t UAVCAN_PROTOCOL_NODESTATUS_ID = 341;
constexpr uint64_t UAVCAN_PROTOCOL_NODESTATUS_SIGNATURE = 0x0F0868D0C1A7C6F1ull;
constexpr size_t UAVCAN_PROTOCOL_NODESTATUS_MAX_SIZE = 7;

constexpr uint8_t UAVCAN_PROTOCOL_NODESTATUS_HEALTH_OK = 0;
constexpr uint8_t UAVCAN_PROTOCOL_NODESTATUS_MODE_MAINTENANCE = 2;
constexpr uint8_t UAVCAN_PROTOCOL_NODESTATUS_MODE_SOFTWARE_UPDATE = 3;

struct uavcan_protocol_NodeStatus {
    uint32_t uptime_sec;
    uint8_t health;    // 2 bits
    uint8_t mode;      // 3 bits
    uint8_t sub_mode;  // 3 bits
    uint16_t vendor_specific_status_code;
};

// Zeroes buffer[0 .. MAX_SIZE) and encodes msg into it; health, mode and
// sub_mode saturate to their widths. The type has no arrays, so `tao` makes
// no difference. Returns the bytes used (always 7). Cannot fail.
uint32_t uavcan_protocol_NodeStatus_encode(const uavcan_protocol_NodeStatus* msg, uint8_t* buffer, bool tao);

// Encodes the fields of msg at `bit` of a buffer the caller has zeroed, for
// types that nest a NodeStatus. Returns the bit after them.
uint32_t uavcan_protocol_NodeStatus_encode_fields(const uavcan_protocol_NodeStatus* msg, uint8_t* buffer, uint32_t bit);
