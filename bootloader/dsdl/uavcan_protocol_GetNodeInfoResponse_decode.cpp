#include "bootloader/dsdl/uavcan_protocol_GetNodeInfoResponse_decode.h"

#include "bootloader/dsdl/dsdl_scalar.h"
#include "bootloader/dsdl/uavcan_protocol_NodeStatus_decode.h"

namespace {

constexpr uint8_t kVcsCommitBits = 32;
constexpr uint8_t kImageCrcBits = 64;
// Bytes before the certificate's data: status 7, software version 15,
// hardware major/minor 2, unique ID 16, certificate length 1.
constexpr uint32_t kFixedBytes = 41;

// Advances *bit only after a full read. `out` must point to an unsigned integer of the field's
// standard width, since the decoder stores through it untyped.
bool get(const CanardRxTransfer* t, uint32_t* bit, uint8_t bits, void* out) {
    if (canardDecodeScalar(t, *bit, bits, false, out) != bits) return false;
    *bit += bits;
    return true;
}

}  // namespace

bool uavcan_protocol_GetNodeInfoResponse_decode(const CanardRxTransfer* transfer,
                                                uavcan_protocol_GetNodeInfoResponse* msg) {
    if (!transfer->tail_array_optimized || transfer->payload_len < kFixedBytes) return true;
    uint32_t bit = 0;
    if (!uavcan_protocol_NodeStatus_decode_fields(transfer, 0, &msg->status, &bit)) return true;
    uavcan_protocol_SoftwareVersion& sw = msg->software_version;
    uavcan_protocol_HardwareVersion& hw = msg->hardware_version;
    uint8_t coa_len = 0;
    const bool fixed_ok =
        get(transfer, &bit, 8, &sw.major) && get(transfer, &bit, 8, &sw.minor) &&
        get(transfer, &bit, 8, &sw.optional_field_flags) && get(transfer, &bit, kVcsCommitBits, &sw.vcs_commit) &&
        get(transfer, &bit, kImageCrcBits, &sw.image_crc) && get(transfer, &bit, 8, &hw.major) &&
        get(transfer, &bit, 8, &hw.minor) && dsdl_get_bytes(transfer, bit, hw.unique_id, sizeof hw.unique_id);
    if (!fixed_ok) return true;
    bit += uint32_t(sizeof hw.unique_id) * kBitsPerByte;
    if (!get(transfer, &bit, 8, &coa_len)) return true;
    uint32_t name_len = 0;
    if (!dsdl_tail_length(transfer, kFixedBytes + coa_len, UAVCAN_PROTOCOL_GETNODEINFO_NAME_MAX, &name_len)) {
        return true;
    }
    hw.certificate_of_authenticity.len = coa_len;
    if (!dsdl_get_bytes(transfer, bit, hw.certificate_of_authenticity.data, coa_len)) return true;
    bit += uint32_t(coa_len) * kBitsPerByte;
    msg->name.len = uint8_t(name_len);
    return !dsdl_get_bytes(transfer, bit, msg->name.data, name_len);
}
