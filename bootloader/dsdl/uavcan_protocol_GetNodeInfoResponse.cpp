#include "bootloader/dsdl/uavcan_protocol_GetNodeInfoResponse.h"

#include <cstring>

#include "bootloader/dsdl/dsdl_scalar.h"

namespace {

constexpr uint8_t kCoaLengthBits = 8;   // bit length of 255
constexpr uint8_t kNameLengthBits = 7;  // bit length of 80

uint32_t clamp(uint32_t len, uint32_t max) { return len > max ? max : len; }

}  // namespace

uint32_t uavcan_protocol_GetNodeInfoResponse_encode(const uavcan_protocol_GetNodeInfoResponse* msg, uint8_t* buffer,
                                                    bool tao) {
    memset(buffer, 0, UAVCAN_PROTOCOL_GETNODEINFO_RESPONSE_MAX_SIZE);
    uint32_t bit = uavcan_protocol_NodeStatus_encode_fields(&msg->status, buffer, 0);
    const uavcan_protocol_SoftwareVersion& sw = msg->software_version;
    bit = dsdl_put(buffer, bit, 8, sw.major);
    bit = dsdl_put(buffer, bit, 8, sw.minor);
    bit = dsdl_put(buffer, bit, 8, sw.optional_field_flags);
    bit = dsdl_put(buffer, bit, 32, sw.vcs_commit);
    bit = dsdl_put(buffer, bit, 64, sw.image_crc);
    const uavcan_protocol_HardwareVersion& hw = msg->hardware_version;
    bit = dsdl_put(buffer, bit, 8, hw.major);
    bit = dsdl_put(buffer, bit, 8, hw.minor);
    bit = dsdl_put_bytes(buffer, bit, hw.unique_id, sizeof hw.unique_id);
    const uint32_t coa_len = clamp(hw.certificate_of_authenticity.len, UAVCAN_PROTOCOL_HARDWAREVERSION_COA_MAX);
    bit = dsdl_put(buffer, bit, kCoaLengthBits, coa_len);
    bit = dsdl_put_bytes(buffer, bit, hw.certificate_of_authenticity.data, coa_len);
    const uint32_t name_len = clamp(msg->name.len, UAVCAN_PROTOCOL_GETNODEINFO_NAME_MAX);
    if (!tao) bit = dsdl_put(buffer, bit, kNameLengthBits, name_len);
    bit = dsdl_put_bytes(buffer, bit, msg->name.data, name_len);
    return (bit + kBitsPerByte - 1) / kBitsPerByte;
}
