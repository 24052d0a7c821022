// The host-side UAVCAN peers, joined through an in-memory frame loop in
// virtual time: the codecs they add against the reference vectors, the
// allocator against an allocatee built on canard that follows the client
// algorithm, the node monitor, the file server and its fault settings, and
// the BeginFirmwareUpdate call.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "allocation_file.h"
#include "begin_firmware_update_client.h"
#include "bootloader/dsdl/uavcan_protocol_GetNodeInfoResponse_decode.h"
#include "bootloader/dsdl/uavcan_protocol_NodeStatus_decode.h"
#include "bootloader/dsdl/uavcan_protocol_dynamic_node_id_Allocation_encode.h"
#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdateRequest_encode.h"
#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdateResponse_decode.h"
#include "bootloader/dsdl/uavcan_protocol_file_ReadRequest_decode.h"
#include "bootloader/dsdl/uavcan_protocol_file_ReadResponse_encode.h"
#include "file_server.h"
#include "frame_loop.h"
#include "json.h"
#include "uavcan_vectors.h"
#include "node_id_allocator.h"
#include "node_monitor.h"
#include "peer_node.h"
#include "transport_link.h"

namespace {

using namespace uavcan_peers;
using Bytes = std::vector<uint8_t>;

// Times in this test are virtual microseconds, so a duration in milliseconds is written as a
// multiple of kMs: 300 * kMs is 300000. A bare number passed where a time is expected would be
// taken as microseconds.
constexpr uint64_t kMs = 1000;
// 127 is the highest UAVCAN node ID and lies above the range the allocator grants from, which ends
// at 125. The host therefore takes nothing out of that range in the tests that expect 125 as the
// first grant.
constexpr uint8_t kToolNodeId = 127;

// ---- reference vectors

using uavcan_vectors::fields;
using uavcan_vectors::find_case;
using uavcan_vectors::payload;
Bytes field_bytes(const json::Value& v) { return json::hex_bytes(v["hex"].as_string()); }

std::vector<PeerFrame> vector_frames(const std::string& id) {
    std::vector<PeerFrame> out;
    for (const json::Value& f : find_case(id)["frames"].items()) {
        PeerFrame p;
        p.id = uint32_t(f["can_id"].as_int());
        // UAVCAN uses 29-bit identifiers exclusively, so the flag is set here rather than read
        // from the vector. The length is likewise taken from the number of data bytes.
        p.extended = true;
        const Bytes d = json::hex_bytes(f["data"].as_string());
        p.dlc = uint8_t(d.size());
        std::copy(d.begin(), d.end(), p.data.begin());
        out.push_back(p);
    }
    return out;
}

// Wraps a bare payload as a received transfer, so a decoder can be tested without building frames.
// The transfer points into b and copies nothing, so the caller has to keep the bytes alive until
// decoding is done; that is why the callers hold the payload in a named variable. With tail array
// optimization the last array has no length field, and the decoder works out its length from
// payload_len.
CanardRxTransfer transfer_over(const Bytes& b) {
    CanardRxTransfer t{};
    t.payload_inline = b.data();
    t.payload_len = uint16_t(b.size());
    t.tail_array_optimized = true;
    return t;
}

// Writes a frame as its identifier in eight hex digits, a hash sign and two digits per data byte:
// identifier 0x123 with the bytes 01 and AB gives 00000123#01ab. Comparing such texts makes a
// mismatch between frame lists readable in the test output.
std::string frame_text(const PeerFrame& f) {
    char buf[48];
    int n = snprintf(buf, sizeof buf, "%08X#", f.id);
    for (uint8_t i = 0; i < f.dlc; ++i) n += snprintf(buf + n, sizeof buf - size_t(n), "%02x", f.data[i]);
    return buf;
}

// ---- a bench: peers on a frame loop, stepped 1 ms at a time

struct Bench {
    FrameLoop loop;
    uint64_t now = 0;
    // Called in the order they were added, once per step. They hold references to the nodes they
    // poll, so a node has to outlive the last run_until.
    std::vector<std::function<void(uint64_t)>> pollers;

    void add(PeerNode& node) {
        loop.add(node);
        pollers.push_back([&node](uint64_t t) { node.poll(t); });
    }
    // Moves time on in 1 ms steps until t_us is reached; a t_us that has already passed does
    // nothing, and one between two steps is overrun to the next whole step. The first delivery
    // hands over frames sent between runs or in the last step, the second those the pollers have
    // just sent. A request sent at time 0 thus arrives at 1 ms, and the tests rely on its answer
    // reaching the client in that same step.
    void run_until(uint64_t t_us) {
        while (now < t_us) {
            now += kMs;
            loop.deliver(now);
            for (auto& p : pollers) p(now);
            loop.deliver(now);
        }
    }
};

// A service for tests: hands every transfer of one kind to a function.
struct Tap : PeerService {
    uint16_t id;
    CanardTransferType type;
    uint64_t signature;
    std::function<void(PeerNode&, const CanardRxTransfer&)> fn;
    Tap(uint16_t i, CanardTransferType t, uint64_t s, std::function<void(PeerNode&, const CanardRxTransfer&)> f)
        : id(i), type(t), signature(s), fn(std::move(f)) {}
    // The signature is written on a match and left alone otherwise. It has to be the one of the
    // data type, because UAVCAN starts the CRC of a multi-frame transfer from it: with a wrong
    // one, long transfers would be dropped before reaching fn.
    bool accepts(uint16_t data_type_id, CanardTransferType t, uint8_t, uint64_t* sig) const override {
        if (data_type_id != id || t != type) return false;
        *sig = signature;
        return true;
    }
    void on_transfer(PeerNode& node, const CanardRxTransfer& transfer) override { fn(node, transfer); }
};

// ---- an allocatee on canard itself, following the client algorithm:
// requests every 600..999 ms, chunks of at most 6 unique-ID bytes, a
// follow-up 0..399 ms after a matching partial reply, the ID adopted on a
// full match.

class Allocatee {
public:
    static constexpr uint8_t kPriority = 24;

