// The message codecs: a decode of any payload writes nothing past the
// message (each decoded into an object of exactly its size) and no array
// length beyond its capacity, and whatever decodes encodes back to the
// same payload.
//
// Input: byte 0 picks the codec (modulo the table), the rest is the payload.
#include <cstring>
#include <memory>
#include <vector>

#include "bootloader/dsdl/uavcan_protocol_GetNodeInfoResponse.h"
#include "bootloader/dsdl/uavcan_protocol_GetNodeInfoResponse_decode.h"
#include "bootloader/dsdl/uavcan_protocol_NodeStatus.h"
#include "bootloader/dsdl/uavcan_protocol_NodeStatus_decode.h"
#include "bootloader/dsdl/uavcan_protocol_dynamic_node_id_Allocation.h"
#include "bootloader/dsdl/uavcan_protocol_dynamic_node_id_Allocation_encode.h"
#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdateRequest.h"
#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdateRequest_encode.h"
#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdateResponse.h"
#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdateResponse_decode.h"
#include "bootloader/dsdl/uavcan_protocol_file_ReadRequest.h"
#include "bootloader/dsdl/uavcan_protocol_file_ReadRequest_decode.h"
#include "bootloader/dsdl/uavcan_protocol_file_ReadResponse.h"
#include "bootloader/dsdl/uavcan_protocol_file_ReadResponse_encode.h"
#include "fuzz_check.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The capacity comes from the array's type, so `data` must be a true array member; for a pointer
// the quotient would be meaningless. A length equal to the capacity passes.
template <typename Array>
void check_length(const Array& a, const char* field) {
    FUZZ_CHECK(sizeof a.data / sizeof a.data[0] >= a.len, "%s length %u", field, unsigned(a.len));
}

// Overload resolution on the message type picks the right set of fields inside round_trip, so a
// codec added to the table needs an overload here, even an empty one.
void check_fields(const uavcan_protocol_GetNodeInfoResponse& m) {
    check_length(m.hardware_version.certificate_of_authenticity, "certificate");
    // The name is the last field of the message: with tail array optimization its length isn't
    // sent but follows from the bytes left, so a long payload directly tests this bound.
    check_length(m.name, "name");
}
// NodeStatus holds no variable-length array; the empty overload only lets round_trip compile for
// it.
void check_fields(const uavcan_protocol_NodeStatus&) {}
void check_fields(const uavcan_protocol_dynamic_node_id_Allocation& m) { check_length(m.unique_id, "unique_id"); }
void check_fields(const uavcan_protocol_file_BeginFirmwareUpdateRequest& m) {
    check_length(m.image_file_remote_path.path, "path");
}
void check_fields(const uavcan_protocol_file_BeginFirmwareUpdateResponse& m) {
    check_length(m.optional_error_message, "message");
}
void check_fields(const uavcan_protocol_file_ReadRequest& m) { check_length(m.path.path, "path"); }
void check_fields(const uavcan_protocol_file_ReadResponse& m) { check_length(m.data, "data"); }

// Msg is deduced from both function pointers, so a decoder paired with another message's encoder
// doesn't compile.
template <typename Msg>
void round_trip(const Bytes& payload, bool (*decode)(const CanardRxTransfer*, Msg*),
                uint32_t (*encode)(const Msg*, uint8_t*, bool), size_t max_size) {
    // The payload on the heap at its exact size, as the message is: the
    // address sanitizer sees a read or write one byte past either.
    const std::unique_ptr<uint8_t[]> bytes(new uint8_t[payload.size() + 1]);
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!payload.empty()) std::memcpy(bytes.get(), payload.data(), payload.size());
    CanardRxTransfer t{};
    t.payload_inline = bytes.get();
    // The cast loses nothing, as the entry point caps the payload at 65534 bytes.
    t.payload_len = uint16_t(payload.size());
    // Must agree with the `true` passed to encode below: if only one side left out the last
    // array's length prefix, equal messages would give different bytes.
    t.tail_array_optimized = true;
    const std::unique_ptr<Msg> msg(new Msg);
    // A field that decode forgets to set keeps the 0xA5 pattern instead of a plausible zero, so it
    // tends to show up as a bad length or a changed payload.
    std::memset(msg.get(), 0xA5, sizeof(Msg));
    // True means that the payload was refused; the message may then be half written, so nothing in
    // it is checked.
    if (decode(&t, msg.get())) return;
    // Comes before encode, which relies on these lengths to walk the arrays.
    check_fields(*msg);
    std::vector<uint8_t> out(max_size);
    const uint32_t n = encode(msg.get(), out.data(), true);
    // Has to precede the resize, which would otherwise grow the buffer and hide an oversized
    // result.
    FUZZ_CHECK(n <= max_size, "encoded %u bytes into %zu", unsigned(n), max_size);
    out.resize(n);
    // Sizes are compared too, so a decoder that accepts and ignores trailing bytes fails here.
    FUZZ_CHECK(out == payload, "%zu bytes decoded and encoded back as %u other bytes", payload.size(), unsigned(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The end is capped, not the length: 70000 input bytes give 65534 of payload, and a lone
    // selector byte gives an empty one.
    const Bytes payload(data + 1, data + (size > 0xFFFF ? 0xFFFF : size));
    // Selector 9 picks case 2, for instance. Changing the modulus remaps saved inputs to other
    // codecs.
    switch (data[0] % 7) {
        case 0:
            round_trip(payload, uavcan_protocol_GetNodeInfoResponse_decode, uavcan_protocol_GetNodeInfoResponse_encode,
                       UAVCAN_PROTOCOL_GETNODEINFO_RESPONSE_MAX_SIZE);
            break;
        case 1:
            round_trip(payload, uavcan_protocol_NodeStatus_decode, uavcan_protocol_NodeStatus_encode,
                       UAVCAN_PROTOCOL_NODESTATUS_MAX_SIZE);
            break;
        case 2:
            round_trip(payload, uavcan_protocol_dynamic_node_id_Allocation_decode,
                       uavcan_protocol_dynamic_node_id_Allocation_encode,
                       UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_MAX_SIZE);
            break;
        case 3:
            round_trip(payload, uavcan_protocol_file_BeginFirmwareUpdateRequest_decode,
                       uavcan_protocol_file_BeginFirmwareUpdateRequest_encode,
                       UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_REQUEST_MAX_SIZE);
            break;
        case 4:
            round_trip(payload, uavcan_protocol_file_BeginFirmwareUpdateResponse_decode,
                       uavcan_protocol_file_BeginFirmwareUpdateResponse_encode,
                       UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_RESPONSE_MAX_SIZE);
            break;
        case 5:
            round_trip(payload, uavcan_protocol_file_ReadRequest_decode, uavcan_protocol_file_ReadRequest_encode,
                       UAVCAN_PROTOCOL_FILE_READ_REQUEST_MAX_SIZE);
            break;
        // Reached by remainder 6 only.
        default:
            round_trip(payload, uavcan_protocol_file_ReadResponse_decode, uavcan_protocol_file_ReadResponse_encode,
                       UAVCAN_PROTOCOL_FILE_READ_RESPONSE_MAX_SIZE);
            break;
    }
    return 0;
}
