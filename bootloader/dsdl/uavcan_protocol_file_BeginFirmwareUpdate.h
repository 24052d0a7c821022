// uavcan.protocol.file.BeginFirmwareUpdate (service 40): a peer asks the
// node to fetch a new image. Request and response have their own modules.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_ID = 40;
constexpr uint64_t UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_SIGNATURE = 0xB7D725DF72724126ull;

constexpr uint8_t UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_ERROR_OK = 0;

// uavcan.protocol.file.Path, nested in this service and in file.Read.
constexpr size_t UAVCAN_PROTOCOL_FILE_PATH_MAX = 200;
struct uavcan_protocol_file_Path {
    struct {
        uint8_t len;
        uint8_t data[UAVCAN_PROTOCOL_FILE_PATH_MAX];
    } path;
};
