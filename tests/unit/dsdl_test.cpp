// The message codecs against the standard layouts: the vectors' payloads
// for the types the loader encodes and decodes, the tail-array limits, and
// the largest encodings without tail-array optimisation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bootloader/dsdl/uavcan_protocol_GetNodeInfoResponse.h"
#include "bootloader/dsdl/uavcan_protocol_NodeStatus.h"
#include "bootloader/dsdl/uavcan_protocol_RestartNode.h"
#include "bootloader/dsdl/uavcan_protocol_dynamic_node_id_Allocation.h"
#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdateRequest.h"
#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdateResponse.h"
#include "bootloader/dsdl/uavcan_protocol_file_ReadRequest.h"
#include "bootloader/dsdl/uavcan_protocol_file_ReadResponse.h"
#include "json.h"
#include "uavcan_vectors.h"

namespace {

using Bytes = std::vector<uint8_t>;

using uavcan_vectors::fields;
using uavcan_vectors::find_case;
using uavcan_vectors::payload;

// Loads a record's array from a vector's hex string, so that the encoders see the bytes the
// payload was built from. The length is cast to the type of the array's own len, and capacity is
// not checked here: the vector's bytes must fit in data.
template <typename Array>
void fill(Array& a, const json::Value& v) {
    const Bytes b = json::hex_bytes(v["hex"].as_string());
    a.len = decltype(a.len)(b.size());
    memcpy(a.data, b.data(), b.size());
}

// Takes the first len bytes and leaves out the unused capacity behind them, so a decoded array can
// be compared with a vector's bytes directly.
template <typename Array>
Bytes bytes(const Array& a) {
    return Bytes(a.data, a.data + a.len);
}

// Serves both the standalone NodeStatus vector and the status nested in GetNodeInfoResponse. The
// casts narrow the JSON integers to the record's field widths.
uavcan_protocol_NodeStatus status_of(const json::Value& f) {
    uavcan_protocol_NodeStatus s{};
    s.uptime_sec = uint32_t(f["uptime_sec"].as_int());
    s.health = uint8_t(f["health"].as_int());
    s.mode = uint8_t(f["mode"].as_int());
    s.sub_mode = uint8_t(f["sub_mode"].as_int());
    s.vendor_specific_status_code = uint16_t(f["vendor_specific_status_code"].as_int());
    return s;
}

// A transfer over a byte string, as the transport lends one to a decoder.
CanardRxTransfer transfer_over(const Bytes& b) {
    CanardRxTransfer t{};
    // The transfer points at b's bytes and does not own them, so b must outlive it. The callers
    // keep the payload in a named local for that reason; a temporary would leave the pointer
    // dangling.
    t.payload_inline = b.data();
    t.payload_len = uint16_t(b.size());
    // With this set, a decoder takes the last array's length from the bytes that remain, as the
    // vectors' payloads carry no length for it. TailArrayLimits clears it again for its last
    // check.
    t.tail_array_optimized = true;
    return t;
}

// Each block fills a record from the vector's fields, encodes it with tail-array optimisation on
// (the last argument) and compares the result with the vector's payload. The buffers start
// uninitialised, so the comparison covers just the n bytes the encoder reports.
TEST(DsdlEncode, ReproducesTheVectorPayloads) {
    {
        SCOPED_TRACE("node_status_125");
        const uavcan_protocol_NodeStatus s = status_of(fields("node_status_125"));
        uint8_t buf[UAVCAN_PROTOCOL_NODESTATUS_MAX_SIZE];
        const uint32_t n = uavcan_protocol_NodeStatus_encode(&s, buf, true);
        EXPECT_EQ(Bytes(buf, buf + n), payload("node_status_125"));
    }
    {
        SCOPED_TRACE("get_node_info_response");
        const json::Value& f = fields("get_node_info_response");
        static uavcan_protocol_GetNodeInfoResponse r;
        // Members not assigned below go out as zero, among them the certificate's length, so no
        // certificate bytes are encoded.
        r = {};
        r.status = status_of(f["status"]);
        r.software_version.major = uint8_t(f["software_version"]["major"].as_int());
        r.software_version.minor = uint8_t(f["software_version"]["minor"].as_int());
        r.hardware_version.major = uint8_t(f["hardware_version"]["major"].as_int());
        r.hardware_version.minor = uint8_t(f["hardware_version"]["minor"].as_int());
        const Bytes uid = json::hex_bytes(f["hardware_version"]["unique_id"]["hex"].as_string());
        // Copies the full size of the array whatever the vector holds, so the vector's unique_id
        // must have at least that many bytes.
        memcpy(r.hardware_version.unique_id, uid.data(), sizeof r.hardware_version.unique_id);
        fill(r.name, f["name"]);
        uint8_t buf[UAVCAN_PROTOCOL_GETNODEINFO_RESPONSE_MAX_SIZE];
        const uint32_t n = uavcan_protocol_GetNodeInfoResponse_encode(&r, buf, true);
        // 41 bytes come before the name when the certificate is empty, which leaves 19 for the
        // name: 41 + 19 = 60. The name has no length field in this form.
        EXPECT_EQ(n, 60u);
        EXPECT_EQ(Bytes(buf, buf + n), payload("get_node_info_response"));
    }
    {
        SCOPED_TRACE("begin_fw_update_response");
        // The optional error message stays empty, so with tail-array optimisation it adds nothing
        // after the error byte.
        uavcan_protocol_file_BeginFirmwareUpdateResponse r{};
        r.error = uint8_t(fields("begin_fw_update_response")["error"].as_int());
        uint8_t buf[UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_RESPONSE_MAX_SIZE];
        const uint32_t n = uavcan_protocol_file_BeginFirmwareUpdateResponse_encode(&r, buf, true);
        EXPECT_EQ(Bytes(buf, buf + n), payload("begin_fw_update_response"));
    }
    {
        SCOPED_TRACE("file_read_request");
        const json::Value& f = fields("file_read_request");
        uavcan_protocol_file_ReadRequest r{};
        r.offset = uint64_t(f["offset"].as_int());
        fill(r.path.path, f["path"]["path"]);
        uint8_t buf[UAVCAN_PROTOCOL_FILE_READ_REQUEST_MAX_SIZE];
        const uint32_t n = uavcan_protocol_file_ReadRequest_encode(&r, buf, true);
        EXPECT_EQ(Bytes(buf, buf + n), payload("file_read_request"));
    }
}

// The decoders return true on failure, hence ASSERT_FALSE. A failed decode ends the whole test,
// not just the current vector, so the checks below it do not run on a half-filled record.
TEST(DsdlDecode, ReadsTheVectorPayloads) {
    for (const char* id : {"allocation_request_stage1", "allocation_request_stage2", "allocation_request_stage3",
                           "allocation_reply_6", "allocation_reply_12", "allocation_reply_16"}) {
        SCOPED_TRACE(id);
        const Bytes p = payload(id);
        const CanardRxTransfer t = transfer_over(p);
        uavcan_protocol_dynamic_node_id_Allocation m{};
        ASSERT_FALSE(uavcan_protocol_dynamic_node_id_Allocation_decode(&t, &m));
        EXPECT_EQ(m.node_id, fields(id)["node_id"].as_int());
        EXPECT_EQ(m.first_part_of_unique_id, fields(id)["first_part_of_unique_id"].as_bool());
        EXPECT_EQ(bytes(m.unique_id), json::hex_bytes(fields(id)["unique_id"]["hex"].as_string()));
    }
    {
        SCOPED_TRACE("begin_fw_update_request");
        const Bytes p = payload("begin_fw_update_request");
        const CanardRxTransfer t = transfer_over(p);
        static uavcan_protocol_file_BeginFirmwareUpdateRequest m;
        m = {};
        ASSERT_FALSE(uavcan_protocol_file_BeginFirmwareUpdateRequest_decode(&t, &m));
        const json::Value& f = fields("begin_fw_update_request");
        EXPECT_EQ(m.source_node_id, f["source_node_id"].as_int());
        EXPECT_EQ(bytes(m.image_file_remote_path.path),
                  json::hex_bytes(f["image_file_remote_path"]["path"]["hex"].as_string()));
    }
    for (const char* id :
         {"file_read_response_256", "file_read_response_17", "file_read_response_0", "file_read_response_not_found"}) {
        SCOPED_TRACE(id);
        const Bytes p = payload(id);
        const CanardRxTransfer t = transfer_over(p);
        static uavcan_protocol_file_ReadResponse m;
        // The static record keeps its contents from one vector to the next. Without this reset, a
        // decoder that left data.len alone on the empty response would show the 17 of the vector
        // before it.
        m = {};
        ASSERT_FALSE(uavcan_protocol_file_ReadResponse_decode(&t, &m));
        EXPECT_EQ(m.error.value, fields(id)["error"]["value"].as_int());
        EXPECT_EQ(bytes(m.data), json::hex_bytes(fields(id)["data"]["hex"].as_string()));
    }
}

// Tail arrays: their length is what the payload leaves, within capacity.
TEST(DsdlDecode, TailArrayLimits) {
    struct Row {
        const char* what;
        int type;  // 0 Allocation, 1 BeginFirmwareUpdate request, 2 file.Read response
        size_t payload_len;
        bool error;
        // Compared just for rows that expect success; the rows that expect an error hold 0 here as
        // a filler.
        size_t array_len;
    };
    // Allocation and BeginFirmwareUpdate have 1 fixed byte before the array, file.Read has 2. So
    // each type's limit is tested at capacity and one past it, for example 2 + 256 = 258 bytes
    // accepted and 259 refused, and a payload shorter than the fixed part is an error, while an
    // empty array is not.
    const Row rows[] = {
        {"Allocation, empty payload", 0, 0, true, 0},
        {"Allocation, 16-byte unique_id", 0, 17, false, 16},
        {"Allocation, 17-byte unique_id", 0, 18, true, 0},
        {"Allocation, node_id only", 0, 1, false, 0},
        {"BeginFirmwareUpdate, empty payload", 1, 0, true, 0},
        {"BeginFirmwareUpdate, 200-byte path", 1, 201, false, 200},
        {"BeginFirmwareUpdate, 201-byte path", 1, 202, true, 0},
        {"file.Read, 1 byte", 2, 1, true, 0},
        {"file.Read, end of file", 2, 2, false, 0},
        {"file.Read, 256 data bytes", 2, 258, false, 256},
        {"file.Read, 257 data bytes", 2, 259, true, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Bytes p(r.payload_len);
        // Neighbouring bytes differ, so an array that starts one byte early or late fails the
        // comparison below. The values wrap past 0xFF, which does no harm here.
        for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(0xA0 + i);
        const CanardRxTransfer t = transfer_over(p);
        static uavcan_protocol_dynamic_node_id_Allocation a;
        static uavcan_protocol_file_BeginFirmwareUpdateRequest b;
        static uavcan_protocol_file_ReadResponse c;
        a = {};
        b = {};
        c = {};
        bool err = true;
        size_t len = 0;
        const uint8_t* first = nullptr;
        if (r.type == 0) {
            err = uavcan_protocol_dynamic_node_id_Allocation_decode(&t, &a);
            len = a.unique_id.len;
            first = a.unique_id.data;
        } else if (r.type == 1) {
            err = uavcan_protocol_file_BeginFirmwareUpdateRequest_decode(&t, &b);
            len = b.image_file_remote_path.path.len;
            first = b.image_file_remote_path.path.data;
        } else {
            err = uavcan_protocol_file_ReadResponse_decode(&t, &c);
            len = c.data.len;
            first = c.data.data;
        }
        EXPECT_EQ(err, r.error);
        // After an expected error the record's contents are not examined.
        if (r.error) continue;
        EXPECT_EQ(len, r.array_len);
        // The array must be exactly the end of the payload. For 258 bytes with 256 of data, fixed
        // is 2 and the comparison runs from p[2] to the end.
        const size_t fixed = r.payload_len - r.array_len;
        EXPECT_EQ(Bytes(first, first + len), Bytes(p.begin() + long(fixed), p.end()));
    }
    // A transfer that is not tail-array-optimised is not ours to guess at.
    const Bytes p = payload("allocation_reply_6");
    // The same payload decodes without error in ReadsTheVectorPayloads, so the cleared flag is the
    // one reason for the refusal here.
    CanardRxTransfer t = transfer_over(p);
    t.tail_array_optimized = false;
    uavcan_protocol_dynamic_node_id_Allocation a{};
    EXPECT_TRUE(uavcan_protocol_dynamic_node_id_Allocation_decode(&t, &a));
}

// Without tail-array optimisation the last arrays carry their length, and
// the largest records fill the output buffers exactly.
TEST(DsdlEncode, LargestEncodingsWithoutTailOptimisation) {
    static uavcan_protocol_GetNodeInfoResponse info;
    info = {};
    info.hardware_version.certificate_of_authenticity.len = 255;
    info.name.len = 80;
    memset(info.name.data, 'n', sizeof info.name.data);
    static uint8_t buf[UAVCAN_PROTOCOL_GETNODEINFO_RESPONSE_MAX_SIZE];
    EXPECT_EQ(uavcan_protocol_GetNodeInfoResponse_encode(&info, buf, false),
              UAVCAN_PROTOCOL_GETNODEINFO_RESPONSE_MAX_SIZE);
    // 41 fixed bytes + 255 of certificate + 80 of name = 376. Without the optimisation the 7-bit
    // name length comes on top, which rounds up to 377. This call leaves the optimised layout in
    // buf, so the record must be encoded again before buf is inspected.
    EXPECT_EQ(uavcan_protocol_GetNodeInfoResponse_encode(&info, buf, true), 376u);
    // The 7-bit name length (80 = 1010000) sits after the certificate's last byte.
    EXPECT_EQ(uavcan_protocol_GetNodeInfoResponse_encode(&info, buf, false), 377u);
    // Index 296 is 41 + 255, the first byte after the certificate.
    EXPECT_EQ(buf[296], 0xA0);  // 1010000 then the first name bit (0 of 'n' = 0x6E)
    info.name.len = 200;        // over capacity: sent as 80
    EXPECT_EQ(uavcan_protocol_GetNodeInfoResponse_encode(&info, buf, true), 376u);

    uavcan_protocol_file_ReadRequest read{};
    // The low 40 bits of this value are all zero, so an encoder that truncated would write five
    // 0x00 bytes, not the five 0xFF expected below.
    read.offset = uint64_t(1) << 41;  // over 40 bits: saturates
    read.path.path.len = 200;
    uint8_t rbuf[UAVCAN_PROTOCOL_FILE_READ_REQUEST_MAX_SIZE];
    // 5 bytes of offset, 1 of path length and 200 of path fill the buffer.
    EXPECT_EQ(uavcan_protocol_file_ReadRequest_encode(&read, rbuf, false), UAVCAN_PROTOCOL_FILE_READ_REQUEST_MAX_SIZE);
    EXPECT_EQ(Bytes(rbuf, rbuf + 6), Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 200}));