    // Registers itself by address in two places, as canard's user reference and in the lambda
    // given to the loop, so an Allocatee must not be copied or moved and has to outlive the
    // bench's runs. The seed fixes its sequence of delays, which keeps a test repeatable, and
    // different seeds keep two allocatees from asking in step.
    Allocatee(FrameLoop& loop, const UniqueId& uid, uint32_t seed, uint8_t preferred = 0)
        : uid_(uid), preferred_(preferred), m_z_(seed), m_w_(seed * 7 + 1) {
        canardInit(&ins_, pool_, sizeof pool_, on_reception, should_accept, this);
        out_ = loop.sender(loop.add([this](const PeerFrame& f, uint64_t t) { receive(f, t); }));
    }
    void start(uint64_t now) { next_request_us_ = now + random_delay(); }
    // Requests stop once a node ID is set, since 0 is canard's value for a node without one. The
    // queue is flushed on each call, after the request, so a request made here leaves in the same
    // step.
    void poll(uint64_t now) {
        now_ = now;
        if (canardGetLocalNodeID(&ins_) == 0 && now >= next_request_us_) send_request();
        flush();
    }
    uint8_t node_id() const { return canardGetLocalNodeID(&ins_); }
    const std::vector<Bytes>& requests() const { return requests_; }
    const std::vector<Bytes>& replies() const { return replies_; }

private:
    // Steps two multiply-with-carry generators and maps the low 16 bits of m_w_ to 600..999 ms.
    // With seed 999, m_w_ starts at 6994 and becomes 18000 * 6994 = 125892000; its low 16 bits are
    // 62880, the remainder by 400 is 80, and the first delay is 680 ms. Seed 1234 gives 808 ms in
    // the same way.
    uint64_t random_delay() {
        m_z_ = 36969 * (m_z_ & 0xFFFF) + (m_z_ >> 16);
        m_w_ = 18000 * (m_w_ & 0xFFFF) + (m_w_ >> 16);
        return (600 + (m_w_ & 0xFFFF) % 400) * kMs;
    }
    void send_request() {
        // The timer is set again before sending, so a request that gets no reply is followed by
        // another one after a fresh delay.
        next_request_us_ = now_ + random_delay();
        const uint8_t k = offset_;
        // From offsets 0, 6 and 12 this gives 6, 6 and 4 bytes. With the leading byte and the tail
        // byte of the frame, 6 bytes just fill a classic 8-byte frame, and a node without an ID
        // cannot send transfers longer than one frame.
        const uint8_t n = uint8_t(std::min(16 - k, 6));
        Bytes p(size_t(n) + 1);
        // The preferred ID sits in the upper seven bits and the first-part flag in bit 0. A
        // preference of 42 gives 0x55 in the first request and 0x54 in the follow-ups; no
        // preference gives 1 and 0.
        p[0] = uint8_t(preferred_ << 1) | (k == 0 ? 1 : 0);
        std::copy(uid_.begin() + k, uid_.begin() + k + n, p.begin() + 1);
        canardBroadcast(&ins_, UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_SIGNATURE,
                        UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_ID, &tid_, kPriority, p.data(), uint16_t(p.size()));
        requests_.push_back(p);
        // Progress is dropped as soon as the request is out, and a matching reply sets it again.
        // If that reply is lost, the next request starts over with the first part instead of
        // repeating a later stage.
        offset_ = 0;
    }
    void receive(const PeerFrame& f, uint64_t t) {
        // canard runs on_allocation from within canardHandleRxFrame, and on_allocation counts its
        // delays from now_, so the time has to be set before the frame is handed over.
        now_ = t;
        const CanardCANFrame c = to_canard(f);
        canardHandleRxFrame(&ins_, &c, t);
    }
    void flush() {
        while (const CanardCANFrame* f = canardPeekTxQueue(&ins_)) {
            // The frame is copied before the pop, because f points into canard's queue and the pop
            // releases that memory.
            const PeerFrame p = from_canard(*f);
            canardPopTxQueue(&ins_);
            out_(p);
        }
    }
    static bool should_accept(const CanardInstance* ins, uint64_t* sig, uint16_t id, CanardTransferType type,
                              uint8_t) {
        // Once the ID is adopted this turns down further allocation messages, so replies meant for
        // other allocatees can no longer change the state or the ID.
        if (canardGetLocalNodeID(ins) != 0 || type != CanardTransferTypeBroadcast ||
            id != UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_ID) {
            return false;
        }
        *sig = UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_SIGNATURE;
        return true;
    }
    static void on_reception(CanardInstance* ins, CanardRxTransfer* t) {
        static_cast<Allocatee*>(ins->user_reference)->on_allocation(*t);
    }
    // Handles an allocation message seen on the bus, whoever it is meant for. Whatever it says,
    // the next request is first put off by a new 600..999 ms delay, which keeps this allocatee
    // quiet while another one is being served; a matching partial reply then shortens that delay.
    void on_allocation(const CanardRxTransfer& t) {
        next_request_us_ = now_ + random_delay();
        // A message without a source ID is a request from another allocatee. This one gives up its
        // own progress and starts again from the first part after the delay set above.
        if (t.source_node_id == 0) {
            offset_ = 0;
            return;
        }
        uavcan_protocol_dynamic_node_id_Allocation m{};
        if (uavcan_protocol_dynamic_node_id_Allocation_decode(&t, &m)) return;
        replies_.push_back(Bytes(m.unique_id.data, m.unique_id.data + m.unique_id.len));
        // Just the bytes the allocator has sent back are compared, so a 6-byte reply matches on
        // the first 6 bytes of the unique ID. A difference means that the reply answers somebody
        // else.
        if (memcmp(m.unique_id.data, uid_.data(), m.unique_id.len) != 0) {
            offset_ = 0;
        } else if (m.unique_id.len >= 16) {
            canardSetLocalNodeID(&ins_, m.node_id);
        } else {
            offset_ = m.unique_id.len;
            // The delay set above is at least 600 ms, so taking 600 ms off leaves 0..399 ms and
            // cannot reach back before now_: a drawn 680 ms becomes 80 ms. That stays below the
            // 500 ms after which the allocator forgets a started exchange.
            next_request_us_ -= 600 * kMs;
        }
    }

