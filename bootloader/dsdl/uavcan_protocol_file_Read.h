// uavcan.protocol.file.Read (service 48): a block of a file at an offset.
// The node sends requests and decodes responses; each has its own module.
#pragma once

#include <cstdint>

constexpr uint8_t UAVCAN_PROTOCOL_FILE_READ_ID = 48;
constexpr uint64_t UAVCAN_PROTOCOL_FILE_READ_SIGNATURE = 0x8DCDCA939F33F678ull;