    uavcan_protocol_file_BeginFirmwareUpdateResponse resp{};
    // One error byte, a 7-bit length and 127 message bytes come to 128 bytes and 7 bits, so 129
    // after rounding up.
    resp.optional_error_message.len = 127;
    uint8_t bbuf[UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_RESPONSE_MAX_SIZE];
    EXPECT_EQ(uavcan_protocol_file_BeginFirmwareUpdateResponse_encode(&resp, bbuf, false),
              UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_RESPONSE_MAX_SIZE);

    uavcan_protocol_NodeStatus s{};
    s.health = 9;  // saturates to 3
    s.mode = 9;    // to 7
    uint8_t nbuf[UAVCAN_PROTOCOL_NODESTATUS_MAX_SIZE];
    uavcan_protocol_NodeStatus_encode(&s, nbuf, true);
    // Byte 4 follows the 32-bit uptime and packs health (2 bits), mode (3) and sub_mode (3): 11
    // 111 000 = 0xF8. Keeping just the low bits of 9 would give 01 001 000 = 0x48.
    EXPECT_EQ(nbuf[4], 0xF8);
}

// The message set's identities are the standard's (the vectors' table).
TEST(DsdlTypes, SignaturesMatchTheStandard) {
    struct Row {
        const char* name;
        uint64_t signature;
    };
    const Row rows[] = {
        {"uavcan.protocol.NodeStatus", UAVCAN_PROTOCOL_NODESTATUS_SIGNATURE},
        {"uavcan.protocol.dynamic_node_id.Allocation", UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_SIGNATURE},
        {"uavcan.protocol.GetNodeInfo", UAVCAN_PROTOCOL_GETNODEINFO_SIGNATURE},
        {"uavcan.protocol.RestartNode", UAVCAN_PROTOCOL_RESTARTNODE_SIGNATURE},
        {"uavcan.protocol.file.BeginFirmwareUpdate", UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_SIGNATURE},
        {"uavcan.protocol.file.Read", UAVCAN_PROTOCOL_FILE_READ_SIGNATURE},
    };
    for (const Row& r : rows) {
        // Without this flag, a name absent from the vectors' table would pass unnoticed, because
        // the comparison would not run.
        bool found = false;
        for (const json::Value& s : uavcan_vectors::all()["signatures"].items()) {
            if (s["name"].as_string() != r.name) continue;
            found = true;
            EXPECT_EQ(uint64_t(s["data_type_signature"].as_int()), r.signature) << r.name;
        }
        EXPECT_TRUE(found) << r.name;
    }
}

}  // namespace
