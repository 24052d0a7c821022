// uavcan.protocol.GetNodeInfo (service 1): its identity. The request is
// empty and never decoded; the response has its own module.
#pragma once

#include <cstdint>

constexpr uint8_t UAVCAN_PROTOCOL_GETNODEINFO_ID = 1;
constexpr uint64_t UAVCAN_PROTOCOL_GETNODEINFO_SIGNATURE = 0xEE468A8121C46A9Eull;