    CanardInstance ins_{};
    // Memory canard carves its queue and receive blocks from. Those blocks hold pointers, hence
    // the alignment.
    alignas(8) uint8_t pool_[4096];
    PeerNode::FrameOut out_;
    UniqueId uid_;
    uint8_t preferred_;
    uint32_t m_z_, m_w_;
    uint64_t now_ = 0;
    uint64_t next_request_us_ = 0;
    // Number of unique-ID bytes the allocator has confirmed, and so the start of the next chunk:
    // 0, 6 or 12 in a normal exchange. It is set by a matching reply and used up by the next
    // request.
    uint8_t offset_ = 0;
    // canard counts this up with each broadcast, so it has to live as long as the allocatee.
    // Starting from 0 again could make a new request look like a repeat of the last one.
    uint8_t tid_ = 0;
    std::vector<Bytes> requests_;
    std::vector<Bytes> replies_;
};

// Twelve rising bytes followed by four zeros: 0x10 gives 10, 11 and so on to 1B, then 00 four
// times. The third request of an allocatee therefore carries nothing but zeros, and IDs with
// different first bytes already differ in the first 6-byte chunk.
UniqueId uid_from(uint8_t first) {
    UniqueId u{};
    for (size_t i = 0; i < 12; ++i) u[i] = uint8_t(first + i);
    return u;
}

// ---- codecs

TEST(PeerCodecs, NewDirectionsMatchTheVectors) {
    // The message is built from the vector's field values and encoded, and the result has to equal
    // the vector's payload bytes. The last argument of the encoders turns tail array optimization
    // on, as the vectors expect.
    for (const char* id : {"allocation_reply_6", "allocation_reply_12", "allocation_reply_16"}) {
        SCOPED_TRACE(id);
        uavcan_protocol_dynamic_node_id_Allocation m{};
        m.node_id = uint8_t(fields(id)["node_id"].as_int());
        m.first_part_of_unique_id = fields(id)["first_part_of_unique_id"].as_bool();
        const Bytes uid = field_bytes(fields(id)["unique_id"]);
        m.unique_id.len = uint8_t(uid.size());
        std::copy(uid.begin(), uid.end(), m.unique_id.data);
        uint8_t buf[UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_MAX_SIZE];
        const uint32_t n = uavcan_protocol_dynamic_node_id_Allocation_encode(&m, buf, true);
        EXPECT_EQ(Bytes(buf, buf + n), payload(id));
    }
    for (const char* id : {"file_read_response_256", "file_read_response_17", "file_read_response_0",
                           "file_read_response_not_found"}) {
        SCOPED_TRACE(id);
        static uavcan_protocol_file_ReadResponse m;
        // The message is static and would otherwise carry the data of the previous case into this
        // one.
        m = {};
        m.error.value = int16_t(fields(id)["error"]["value"].as_int());
        const Bytes data = field_bytes(fields(id)["data"]);
        m.data.len = uint16_t(data.size());
        std::copy(data.begin(), data.end(), m.data.data);
        uint8_t buf[UAVCAN_PROTOCOL_FILE_READ_RESPONSE_MAX_SIZE];
        const uint32_t n = uavcan_protocol_file_ReadResponse_encode(&m, buf, true);
        EXPECT_EQ(Bytes(buf, buf + n), payload(id));
    }
    {
        SCOPED_TRACE("begin_fw_update_request");
        const json::Value& f = fields("begin_fw_update_request");
        uavcan_protocol_file_BeginFirmwareUpdateRequest m{};
        m.source_node_id = uint8_t(f["source_node_id"].as_int());
        const Bytes path = field_bytes(f["image_file_remote_path"]["path"]);
        m.image_file_remote_path.path.len = uint8_t(path.size());
        memcpy(m.image_file_remote_path.path.data, path.data(), path.size());
        uint8_t buf[UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_REQUEST_MAX_SIZE];
        const uint32_t n = uavcan_protocol_file_BeginFirmwareUpdateRequest_encode(&m, buf, true);
        EXPECT_EQ(Bytes(buf, buf + n), payload("begin_fw_update_request"));
    }
    {
        SCOPED_TRACE("node_status_125");
        const Bytes p = payload("node_status_125");
        const CanardRxTransfer t = transfer_over(p);
        uavcan_protocol_NodeStatus s{};
        // The generated decoders return true on failure, so ASSERT_FALSE here asks for a
        // successful decode and EXPECT_TRUE further down for a rejected payload.
        ASSERT_FALSE(uavcan_protocol_NodeStatus_decode(&t, &s));
        const json::Value& f = fields("node_status_125");
        EXPECT_EQ(s.uptime_sec, f["uptime_sec"].as_int());
        EXPECT_EQ(s.health, f["health"].as_int());
        EXPECT_EQ(s.mode, f["mode"].as_int());
        EXPECT_EQ(s.sub_mode, f["sub_mode"].as_int());
        EXPECT_EQ(s.vendor_specific_status_code, f["vendor_specific_status_code"].as_int());
    }
    {
        SCOPED_TRACE("get_node_info_response");
        const Bytes p = payload("get_node_info_response");
        const CanardRxTransfer t = transfer_over(p);
        static uavcan_protocol_GetNodeInfoResponse r;
        r = {};
        ASSERT_FALSE(uavcan_protocol_GetNodeInfoResponse_decode(&t, &r));
        const json::Value& f = fields("get_node_info_response");
        EXPECT_EQ(r.status.uptime_sec, f["status"]["uptime_sec"].as_int());
        EXPECT_EQ(r.software_version.major, f["software_version"]["major"].as_int());
        EXPECT_EQ(r.hardware_version.minor, f["hardware_version"]["minor"].as_int());
        EXPECT_EQ(Bytes(r.hardware_version.unique_id, r.hardware_version.unique_id + 16),
                  field_bytes(f["hardware_version"]["unique_id"]));
        EXPECT_EQ(Bytes(r.name.data, r.name.data + r.name.len), field_bytes(f["name"]));
        // Cut short of the name's start, or with a name over 80 bytes.
        const Bytes short_payload(p.begin(), p.begin() + 40);
        const CanardRxTransfer t_short = transfer_over(short_payload);
        EXPECT_TRUE(uavcan_protocol_GetNodeInfoResponse_decode(&t_short, &r));
        // The first 41 bytes are what precedes the name. What follows them counts as name, since
        // the last array has no length field, so 81 added bytes make a name one byte over the
        // limit of 80.
        Bytes long_payload(p.begin(), p.begin() + 41);
        long_payload.resize(41 + 81, 'a');
        const CanardRxTransfer t_long = transfer_over(long_payload);
        EXPECT_TRUE(uavcan_protocol_GetNodeInfoResponse_decode(&t_long, &r));
    }
    {
        SCOPED_TRACE("file_read_request");
        const Bytes p = payload("file_read_request");
        const CanardRxTransfer t = transfer_over(p);
        static uavcan_protocol_file_ReadRequest r;
        r = {};
        ASSERT_FALSE(uavcan_protocol_file_ReadRequest_decode(&t, &r));
        EXPECT_EQ(int64_t(r.offset), fields("file_read_request")["offset"].as_int());
        EXPECT_EQ(Bytes(r.path.path.data, r.path.path.data + r.path.path.len),
                  field_bytes(fields("file_read_request")["path"]["path"]));
    }
    {
        SCOPED_TRACE("begin_fw_update_response");
        const Bytes p = payload("begin_fw_update_response");
        const CanardRxTransfer t = transfer_over(p);
        uavcan_protocol_file_BeginFirmwareUpdateResponse r{};
        ASSERT_FALSE(uavcan_protocol_file_BeginFirmwareUpdateResponse_decode(&t, &r));
        EXPECT_EQ(r.error, fields("begin_fw_update_response")["error"].as_int());
        // An empty message at the end of the response takes no bytes under tail array
        // optimization, so its length of 0 has to come from the payload ending after the error
        // code.
        EXPECT_EQ(r.optional_error_message.len, 0);
    }
}

// ---- allocator

// The vectors' allocator (node 1, priority 20) answering the vectors' three
// requests: its replies must be the vectors' frames, byte for byte.
TEST(NodeIdAllocator, RepliesWithTheVectorFrames) {
    std::vector<PeerFrame> sent;
    PeerNode node(1, [&](const PeerFrame& f) { sent.push_back(f); });
    NodeIdAllocator::Config config;
    // The priority is part of the CAN identifier, so the replies match the vectors' frames just
    // when the allocator sends at the vectors' priority.
    config.priority = uint8_t(find_case("allocation_reply_6")["transfer"]["priority"].as_int());
    NodeIdAllocator allocator(config);
    node.attach(&allocator);
    uint64_t t = 0;
    for (const char* stage : {"allocation_request_stage1", "allocation_request_stage2", "allocation_request_stage3"}) {
        // 100 ms between the stages keeps each follow-up inside the allocator's 500 ms limit.
        t += 100 * kMs;
        for (const PeerFrame& f : vector_frames(stage)) node.receive(f, t);
    }
    std::vector<std::string> expected;
    for (const char* reply : {"allocation_reply_6", "allocation_reply_12", "allocation_reply_16"}) {
        // The replies are 7, 13 and 17 bytes long. The first fits one frame; the other two need
        // three frames each with their 2-byte CRC, so the comparison also covers how the transfers
        // are split, their CRC and their order.
        for (const PeerFrame& f : vector_frames(reply)) expected.push_back(frame_text(f));
    }
    std::vector<std::string> got;
    for (const PeerFrame& f : sent) got.push_back(frame_text(f));
    EXPECT_EQ(got, expected);
}

// Two allocatees with different unique IDs start together; each goes
// through the three stages and adopts its own ID; a restarted allocatee
// gets its ID again.
TEST(NodeIdAllocator, AllocatesTwoClientsAndStaysStable) {
    Bench bench;
    PeerNode server(kToolNodeId);
    NodeIdAllocator allocator;
    std::vector<AllocationEntry> granted;
    allocator.on_allocated([&](const AllocationEntry& e) { granted.push_back(e); });
    server.attach(&allocator);
    bench.add(server);
    Allocatee a(bench.loop, uid_from(0x10), 1234);
    Allocatee b(bench.loop, uid_from(0x80), 999);
    bench.pollers.push_back([&](uint64_t t) { a.poll(t); });
    bench.pollers.push_back([&](uint64_t t) { b.poll(t); });
    a.start(0);
    b.start(0);
    // An undisturbed exchange takes under 2 s: up to 999 ms to the first request and up to 399 ms
    // to each of the two follow-ups. The two clients interrupt each other when their requests
    // overlap, and 10 s leaves room for the restarts.
    bench.run_until(10000 * kMs);

    ASSERT_NE(a.node_id(), 0);
    ASSERT_NE(b.node_id(), 0);
    EXPECT_NE(a.node_id(), b.node_id());
    // Without a preference the allocator grants from the top down, so whichever client finishes
    // first holds the highest dynamic ID. Which one that is depends on the delays, hence the
    // maximum of both.
    EXPECT_EQ(std::max(a.node_id(), b.node_id()), NodeIdAllocator::kMaxDynamicNodeId);
    EXPECT_EQ(allocator.lookup(uid_from(0x10)), a.node_id());
    EXPECT_EQ(allocator.lookup(uid_from(0x80)), b.node_id());
    ASSERT_EQ(granted.size(), 2u);
    // The last three requests of an allocatee are its three stages.
    for (const Allocatee* c : {&a, &b}) {
        ASSERT_GE(c->requests().size(), 3u);
        const size_t n = c->requests().size();
        // 7 bytes are the leading byte and 6 bytes of unique ID, and the 5 bytes of the last stage
        // are the leading byte and the remaining 4. The leading byte is 1 in the first stage and 0
        // afterwards, as no ID is preferred.
        EXPECT_EQ(c->requests()[n - 3].size(), 7u);
        EXPECT_EQ(c->requests()[n - 3][0], 1);
        EXPECT_EQ(c->requests()[n - 2].size(), 7u);
        EXPECT_EQ(c->requests()[n - 2][0], 0);
        EXPECT_EQ(c->requests()[n - 1].size(), 5u);
        EXPECT_EQ(c->requests()[n - 1][0], 0);
    }

    // The same unique ID with another seed stands for the device after a restart. The first
    // allocatee is still on the loop, but it has its ID and ignores the exchange. The allocator
    // has to find the old entry, so the table stays at two.
    Allocatee a_again(bench.loop, uid_from(0x10), 4321);
    bench.pollers.push_back([&](uint64_t t) { a_again.poll(t); });
    a_again.start(bench.now);
    bench.run_until(bench.now + 5000 * kMs);
    EXPECT_EQ(a_again.node_id(), a.node_id());
    EXPECT_EQ(allocator.table().size(), 2u);
}

// The table on disk: what one run saves, the next restores, and the
// allocator then grants the same IDs; a damaged file is named, not guessed at.
TEST(AllocationFile, SavedTableRestoresTheSameGrants) {
    const std::string dir = testing::TempDir() + "alloc_file_test";
    const std::string path = dir + "/state/table";
    // Clears what an earlier run may have left, or the check for a missing file would load an old
    // table. Nothing in this test creates the directories, so saving has to do that.
    std::remove(path.c_str());
    std::vector<AllocationEntry> loaded;
    std::string error;
    ASSERT_TRUE(load_allocation_file(path, loaded, error)) << "a missing file is an empty table: " << error;
    EXPECT_TRUE(loaded.empty());

    NodeIdAllocator first;
    first.reserve(126);                // static entries are not kept
    first.restore(uid_from(0x10), 125);
    first.restore(uid_from(0x20), 99);
    first.restore(uid_from(0x30), 99);  // ID taken: ignored
    ASSERT_TRUE(save_allocation_file(path, first.table(), error)) << error;
    ASSERT_TRUE(load_allocation_file(path, loaded, error)) << error;
    NodeIdAllocator second;
    // The second allocator knows nothing but the loaded entries. The lookups below thus show what
    // went through the file: 125 and 99 come back, while the entry refused for its taken ID was
    // not written.
    for (const AllocationEntry& e : loaded) second.restore(e.unique_id, e.node_id);
    EXPECT_EQ(second.lookup(uid_from(0x10)), 125);
    EXPECT_EQ(second.lookup(uid_from(0x20)), 99);
    EXPECT_EQ(second.lookup(uid_from(0x30)), std::nullopt);
    EXPECT_EQ(second.table().size(), 2u);

    const struct {
        const char* text;
        const char* error;
    } bad[] = {
        {"# ok\n10000000000000000000000000000000 125\nnot a line\n", ":3: not \"UNIQUE-ID NODE-ID\""},
        {"1000000000000000000000000000000 125\n", ":1:"},      // 31 digits
        {"10000000000000000000000000000000 128\n", ":1:"},     // no such node ID
        {"10000000000000000000000000000000 5 x\n", ":1:"},
    };
    for (const auto& b : bad) {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(b.text, f);
        fclose(f);
        EXPECT_FALSE(load_allocation_file(path, loaded, error)) << b.text;
        // The message has to name the file and the line, and comment lines count: in the first
        // text the bad line is the third, so path:3: is expected.
        EXPECT_NE(error.find(path + b.error), std::string::npos) << error;
    }
    std::remove(path.c_str());
}

// Which ID a new unique ID gets, given what is taken.
TEST(NodeIdAllocator, GrantsPreferredOrNearestFreeId) {
    struct Row {
        const char* what;
        uint8_t host_id;
        std::vector<uint8_t> taken;
        bool taken_by_status;  // seen as NodeStatus senders instead of reserved
        uint8_t preferred;
        uint8_t expected;
    };
    // The search starts at the preferred ID, goes up to 125 and then down from the start. With 42
    // and 43 taken, a preference of 42 ends at 44; with 124 and 125 taken, a preference of 124
    // finds nothing above and ends at 123. No preference, or one beyond the range such as 127,
    // starts at 125, so just the way down is left.
    const Row rows[] = {
        {"no preference, empty table", kToolNodeId, {}, false, 0, 125},
        {"no preference, top taken", kToolNodeId, {125}, false, 0, 124},
        {"no preference, host holds the top", 125, {}, false, 0, 124},
        {"top seen on the bus", kToolNodeId, {125, 124}, true, 0, 123},
        {"preferred free", kToolNodeId, {}, false, 42, 42},
        {"preferred taken: next above", kToolNodeId, {42, 43}, false, 42, 44},
        {"none free above: nearest below", kToolNodeId, {124, 125}, false, 124, 123},
        {"preferred beyond the range", kToolNodeId, {}, false, 127, 125},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Bench bench;
        PeerNode server(r.host_id);
        NodeIdAllocator allocator;
        server.attach(&allocator);
        bench.add(server);
        // The bench keeps references to these nodes, so they are held by pointer: growing the
        // vector then moves the pointers and not the nodes.
        std::vector<std::unique_ptr<PeerNode>> others;
        for (uint8_t id : r.taken) {
            if (!r.taken_by_status) {
                allocator.reserve(id);
                continue;
            }
            others.push_back(std::make_unique<PeerNode>(id));
            // The node joins the loop before it broadcasts, so its status has somewhere to go. The
            // frame arrives in the first 1 ms step, well before the allocatee's first request,
            // which seed 77 puts at 872 ms; the allocator thus knows that the ID is in use before
            // it has to choose.
            bench.add(*others.back());
            uavcan_protocol_NodeStatus s{};
            uint8_t buf[UAVCAN_PROTOCOL_NODESTATUS_MAX_SIZE];
            const uint32_t n = uavcan_protocol_NodeStatus_encode(&s, buf, true);
            uint8_t tid = 0;
            others.back()->broadcast(UAVCAN_PROTOCOL_NODESTATUS_SIGNATURE, UAVCAN_PROTOCOL_NODESTATUS_ID, &tid, 24,
                                     buf, uint16_t(n));
        }
        Allocatee c(bench.loop, uid_from(0x30), 77, r.preferred);
        bench.pollers.push_back([&](uint64_t t) { c.poll(t); });
        c.start(0);
        bench.run_until(5000 * kMs);
        EXPECT_EQ(c.node_id(), r.expected);
    }
}

// Requests out of stage, or after the follow-up time-out, get no reply.
TEST(NodeIdAllocator, IgnoresRequestsOutOfStage) {
    struct Request {
        uint64_t at_ms;
        bool first_part;
        uint8_t len;
    };
    struct Row {
        const char* what;
        std::vector<Request> requests;
        // Unique-ID bytes in each expected reply, in order. A reply repeats what has been
        // collected so far, so the lengths add up over the stages: 6, 12, 16.
        std::vector<size_t> reply_lengths;
    };
    // The allocator collects 6, 6 and 4 bytes. A third part of 6 bytes would make 18 and gets no
    // reply, and so does a first part of 5. After 500 ms without a follow-up the exchange is
    // forgotten: a follow-up at 600 ms is ignored, while a first part at 600 ms is answered as a
    // new start.
    const Row rows[] = {
        {"second part without a first", {{0, false, 6}}, {}},
        {"first part twice", {{0, true, 6}, {100, true, 6}}, {6}},
        {"follow-up after 500 ms", {{0, true, 6}, {600, false, 6}}, {6}},
        {"follow-up after 500 ms restarts", {{0, true, 6}, {600, true, 6}}, {6, 6}},
        {"first part of 5 bytes", {{0, true, 5}}, {}},
        {"third part of 6 bytes", {{0, true, 6}, {100, false, 6}, {200, false, 6}}, {6, 12}},
        {"all 16 at once", {{0, true, 16}}, {16}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<size_t> replies;
        PeerNode server(kToolNodeId);
        NodeIdAllocator allocator;
        server.attach(&allocator);
        PeerNode client(0);
        Tap tap(UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_ID, CanardTransferTypeBroadcast,
                UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_SIGNATURE, [&](PeerNode&, const CanardRxTransfer& t) {
                    // The first byte of the payload holds the node ID and the flag, and the rest
                    // is unique ID.
                    replies.push_back(size_t(t.payload_len) - 1);
                });
        client.attach(&tap);
        uint64_t now = 0;
        // The two nodes are wired straight to each other and nothing polls them, so a request, its
        // handling and the reply run to the end inside the broadcast call below. Time stands still
        // meanwhile and changes just between requests.
        server.set_frame_out([&](const PeerFrame& f) { client.receive(f, now); });
        client.set_frame_out([&](const PeerFrame& f) { server.receive(f, now); });
        const UniqueId uid = uid_from(0x50);
        uint8_t tid = 0;
        uint8_t sent = 0;
        for (const Request& q : r.requests) {
            now = q.at_ms * kMs;
            Bytes p(size_t(q.len) + 1);
            p[0] = q.first_part ? 1 : 0;
            // The index wraps at 16, so a part that is too long still has bytes to send. In the
            // row with a third part of 6 bytes, sent has reached 12 and the part holds bytes 12 to
            // 15 followed by 0 and 1.
            for (uint8_t i = 0; i < q.len; ++i) p[1u + i] = uid[(sent + i) % 16];
            sent = q.first_part ? q.len : uint8_t(sent + q.len);
            if (q.len <= 6) {
                client.broadcast(UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_SIGNATURE,
                                 UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_ID, &tid, 24, p.data(), uint16_t(p.size()));
            } else {
                // 16 bytes at once only fit an FD frame: hand the transfer
                // to the allocator directly.
                CanardRxTransfer t = transfer_over(p);
                t.timestamp_usec = now;
                t.transfer_type = CanardTransferTypeBroadcast;
                t.data_type_id = UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_ID;
                allocator.on_transfer(server, t);
            }
        }
        EXPECT_EQ(replies, r.reply_lengths);
    }
}

// ---- node monitor

// A node that broadcasts NodeStatus and may answer GetNodeInfo.
struct StatusNode {
    PeerNode node;
    bool answer_info;
    uint32_t info_requests = 0;
    // Kept for the life of the node, so that successive status messages carry different transfer
    // IDs. With a repeated ID the receiver would take the next status for a copy of the last one.
    uint8_t status_tid = 0;
    Tap info;
    explicit StatusNode(uint8_t id, bool answer)
        : node(id), answer_info(answer),
          info(UAVCAN_PROTOCOL_GETNODEINFO_ID, CanardTransferTypeRequest, UAVCAN_PROTOCOL_GETNODEINFO_SIGNATURE,
               [this](PeerNode& n, const CanardRxTransfer& t) { on_info(n, t); }) {
        // The node keeps the address of info, and info calls back through this, so a StatusNode
        // must stay where it was built.
        node.attach(&info);
    }
    void on_info(PeerNode& n, const CanardRxTransfer& t) {
        // Counted before the decision whether to answer, so the requests to a silent node can be
        // counted as well.
        ++info_requests;
        if (!answer_info) return;
        static uavcan_protocol_GetNodeInfoResponse r;
        r = {};
        r.status.mode = 2;
        r.software_version.major = 2;
        r.hardware_version.major = 0x01;
        r.hardware_version.minor = 0x31;
        const UniqueId uid = uid_from(0x20);
        memcpy(r.hardware_version.unique_id, uid.data(), uid.size());
        const char* name = "org.orvel.g4.loader";
        r.name.len = uint8_t(strlen(name));
        memcpy(r.name.data, name, r.name.len);
        uint8_t buf[UAVCAN_PROTOCOL_GETNODEINFO_RESPONSE_MAX_SIZE];
        const uint32_t len = uavcan_protocol_GetNodeInfoResponse_encode(&r, buf, true);
        // The response repeats the transfer ID of the request, which is how the asking side
        // matches the two.
        n.respond(t.source_node_id, UAVCAN_PROTOCOL_GETNODEINFO_SIGNATURE, UAVCAN_PROTOCOL_GETNODEINFO_ID,
                  t.transfer_id, t.priority, buf, uint16_t(len));
    }
    void status(uint32_t uptime, uint8_t mode, uint8_t health, uint16_t code) {
        // The message puts health before mode while the parameters of this function have mode
        // first. The initializer goes by position, so swapping the two here would still compile.
        uavcan_protocol_NodeStatus s{uptime, health, mode, 0, code};
        uint8_t buf[UAVCAN_PROTOCOL_NODESTATUS_MAX_SIZE];
        const uint32_t n = uavcan_protocol_NodeStatus_encode(&s, buf, true);
        node.broadcast(UAVCAN_PROTOCOL_NODESTATUS_SIGNATURE, UAVCAN_PROTOCOL_NODESTATUS_ID, &status_tid, 24, buf,
                       uint16_t(n));
    }
};

TEST(NodeMonitor, CollectsStatusAndNodeInfo) {
    Bench bench;
    PeerNode host(kToolNodeId);
    NodeMonitor monitor;
    host.attach(&monitor);
    bench.add(host);
    StatusNode board(42, true);
    StatusNode silent(43, false);
    bench.add(board.node);
    bench.add(silent.node);

    // One status per second from both nodes, sent at 0, 1000, 2000, 3000 and 4000 ms. Each arrives
    // in the step after it was sent, so the last one is seen at 4001 ms with an uptime of 4.
    for (uint32_t s = 0; s < 5; ++s) {
        board.status(s, 2, 0, 15);
        silent.status(100 + s, 3, 1, 7);
        bench.run_until(bench.now + 1000 * kMs);
    }
    const NodeRecord* r = monitor.find(42);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status.mode, 2);
    EXPECT_EQ(r->status.health, 0);
    EXPECT_EQ(r->status.vendor_specific_status_code, 15);
    EXPECT_EQ(r->status.uptime_sec, 4u);
    EXPECT_EQ(r->status_count, 5u);
    EXPECT_EQ(r->last_seen_us, 4000 * kMs + kMs);
    ASSERT_TRUE(r->info_valid);
    EXPECT_EQ(r->name, "org.orvel.g4.loader");
    EXPECT_EQ(r->unique_id, uid_from(0x20));
    EXPECT_EQ(r->software_version.major, 2);
    EXPECT_EQ(r->hardware_minor, 0x31);
    EXPECT_EQ(board.info_requests, 1u);
    // The silent node is asked a bounded number of times.
    const NodeRecord* q = monitor.find(43);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->status.mode, 3);
    EXPECT_EQ(q->status.health, 1);
    EXPECT_FALSE(q->info_valid);
    EXPECT_EQ(silent.info_requests, NodeMonitor::kDefaultInfoAttempts);
    EXPECT_EQ(monitor.nodes(), (std::vector<uint8_t>{42, 43}));

