/*
 * Unpacks the status fields in wire order, moving a running bit position past each one. The field
 * reader can start at any bit and reports success as true; the whole-message decoder runs it from
 * bit 0 and inverts the result, so there true means failure.
 */
#include "bootloader/dsdl/uavcan_protocol_NodeStatus_decode.h"

#include "bootloader/dsdl/dsdl_scalar.h"

namespace {
constexpr uint8_t kUptimeBits = 32;
constexpr uint8_t kHealthBits = 2;
constexpr uint8_t kModeBits = 3;
constexpr uint8_t kSubModeBits = 3;
constexpr uint8_t kStatusCodeBits = 16;
}  // namespace

// On failure msg may hold the fields read so far, while *out_bit is left unwritten.
bool uavcan_protocol_NodeStatus_decode_fields(const CanardRxTransfer* transfer, uint32_t bit,
                                              uavcan_protocol_NodeStatus* msg, uint32_t* out_bit) {
    if (canardDecodeScalar(transfer, bit, kUptimeBits, false, &msg->uptime_sec) != kUptimeBits) return false;
    bit += kUptimeBits;
    if (!dsdl_get_u8(transfer, bit, kHealthBits, &msg->health)) return false;
    bit += kHealthBits;
    if (!dsdl_get_u8(transfer, bit, kModeBits, &msg->mode)) return false;
    bit += kModeBits;
    if (!dsdl_get_u8(transfer, bit, kSubModeBits, &msg->sub_mode)) return false;
    bit += kSubModeBits;
    // Counted from bit 0 this field starts at 32 + 2 + 3 + 3 = 40 and ends at 56, exactly 7 bytes.
    if (canardDecodeScalar(transfer, bit, kStatusCodeBits, false, &msg->vendor_specific_status_code) !=
        kStatusCodeBits) {
        return false;
    }
    *out_bit = bit + kStatusCodeBits;
    return true;
}

bool uavcan_protocol_NodeStatus_decode(const CanardRxTransfer* transfer, uavcan_protocol_NodeStatus* msg) {
    // An exact match: a longer payload is refused as well, before msg is touched.
    if (transfer->payload_len != UAVCAN_PROTOCOL_NODESTATUS_MAX_SIZE) return true;
    uint32_t end = 0;
    return !uavcan_protocol_NodeStatus_decode_fields(transfer, 0, msg, &end);
}
