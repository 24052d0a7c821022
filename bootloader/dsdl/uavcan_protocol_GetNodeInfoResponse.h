// uavcan.protocol.GetNodeInfo response: status, software and hardware
// version, name. Encoder only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bootloader/dsdl/uavcan_protocol_GetNodeInfo.h"
#include "bootloader/dsdl/uavcan_protocol_NodeStatus.h"

// The largest encoding, without tail-array optimisation.
constexpr size_t UAVCAN_PROTOCOL_GETNODEINFO_RESPONSE_MAX_SIZE = 377;
constexpr size_t UAVCAN_PROTOCOL_HARDWAREVERSION_UNIQUE_ID_SIZE = 16;
constexpr size_t UAVCAN_PROTOCOL_HARDWAREVERSION_COA_MAX = 255;
constexpr size_t UAVCAN_PROTOCOL_GETNODEINFO_NAME_MAX = 80;

struct uavcan_protocol_SoftwareVersion {
    uint8_t major;
    uint8_t minor;
    uint8_t optional_field_flags;
    uint32_t vcs_commit;
    uint64_t image_crc;
};

struct uavcan_protocol_HardwareVersion {
    uint8_t major;
    uint8_t minor;
    uint8_t unique_id[UAVCAN_PROTOCOL_HARDWAREVERSION_UNIQUE_ID_SIZE];
    struct {
        uint8_t len;
        uint8_t data[UAVCAN_PROTOCOL_HARDWAREVERSION_COA_MAX];
    } certificate_of_authenticity;
};

struct uavcan_protocol_GetNodeInfoResponse {
    uavcan_protocol_NodeStatus status;
    uavcan_protocol_SoftwareVersion software_version;
    uavcan_protocol_HardwareVersion hardware_version;
    struct {
        uint8_t len;  // at most 80; more is sent as 80
        uint8_t data[UAVCAN_PROTOCOL_GETNODEINFO_NAME_MAX];
    } name;
};

// Zeroes buffer[0 .. MAX_SIZE) and encodes msg into it. The certificate
// always carries its 8-bit length (it is not the last field); `name` carries
// a 7-bit length unless `tao` is set, when its length is implied by the
// payload's. Returns the bytes used: 41 + certificate + name with `tao`
// (60 for an empty certificate and a 19-byte name). Cannot fail.
uint32_t uavcan_protocol_GetNodeInfoResponse_encode(const uavcan_protocol_GetNodeInfoResponse* msg, uint8_t* buffer,
                                                    bool tao);