    // A restart (uptime back to 0) is noticed and the node asked again; a
    // node that stops sending goes offline after 3 s.
    board.status(0, 2, 0, 0);
    bench.run_until(bench.now + 100 * kMs);
    EXPECT_EQ(monitor.find(42)->restarts, 1u);
    EXPECT_EQ(board.info_requests, 2u);
    EXPECT_TRUE(monitor.find(42)->info_valid);
    EXPECT_TRUE(monitor.online(42, bench.now));
    // Time is 5100 ms here, and the silent node was last heard at 4001 ms. 2000 ms later it has
    // been quiet for 3099 ms, just over the limit of 3 s. The board's last status came at 5001 ms,
    // so it still counts as online.
    EXPECT_FALSE(monitor.online(43, bench.now + 2000 * kMs));
}

// ---- file server

// A file.Read client: sends one request per call, keeps the answers.
struct ReadClient {
    struct Answer {
        uint64_t at_us;
        uint8_t transfer_id;
        int16_t error;
        Bytes data;
    };
    PeerNode node;
    uint8_t tid = 0;
    std::vector<Answer> answers;
    // The tap calls back through this and the node holds the tap's address, so a ReadClient must
    // not be copied or moved.
    Tap tap{UAVCAN_PROTOCOL_FILE_READ_ID, CanardTransferTypeResponse, UAVCAN_PROTOCOL_FILE_READ_SIGNATURE,
            [this](PeerNode& n, const CanardRxTransfer& t) {
                static uavcan_protocol_file_ReadResponse r;
                r = {};
                ASSERT_FALSE(uavcan_protocol_file_ReadResponse_decode(&t, &r));
                answers.push_back({n.now_us(), t.transfer_id, r.error.value, Bytes(r.data.data, r.data.data + r.data.len)});
            }};
    explicit ReadClient(uint8_t id = 125) : node(id) { node.attach(&tap); }
    uint8_t read(uint8_t server, const std::string& path, uint64_t offset) {
        uavcan_protocol_file_ReadRequest q{};
        q.offset = offset;
        q.path.path.len = uint8_t(path.size());
        memcpy(q.path.path.data, path.data(), path.size());
        uint8_t buf[UAVCAN_PROTOCOL_FILE_READ_REQUEST_MAX_SIZE];
        const uint32_t n = uavcan_protocol_file_ReadRequest_encode(&q, buf, true);
        // The request counts tid up, so the ID it goes out with is saved first. Tests compare it
        // with the transfer ID of the answer to tell which request was answered.
        const uint8_t sent = tid;
        node.request(server, UAVCAN_PROTOCOL_FILE_READ_SIGNATURE, UAVCAN_PROTOCOL_FILE_READ_ID, &tid, 8, buf,
                     uint16_t(n));
        return sent;
    }
};

