// uavcan.protocol.RestartNode (service 5). The loader restarts on any
// request without decoding it and sends no response, so there is no codec.
#pragma once

#include <cstdint>

constexpr uint8_t UAVCAN_PROTOCOL_RESTARTNODE_ID = 5;
constexpr uint64_t UAVCAN_PROTOCOL_RESTARTNODE_SIGNATURE = 0x569E05394A3017F0ull;