Bytes image_of(size_t n) {
    Bytes b(n);
    // The term i / 256 makes the 256-byte blocks differ. Without it byte i + 256 would equal byte
    // i, as 256 * 7 is a multiple of 256, and an answer with the wrong block would go unnoticed.
    // Block 0 starts with 0, block 1 with 1 and block 9, at offset 2304, with 9.
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + i / 256);
    return b;
}

TEST(FileServer, AnswersReadsFromAnImageOrAFile) {
    const Bytes image = image_of(1000);
    const std::string host_path = testing::TempDir() + "uavcan_peers_image.bin";
    {
        FILE* f = fopen(host_path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(image.data(), 1, image.size(), f);
        fclose(f);
    }
    struct Row {
        const char* path;
        uint64_t offset;
        int16_t error;
        size_t length;
    };
    // Of the 1000 bytes, a read at 768 has 232 left. A read at or past the end is not an error but
    // an empty answer, which is how a client learns that the file is complete when its size is a
    // multiple of 256.
    const Row rows[] = {
        {"fw/app.bin", 0, kFileErrorOk, 256},   {"fw/app.bin", 256, kFileErrorOk, 256},
        {"fw/app.bin", 768, kFileErrorOk, 232}, {"fw/app.bin", 1000, kFileErrorOk, 0},
        {"fw/app.bin", 5000, kFileErrorOk, 0},  {"fw/missing.bin", 0, kFileErrorNotFound, 0},
        {"fw/vanished.bin", 0, kFileErrorNotFound, 0}, {"fw", 0, kFileErrorIsDirectory, 0},
    };
    for (bool from_disk : {false, true}) {
        SCOPED_TRACE(from_disk ? "host file" : "in-memory image");
        Bench bench;
        PeerNode host(10);
        FileServer server;
        if (from_disk) {
            server.add_file("fw/app.bin", host_path);
        } else {
            server.add_image("fw/app.bin", image);
        }
        // Both paths are registered, but one names a host file that does not exist and the other a
        // directory. The errors for them must therefore come from looking at the host file when it
        // is read, not from an unknown path.
        server.add_file("fw/vanished.bin", host_path + ".gone");
        server.add_file("fw", testing::TempDir());
        std::vector<FileReadEvent> events;
        server.on_read([&](const FileReadEvent& e) { events.push_back(e); });
        host.attach(&server);
        bench.add(host);
        ReadClient client;
        bench.add(client.node);
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.path) + " @" + std::to_string(r.offset));
            client.answers.clear();
            const uint8_t tid = client.read(10, r.path, r.offset);
            bench.run_until(bench.now + 10 * kMs);
            ASSERT_EQ(client.answers.size(), 1u);
            const ReadClient::Answer& a = client.answers[0];
            EXPECT_EQ(a.transfer_id, tid);
            EXPECT_EQ(a.error, r.error);
            ASSERT_EQ(a.data.size(), r.length);
            // The offset is limited to the image size, so the read at 5000 does not form an
            // iterator past the end of the image. Rows with no data compare an empty range and
            // pass, their length having been checked above.
            EXPECT_TRUE(std::equal(a.data.begin(), a.data.end(), image.begin() + std::ptrdiff_t(std::min<uint64_t>(r.offset, 1000))));
            EXPECT_EQ(events.back().path, r.path);
            EXPECT_EQ(events.back().offset, r.offset);
            EXPECT_EQ(events.back().client_node_id, 125);
        }
    }
    remove(host_path.c_str());
}

// Held answers: while the link says it is busy nothing leaves, then the
// answers go in the order asked; a block asked again is counted, and
// answered once while its answer still waits.
TEST(FileServer, AnswersWaitForTheLinkAndRepeatsAreCounted) {
    Bench bench;
    PeerNode host(10);
    FileServer server;
    server.add_image("fw/app.bin", image_of(2048));
    bool ready = false;
    // The server asks this function whenever it wants to send, and the function reads ready by
    // reference, so changing the variable later in the test opens the link.
    server.set_link_ready([&] { return ready; });
    host.attach(&server);
    bench.add(host);
    ReadClient client;
    bench.add(client.node);
    std::vector<uint8_t> tids;
    for (uint64_t offset : {0u, 256u, 512u}) tids.push_back(client.read(10, "fw/app.bin", offset));
    bench.run_until(bench.now + 50 * kMs);
    EXPECT_TRUE(client.answers.empty());
    // Asked again while its answer waits: one answer, with the new ID.
    tids[1] = client.read(10, "fw/app.bin", 256);
    bench.run_until(bench.now + 10 * kMs);
    EXPECT_TRUE(client.answers.empty());
    ready = true;
    bench.run_until(bench.now + 10 * kMs);
    ASSERT_EQ(client.answers.size(), 3u);
    // The requests had IDs 0, 1 and 2, and the block at 256 was then asked for again with ID 3.
    // The answers must come as 0, 3, 2: the repeated request takes over the waiting answer and
    // keeps its place in the queue.
    for (size_t i = 0; i < tids.size(); ++i) EXPECT_EQ(client.answers[i].transfer_id, tids[i]);
    EXPECT_EQ(server.stats().repeated, 1u);
    EXPECT_EQ(server.stats().superseded, 1u);
    // Once answered, a block asked again is answered again.
    client.answers.clear();
    client.read(10, "fw/app.bin", 0);
    bench.run_until(bench.now + 10 * kMs);
    EXPECT_EQ(client.answers.size(), 1u);
    // A repeat is counted whether or not the first answer has already gone out. The count of
    // superseded answers covers repeats that replaced a waiting one.
    EXPECT_EQ(server.stats().repeated, 2u);

    // A path it does not serve, with unknown paths left unanswered.
    server.set_answer_unknown(false);
    std::vector<FileReadEvent> events;
    server.on_read([&](const FileReadEvent& e) { events.push_back(e); });
    client.answers.clear();
    client.read(10, "fw/other.bin", 0);
    bench.run_until(bench.now + 10 * kMs);
    EXPECT_TRUE(client.answers.empty());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].unanswered);
    EXPECT_EQ(events[0].path, "fw/other.bin");
}

// A client erasing flash after a sector's first block keeps only so many
// frames of the bus: its next blocks leave at once while the frames since
// fit in that room (a lone client), and otherwise wait out the pause while
// other clients are served.
TEST(FileServer, AnswersToAnErasingClientWaitWhenItsQueueWouldOverflow) {
    constexpr uint64_t kPauseUs = 50 * kMs;
    // A full answer is 2 bytes of error code, 256 of data and 2 of CRC. At 7 bytes per frame, 260
    // bytes need 38 frames. Three answers make 114 frames and fit into a room of 120; a fourth
    // makes 152 and does not.
    constexpr uint32_t kSector = 1024, kWindow = 1024, kRoomFrames = 120;  // three 38-frame answers fit
    Bench bench;
    PeerNode host(10);
    FileServer server;
    const Bytes image = image_of(4096);
    server.add_image("fw/app.bin", image);
    server.set_erase_pause({kSector, kWindow, kRoomFrames, kPauseUs});
    host.attach(&server);
    bench.add(host);
    ReadClient a(125), b(124);
    bench.add(a.node);
    bench.add(b.node);

    // The read at 0 is a sector's first block and starts the pause. The three answers after it add
    // up to 114 frames, so they go out without waiting for its end.
    for (uint64_t offset : {0u, 256u, 512u, 768u}) a.read(10, "fw/app.bin", offset);
    bench.run_until(bench.now + 20 * kMs);
    ASSERT_EQ(a.answers.size(), 4u);
    EXPECT_LT(a.answers[3].at_us - a.answers[0].at_us, kPauseUs) << "alone, its next blocks fit its queue";
    // Asked for after it wrote block 0: it is done erasing.
    a.read(10, "fw/app.bin", 1024 + 256);
    bench.run_until(bench.now + 10 * kMs);
    ASSERT_EQ(a.answers.size(), 5u);

    a.answers.clear();
    // Lets the pause of the first part run out, so that the second part starts from a client that
    // is not held back.
    bench.run_until(bench.now + kPauseUs);
    a.read(10, "fw/app.bin", 2048);  // a sector's first block: it erases
    // These three answers put 114 frames on the bus after the erase began. The answer to the read
    // at 2304 would bring that to 152, beyond the room of 120, so it has to wait the full 50 ms.
    for (uint64_t offset : {1024u, 1280u, 1536u}) b.read(10, "fw/app.bin", offset);
    a.read(10, "fw/app.bin", 2304);
    bench.run_until(bench.now + 100 * kMs);
    ASSERT_EQ(a.answers.size(), 2u);
    ASSERT_EQ(b.answers.size(), 3u);
    EXPECT_GE(a.answers[1].at_us - a.answers[0].at_us, kPauseUs) << "114 frames for others came first";
    EXPECT_LT(b.answers[2].at_us - a.answers[0].at_us, kPauseUs) << "others are served meanwhile";
    // The answer held back must still carry the block that was asked for, although other answers
    // overtook it.
    EXPECT_EQ(a.answers[1].data, Bytes(image.begin() + 2304, image.begin() + 2560));
}

// The fault settings, seen from the client.
TEST(FileServer, FaultSettingsDelayLoseDuplicateAndReorder) {
    struct Row {
        const char* what;
        FileServerFaults faults;
        size_t reads;
        // Expectations: answers received (-1: some but not all), first
        // answer's delay, answers out of request order, answers sent.
        int answers;
        // 0 leaves the delay unchecked, for rows where chance or loss decides which answer comes
        // first. Otherwise it includes the 1 ms the request takes to arrive, so a delay of 300 ms
        // is seen as 301 ms.
        uint64_t first_delay_us;
        bool reordered;
        // -1 leaves the count unchecked. With duplication it is twice the number of answers the
        // client sees, because canard drops a transfer that repeats the last transfer ID.
        int sent;
    };
    FileServerFaults delay;
    delay.answer_delay_us = 300 * kMs;
    FileServerFaults lose_all;
    lose_all.loss_per_mille = kPerMille;
    FileServerFaults lose_some;
    lose_some.loss_per_mille = 500;
    FileServerFaults twice;
    twice.duplicate_per_mille = kPerMille;
    FileServerFaults shuffle;
    shuffle.reorder_per_mille = 500;
    shuffle.reorder_delay_us = 50 * kMs;
    const Row rows[] = {
        {"no faults", {}, 4, 4, kMs, false, 4},
        {"300 ms delay", delay, 4, 4, 300 * kMs + kMs, false, 4},
        {"all lost", lose_all, 4, 0, 0, false, 0},
        {"half lost", lose_some, 16, -1, 0, false, -1},
        {"all twice: the client drops the copies", twice, 4, 4, kMs, false, 8},
        {"half held back", shuffle, 16, 16, 0, true, 16},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Bench bench;
        PeerNode host(10);
        FileServer server;
        server.add_image("app.bin", image_of(16 * 256));
        server.set_faults(r.faults);
        host.attach(&server);
        bench.add(host);
        ReadClient client;
        bench.add(client.node);
        std::vector<uint8_t> tids;
        // The requests are all sent at time 0 and wait together at the server, so a difference in
        // the order of the answers comes from the fault settings and not from the order of asking.
        for (size_t i = 0; i < r.reads; ++i) tids.push_back(client.read(10, "app.bin", 256 * i));
        bench.run_until(1000 * kMs);
        EXPECT_EQ(server.stats().requests, r.reads);
        if (r.answers >= 0) {
            EXPECT_EQ(client.answers.size(), size_t(r.answers));
        } else {
            EXPECT_GT(client.answers.size(), 0u);
            EXPECT_LT(client.answers.size(), r.reads);
            EXPECT_EQ(client.answers.size() + server.stats().lost, r.reads);
        }
        if (r.sent >= 0) {
            EXPECT_EQ(server.stats().answers_sent, uint64_t(r.sent));
        }
        if (r.first_delay_us && !client.answers.empty()) {
            EXPECT_EQ(client.answers[0].at_us, r.first_delay_us);
        }
        std::vector<uint8_t> order;
        for (const auto& a : client.answers) order.push_back(a.transfer_id);
        if (r.answers == int(r.reads)) {
            std::vector<uint8_t> sorted = order;
            std::sort(sorted.begin(), sorted.end());
            // Sorting gives back the request order because the IDs just rise: at most 16 requests
            // are made, and transfer IDs wrap from 31 to 0.
            EXPECT_EQ(sorted, tids);  // each answered exactly once
            EXPECT_EQ(order != tids, r.reordered);
        }
    }
}

// ---- BeginFirmwareUpdate

TEST(BeginFirmwareUpdateClient, AnsweredOrTimedOut) {
    struct Row {
        const char* what;
        bool target_answers;
        uint8_t error;
        const char* message;
        BeginFirmwareUpdateClient::State state;
        uint64_t ends_after_us;
    };
    const Row rows[] = {
        {"accepted", true, kBeginUpdateOk, "", BeginFirmwareUpdateClient::State::Answered, kMs},
        {"refused with a message", true, kBeginUpdateInProgress, "busy", BeginFirmwareUpdateClient::State::Answered,
         kMs},
        {"no answer", false, 0, "", BeginFirmwareUpdateClient::State::TimedOut,
         BeginFirmwareUpdateClient::kResponseTimeoutUs},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Bench bench;
        PeerNode tool(kToolNodeId);
        BeginFirmwareUpdateClient caller;
        tool.attach(&caller);
        bench.add(tool);
        PeerNode target(42);
        uavcan_protocol_file_BeginFirmwareUpdateRequest seen{};
        Tap tap(UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_ID, CanardTransferTypeRequest,
                UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_SIGNATURE, [&](PeerNode& n, const CanardRxTransfer& t) {
                    // The request is decoded before the target decides whether to answer, so the
                    // checks on seen at the end hold for the row that times out as well.
                    ASSERT_FALSE(uavcan_protocol_file_BeginFirmwareUpdateRequest_decode(&t, &seen));
                    if (!r.target_answers) return;
                    uavcan_protocol_file_BeginFirmwareUpdateResponse resp{};
                    resp.error = r.error;
                    resp.optional_error_message.len = uint8_t(strlen(r.message));
                    memcpy(resp.optional_error_message.data, r.message, strlen(r.message));
                    uint8_t buf[UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_RESPONSE_MAX_SIZE];
                    const uint32_t len = uavcan_protocol_file_BeginFirmwareUpdateResponse_encode(&resp, buf, true);
                    n.respond(t.source_node_id, UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_SIGNATURE,
                              UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_ID, t.transfer_id, t.priority, buf,
                              uint16_t(len));
                });
        target.attach(&tap);
        bench.add(target);
        std::vector<BeginFirmwareUpdateClient::Result> results;
        caller.on_result([&](const BeginFirmwareUpdateClient::Result& res) { results.push_back(res); });

        ASSERT_TRUE(caller.call(tool, 42, 0, "fw/app.bin"));
        EXPECT_FALSE(caller.call(tool, 42, 0, "fw/app.bin"));  // one call at a time
        // One step before the expected end the call must still be open. For the answered rows this
        // is time 0, so no step runs at all; for the unanswered one it stops 1 ms short of the
        // time-out.
        bench.run_until(r.ends_after_us - kMs);
        EXPECT_EQ(caller.result().state, BeginFirmwareUpdateClient::State::Waiting);
        bench.run_until(r.ends_after_us + 10 * kMs);
        // Exactly one result, although the bench ran on for 10 ms after the end: neither an answer
        // nor a time-out may be reported twice.
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].state, r.state);
        EXPECT_EQ(results[0].error, r.error);
        EXPECT_EQ(results[0].message, r.message);
        EXPECT_EQ(seen.source_node_id, 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(seen.image_file_remote_path.path.data),
                              seen.image_file_remote_path.path.len),
                  "fw/app.bin");
    }
    // Node ID 0 stands for a node without an ID. UAVCAN service calls need one on both sides, as
    // the response is addressed to it, so the call is refused at once instead of running into the
    // time-out.
    PeerNode anonymous(0);
    BeginFirmwareUpdateClient caller;
    EXPECT_FALSE(caller.call(anonymous, 42, 0, "fw/app.bin"));
    EXPECT_FALSE(caller.call(anonymous, 42, 0, std::string(201, 'a')));
}

// ---- attaching to a transport

// A transport of the host tools' shape over two in-memory queues.
using LinkFrame = canlink::Frame;
struct QueueTransport {
    std::deque<LinkFrame>* in;
    std::deque<LinkFrame>* out;
    bool send(const LinkFrame& f) {
        out->push_back(f);
        return true;
    }
    // The wait time is ignored and an empty queue reports nothing at once. That lets
    // pump_transport, called with a wait of 0, take what is queued and return.
    std::optional<LinkFrame> receive(uint32_t) {
        if (in->empty()) return std::nullopt;
        const LinkFrame f = in->front();
        in->pop_front();
        return f;
    }
};

TEST(TransportLink, PeersTalkThroughATransport) {
    std::deque<LinkFrame> a_to_b, b_to_a;
    // The queues are crossed: what ta sends is what tb receives, and the other way round. The
    // names follow that, a being the server's side and b the client's.
    QueueTransport ta{&b_to_a, &a_to_b};
    QueueTransport tb{&a_to_b, &b_to_a};
    PeerNode host(10);
    FileServer server;
    server.add_image("app.bin", image_of(300));
    host.attach(&server);
    attach_transport(host, ta);
    ReadClient client;
    attach_transport(client.node, tb);
    uint64_t now = 0;
    const auto clock = [&] { return now; };
    // The request goes into the transport's queue within this call, before any pump runs. That is
    // why the queue sizes can be checked right away.
    client.read(10, "app.bin", 256);
    ASSERT_EQ(a_to_b.size(), 0u);
    ASSERT_EQ(b_to_a.size(), 2u);  // 5 + 7 bytes of request: two frames
    EXPECT_TRUE(b_to_a.front().extended);
    now = 5 * kMs;
    EXPECT_EQ(pump_transport(host, ta, clock, 0), 2u);
    EXPECT_EQ(a_to_b.size(), 7u);  // 2 + 44 bytes of answer and the CRC: 7 frames
    pump_transport(client.node, tb, clock, 0);
    ASSERT_EQ(client.answers.size(), 1u);
    EXPECT_EQ(client.answers[0].data.size(), 44u);
    // The client's time comes from the clock given to pump_transport, which was set to 5 ms before
    // both pumps.
    EXPECT_EQ(client.answers[0].at_us, 5 * kMs);
}

}  // namespace
