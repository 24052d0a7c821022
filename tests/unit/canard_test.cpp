// canard against UAVCAN v0 vectors produced by another implementation:
// every transfer of tests/vectors/uavcan_v0_vectors.json encoded to its
// frames and its frames received back, the receiver-behaviour table, and
// the limits (pool exhaustion, queue order, stale state, node ID rules).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bootloader/dsdl/uavcan_protocol_dynamic_node_id_Allocation.h"
#include "canard/canard.h"
#include "json.h"
#include "uavcan_vectors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One instance over its own pool, collecting what it delivers.
struct Node {
    // Copying a CanardRxTransfer copies its payload pointer and not the bytes behind it, so the
    // payload is kept separately as owned bytes.
    struct Delivered {
        CanardRxTransfer t;
        Bytes payload;
    };
    // A smaller pool_size hands the library only the front of this array, which is how the
    // exhaustion tests get a pool of a few blocks.
    alignas(8) uint8_t pool[4096];
    CanardInstance ins;
    uint64_t signature = 0;  // what the acceptance callback hands out
    bool accept = true;
    std::vector<Delivered> delivered;

    explicit Node(uint8_t node_id, size_t pool_size = sizeof pool) {
        // The instance keeps pointers to this pool and to this Node, so a Node must not be copied
        // or moved once built; the callbacks would go on reaching the old object.
        canardInit(&ins, pool, pool_size, on_reception, should_accept, this);
        // An ID of 0 or above 127 is not taken and leaves the node anonymous.
        canardSetLocalNodeID(&ins, node_id);
    }
    static Node& of(const CanardInstance* ins) { return *static_cast<Node*>(ins->user_reference); }
    // The signature returned here seeds the CRC of a multi-frame transfer, so a test selects the
    // data type by setting it before feeding frames.
    static bool should_accept(const CanardInstance* ins, uint64_t* sig, uint16_t, CanardTransferType, uint8_t) {
        *sig = of(ins).signature;
        return of(ins).accept;
    }
    static void on_reception(CanardInstance* ins, CanardRxTransfer* t) {
        Delivered d{*t, {}};
        // Reading through the decoder at bit offset i * 8 gives the same bytes wherever the
        // library keeps them, in one frame or spread over several blocks. It returns the number of
        // bits it decoded, hence the 8.
        for (uint32_t i = 0; i < t->payload_len; ++i) {
            uint8_t b = 0;
            EXPECT_EQ(canardDecodeScalar(t, i * 8, 8, false, &b), 8);
            d.payload.push_back(b);
        }
        of(ins).delivered.push_back(d);
    }
    // Empties the queue in the order the frames would go out. Each frame is copied before the pop,
    // because popping returns the block that the peeked pointer refers to.
    std::vector<CanardCANFrame> drain() {
        std::vector<CanardCANFrame> out;
        while (const CanardCANFrame* f = canardPeekTxQueue(&ins)) {
            out.push_back(*f);
            canardPopTxQueue(&ins);
        }
        return out;
    }
    // The vectors hold bare 29-bit identifiers, so the extended-frame flag is added here; tests
    // that need a standard or remote frame build it themselves. data must fit the frame's data
    // array. The return value is the library's own result, 0 or a negative error.
    int16_t feed(uint32_t can_id, const Bytes& data, uint64_t now) {
        CanardCANFrame f{};
        f.id = can_id | CANARD_CAN_FRAME_EFF;
        std::copy(data.begin(), data.end(), f.data);
        f.data_len = uint8_t(data.size());
        return canardHandleRxFrame(&ins, &f, now);
    }
};

uint32_t id_of(const json::Value& frame) { return uint32_t(frame["can_id"].as_int()); }
Bytes data_of(const json::Value& frame) { return json::hex_bytes(frame["data"].as_string()); }
Bytes frame_bytes(const CanardCANFrame& f) { return Bytes(f.data, f.data + f.data_len); }

struct CaseInfo {
    std::string kind;
    uint8_t source, destination, priority, tid;
    uint16_t type_id;
    uint64_t signature;
    Bytes payload;
};

CaseInfo info(const json::Value& c) {
    const json::Value& t = c["transfer"];
    CaseInfo i;
    i.kind = t["kind"].as_string();
    i.source = uint8_t(t["source_node_id"].as_int());
    // Messages have no destination, which the vectors write as null; 0 takes its place, as it is
    // never a valid node to address.
    i.destination = t["destination_node_id"].is_null() ? 0 : uint8_t(t["destination_node_id"].as_int());
    i.priority = uint8_t(t["priority"].as_int());
    i.tid = uint8_t(t["transfer_id"].as_int());
    i.type_id = uint16_t(t["data_type_id"].as_int());
    i.signature = uint64_t(t["data_type_signature"].as_int());
    i.payload = json::hex_bytes(t["payload_hex"].as_string());
    return i;
}

// Searching backwards from position 0 can only match at the start, so this is a prefix test that
// holds for requests and responses alike.
bool is_service(const CaseInfo& i) { return i.kind.rfind("service", 0) == 0; }

TEST(CanardVectors, EveryTransferEncodesToItsFrames) {
    for (const json::Value& c : uavcan_vectors::all()["cases"].items()) {
        SCOPED_TRACE(c["id"].as_string());
        const CaseInfo i = info(c);
        Node node(i.source);  // 0 leaves it anonymous
        // The library advances the transfer ID through the pointer, so it works on a copy and the
        // original stays for comparison.
        uint8_t tid = i.tid;
        int16_t r = 0;
        if (is_service(i)) {
            const auto kind = i.kind == "service request" ? CanardRequest : CanardResponse;
            r = canardRequestOrRespond(&node.ins, i.destination, i.signature, uint8_t(i.type_id), &tid, i.priority,
                                       kind, i.payload.data(), uint16_t(i.payload.size()));
            // A request uses up an ID from a 5-bit counter, so 31 is followed by 0. A response
            // repeats the ID of the request it answers and must leave it alone.
            EXPECT_EQ(tid, kind == CanardRequest ? (i.tid + 1) % 32 : i.tid);
        } else {
            r = canardBroadcast(&node.ins, i.signature, i.type_id, &tid, i.priority, i.payload.data(),
                                uint16_t(i.payload.size()));
            EXPECT_EQ(tid, (i.tid + 1) % 32);
        }
        const auto& expected = c["frames"].items();
        // On success the return value is the number of frames queued.
        EXPECT_EQ(r, int16_t(expected.size()));
        const std::vector<CanardCANFrame> sent = node.drain();
        ASSERT_EQ(sent.size(), expected.size());
        for (size_t k = 0; k < sent.size(); ++k) {
            EXPECT_EQ(sent[k].id, id_of(expected[k]) | CANARD_CAN_FRAME_EFF) << "frame " << k;
            EXPECT_EQ(frame_bytes(sent[k]), data_of(expected[k])) << "frame " << k;
        }
        // Every queued frame held one pool block, so draining the queue has to bring usage back to
        // zero.
        EXPECT_EQ(node.ins.pool_used, 0);
    }
}

TEST(CanardVectors, EveryTransferReceivedFromItsFrames) {
    for (const json::Value& c : uavcan_vectors::all()["cases"].items()) {
        SCOPED_TRACE(c["id"].as_string());
        const CaseInfo i = info(c);
        Node node(is_service(i) ? i.destination : 42);
        node.signature = i.signature;
        uint64_t now = 1000000;
        for (const json::Value& f : c["frames"].items()) {
            EXPECT_EQ(node.feed(id_of(f), data_of(f), now), 0);
            now += 100;
        }
        ASSERT_EQ(node.delivered.size(), 1u);
        const Node::Delivered& d = node.delivered[0];
        EXPECT_EQ(d.payload, i.payload);
        EXPECT_EQ(d.t.data_type_id, i.kind == "anonymous message" ? (i.type_id & 3) : i.type_id);
        EXPECT_EQ(d.t.source_node_id, i.source);
        EXPECT_EQ(d.t.priority, i.priority);
        EXPECT_EQ(d.t.transfer_id, i.tid);
        EXPECT_EQ(d.t.timestamp_usec, 1000000u);
        EXPECT_TRUE(d.t.tail_array_optimized);
        const uint8_t type = !is_service(i)                ? CanardTransferTypeBroadcast
                             : i.kind == "service request" ? CanardTransferTypeRequest
                                                           : CanardTransferTypeResponse;
        EXPECT_EQ(d.t.transfer_type, type);
        EXPECT_EQ(node.ins.pool_used, is_service(i) || i.source != 0 ? 1 : 0);  // only the reception state
    }
}

// A multi-frame transfer seeded with another type's signature fails its CRC.
TEST(CanardVectors, WrongSignatureFailsTheTransferCrc) {
    const json::Value& c = uavcan_vectors::all()["cases"][2];  // get_node_info_response, 9 frames
    Node node(uint8_t(c["transfer"]["destination_node_id"].as_int()));
    node.signature = 0x0F0868D0C1A7C6F1ull;  // NodeStatus
    const auto& frames = c["frames"].items();
    for (size_t k = 0; k < frames.size(); ++k) {
        // The CRC can be checked only once the whole payload is in, so every frame before the last
        // is accepted with 0 and the error appears at the end.
        EXPECT_EQ(node.feed(id_of(frames[k]), data_of(frames[k]), 0),
                  k + 1 == frames.size() ? CANARD_ERR_RX_BAD_CRC : 0);
    }
    EXPECT_TRUE(node.delivered.empty());
    EXPECT_EQ(node.ins.pool_used, 1);  // the state; the buffer is released
}

// The fault-injection table: fed 200 µs apart (or after the given advance)
// to node 10, which takes Allocation broadcasts.
TEST(CanardVectors, ReceiverBehavesAsTheTable) {
    for (const json::Value& v : uavcan_vectors::all()["receiver_behaviour"]["variants"].items()) {
        SCOPED_TRACE(v["variant"].as_string());
        Node node(10);
        node.signature = UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_SIGNATURE;
        uint64_t now = 5000000;
        for (const json::Value& step : v["input"].items()) {
            // A step that only advances time carries no frame, and it also skips the usual 200 µs.
            if (step.has("advance_ms")) {
                now += uint64_t(step["advance_ms"].as_int()) * 1000;
                continue;
            }
            // The result is ignored on purpose: some steps are faulty and return errors, and the
            // table judges only what is delivered.
            node.feed(id_of(step), data_of(step), now);
            now += 200;
        }
        const auto& expected = v["delivered"].items();
        ASSERT_EQ(node.delivered.size(), expected.size());
        for (size_t k = 0; k < expected.size(); ++k) {
            const CanardRxTransfer& t = node.delivered[k].t;
            EXPECT_EQ(t.source_node_id, expected[k]["source_node_id"].as_int());
            EXPECT_EQ(t.transfer_id, expected[k]["transfer_id"].as_int());
            uavcan_protocol_dynamic_node_id_Allocation msg{};
            CanardRxTransfer copy = t;
            copy.payload_inline = node.delivered[k].payload.data();
            // The decoder returns false on success, so the fields below are valid only when this
            // holds.
            EXPECT_FALSE(uavcan_protocol_dynamic_node_id_Allocation_decode(&copy, &msg));
            EXPECT_EQ(msg.unique_id.len, expected[k]["unique_id_len"].as_int());
            EXPECT_EQ(msg.node_id, expected[k]["node_id"].as_int());
        }
    }
}

// Scalars at odd offsets, from the serialisation examples.
TEST(CanardScalar, EncodesAndDecodesTheStandardBitOrder) {
    struct Field {
        uint8_t bits;
        int64_t value;  // as written; the round trip compares the low `bits`
        bool is_signed;
    };
    struct Row {
        const char* hex;
        std::vector<Field> fields;
    };
    const Row rows[] = {
        {"daef7c00", {{12, 0xBEDA, false}, {3, -1, true}, {4, -5, true}, {2, -1, true}, {4, 0x88, false}}},
        {"fefd2c", {{13, -2, true}, {9, 0x1A5, false}}},
        // testns.X: a 2-bit count, then Q(int4, uint8[<=3] with a 2-bit count), the last Q's array tail-optimised.
        {"bdaa301020",
         {{2, 2, false}, {4, -1, true}, {2, 1, false}, {8, 0xAA, false}, {4, 3, true}, {8, 1, false}, {8, 2, false}}},
        {"f1112233", {{4, 0xF, false}, {4, 1, true}, {8, 0x11, false}, {8, 0x22, false}, {8, 0x33, false}}},
        {"8448a640", {{2, 2, false}, {8, 0x11, false}, {8, 0x22, false}, {8, 0x99, false}}},
        {"1e1b55ceac", {{40, 0xACCE551B1E, false}}},
        {"80", {{1, 1, false}}},
        {"ffffffffffffffff", {{64, -1, true}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.hex);
        const Bytes expected = json::hex_bytes(row.hex);
        Bytes buf(expected.size(), 0);
        uint32_t bit = 0;
        for (const Field& f : row.fields) {
            const uint64_t v = uint64_t(f.value);
            const uint8_t v8 = uint8_t(v);
            const uint16_t v16 = uint16_t(v);
            const uint32_t v32 = uint32_t(v);
            const void* p = f.bits <= 8    ? static_cast<const void*>(&v8)
                            : f.bits <= 16 ? static_cast<const void*>(&v16)
                            : f.bits <= 32 ? static_cast<const void*>(&v32)
                                           : static_cast<const void*>(&v);
            canardEncodeScalar(buf.data(), bit, f.bits, p);
            bit += f.bits;
        }
        EXPECT_EQ(buf, expected);
        CanardRxTransfer t{};
        t.payload_inline = expected.data();
        t.payload_len = uint16_t(expected.size());
        bit = 0;
        for (const Field& f : row.fields) {
            uint64_t out = 0;  // wide enough for every width; read back in its own type
            ASSERT_EQ(canardDecodeScalar(&t, bit, f.bits, f.is_signed, &out), f.bits);
            const uint64_t mask = f.bits == 64 ? ~0ull : (1ull << f.bits) - 1;
            const uint64_t width_mask = f.bits <= 8 ? 0xFF : f.bits <= 16 ? 0xFFFF : f.bits <= 32 ? 0xFFFFFFFF : ~0ull;
            const uint64_t want = f.is_signed ? uint64_t(f.value) & width_mask : uint64_t(f.value) & mask;
            EXPECT_EQ(out & width_mask, want) << "field at bit " << bit;
            bit += f.bits;
        }
        uint8_t past = 0;
        EXPECT_EQ(canardDecodeScalar(&t, bit + 8 - bit % 8, 8, false, &past), CANARD_ERR_INVALID_ARGUMENT);
    }
}

TEST(CanardScalar, LeavesNeighbouringBitsAlone) {
    uint8_t buf[2] = {0xFF, 0xFF};
    const uint8_t zero = 0;
    // Six zero bits from offset 5 cover the low three bits of the first byte and the top three of
    // the second: 11111000 and 00011111.
    canardEncodeScalar(buf, 5, 6, &zero);
    EXPECT_EQ(buf[0], 0xF8);
    EXPECT_EQ(buf[1], 0x1F);
}

TEST(CanardNodeId, TakenOnceAndOnlyInRange) {
    struct Row {
        uint8_t first, second, expected;
    };
    // Values outside 1 to 127 are ignored and leave the ID open, so 255 then 5 gives 5. The first
    // valid value is final, so 1 then 2 stays 1.
    const Row rows[] = {{0, 0, 0}, {128, 0, 0}, {255, 5, 5}, {1, 2, 1}, {127, 0, 127}, {42, 43, 42}};
    for (const Row& r : rows) {
        Node node(r.first);
        canardSetLocalNodeID(&node.ins, r.second);
        EXPECT_EQ(canardGetLocalNodeID(&node.ins), r.expected) << int(r.first) << " then " << int(r.second);
    }
}

TEST(CanardTx, AnonymousAndArgumentErrorsQueueNothing) {
    Node anon(0);
    uint8_t tid = 4;
    const uint8_t eight[8] = {};
    struct Row {
        int16_t result;
        int16_t expected;
    };
    const Row rows[] = {
        {canardBroadcast(&anon.ins, 0, 1, &tid, 24, eight, 8), CANARD_ERR_NODE_ID_NOT_SET},
        {canardBroadcast(&anon.ins, 0, 341, &tid, 24, eight, 7), CANARD_ERR_INVALID_ARGUMENT},
        {canardRequestOrRespond(&anon.ins, 10, 0, 1, &tid, 24, CanardRequest, eight, 1), CANARD_ERR_NODE_ID_NOT_SET},
        {canardBroadcast(&anon.ins, 0, 1, &tid, 32, eight, 1), CANARD_ERR_INVALID_ARGUMENT},
        {canardBroadcast(&anon.ins, 0, 1, nullptr, 24, eight, 1), CANARD_ERR_INVALID_ARGUMENT},
        {canardBroadcast(&anon.ins, 0, 1, &tid, 24, nullptr, 1), CANARD_ERR_INVALID_ARGUMENT},
        {canardRequestOrRespond(&anon.ins, 0, 0, 1, &tid, 24, CanardRequest, eight, 1), CANARD_ERR_INVALID_ARGUMENT},
        {canardRequestOrRespond(&anon.ins, 128, 0, 1, &tid, 24, CanardRequest, eight, 1), CANARD_ERR_INVALID_ARGUMENT},
    };
    for (size_t k = 0; k < sizeof rows / sizeof rows[0]; ++k)
        EXPECT_EQ(rows[k].result, rows[k].expected) << "row " << k;
    EXPECT_EQ(tid, 4);
    EXPECT_EQ(canardPeekTxQueue(&anon.ins), nullptr);
    EXPECT_EQ(anon.ins.pool_used, 0);
}

// Messages and responses leave in the order queued, ahead of every request
// frame; requests leave in the order queued; a transfer's frames stay in
// sequence.
TEST(CanardTx, AnswersAndMessagesGoAheadOfRequests) {
    Node node(125);
    const uint8_t p[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    uint8_t t1 = 0, t2 = 0, t3 = 0, t4 = 3;
    ASSERT_EQ(canardRequestOrRespond(&node.ins, 10, 0, 48, &t2, 8, CanardRequest, p, 10), 2);   // 0x08308AFD
    ASSERT_EQ(canardBroadcast(&node.ins, 0, 341, &t1, 24, p, 1), 1);                            // 0x1801557D
    ASSERT_EQ(canardRequestOrRespond(&node.ins, 10, 0, 48, &t2, 8, CanardRequest, p, 1), 1);    // same ID, later
    ASSERT_EQ(canardRequestOrRespond(&node.ins, 11, 0, 1, &t4, 30, CanardResponse, p, 10), 2);  // 0x1E010BFD
    ASSERT_EQ(canardBroadcast(&node.ins, 0, 2, &t3, 0, p, 1), 1);                               // 0x0000027D
    const std::vector<CanardCANFrame> q = node.drain();
    const uint32_t ids[] = {0x1801557D, 0x1E010BFD, 0x1E010BFD, 0x0000027D, 0x08308AFD, 0x08308AFD, 0x08308AFD};
    const uint8_t tails[] = {0xC0, 0x83, 0x63, 0xC0, 0x80, 0x60, 0xC1};
    ASSERT_EQ(q.size(), 7u);
    for (size_t k = 0; k < q.size(); ++k) {
        EXPECT_EQ(q[k].id & CANARD_CAN_EXT_ID_MASK, ids[k]) << k;
        EXPECT_EQ(q[k].data[q[k].data_len - 1], tails[k]) << k;
    }
}

// Giving a frame up takes the rest of its transfer along, and only that.
TEST(CanardTx, PopTransferDropsTheRestOfTheHeadTransfer) {
    Node node(125);
    const uint8_t p[20] = {};
    uint8_t tid = 0;
    ASSERT_EQ(canardBroadcast(&node.ins, 0, 341, &tid, 24, p, 20), 4);
    ASSERT_EQ(canardBroadcast(&node.ins, 0, 341, &tid, 24, p, 1), 1);
    canardPopTxQueue(&node.ins);  // the first frame left
    canardPopTxTransfer(&node.ins);
    std::vector<CanardCANFrame> q = node.drain();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].data[0 + 1], 0xC1);  // the single frame of transfer 1
    ASSERT_EQ(canardBroadcast(&node.ins, 0, 341, &tid, 24, p, 1), 1);
    ASSERT_EQ(canardBroadcast(&node.ins, 0, 341, &tid, 24, p, 20), 4);
    canardPopTxTransfer(&node.ins);  // a single frame: nothing else goes
    EXPECT_EQ(node.drain().size(), 4u);
    EXPECT_EQ(node.ins.pool_used, 0);
}

// A request counts as queued until its last frame has left, and only its
// own service, destination and transfer ID (low 5 bits) name it: neither a
// response with the same fields nor a request that differs in one does.
TEST(CanardTx, QueueTellsWhetherARequestIsStillThere) {
    Node node(125);
    const uint8_t p[10] = {};
    uint8_t response_tid = 5, tid_to_10 = 5, tid_to_11 = 7, other_service_tid = 6;
    ASSERT_EQ(canardRequestOrRespond(&node.ins, 10, 0, 48, &response_tid, 8, CanardResponse, p, 1), 1);
    EXPECT_FALSE(canardTxQueueHoldsRequest(&node.ins, 48, 10, 5));
    ASSERT_EQ(canardRequestOrRespond(&node.ins, 10, 0, 48, &tid_to_10, 8, CanardRequest, p, 10), 2);
    ASSERT_EQ(canardRequestOrRespond(&node.ins, 11, 0, 48, &tid_to_11, 8, CanardRequest, p, 1), 1);
    ASSERT_EQ(canardRequestOrRespond(&node.ins, 10, 0, 49, &other_service_tid, 8, CanardRequest, p, 1), 1);
    const struct {
        uint8_t service, destination, tid;
        bool queued;
    } rows[] = {
        {48, 10, 5, true}, {48, 10, 5 + 32, true}, {48, 10, 6, false}, {48, 11, 5, false},
        {48, 11, 7, true}, {49, 10, 6, true},      {47, 10, 5, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(canardTxQueueHoldsRequest(&node.ins, r.service, r.destination, r.tid), r.queued)
            << int(r.service) << " to " << int(r.destination) << " tid " << int(r.tid);
    }
    canardPopTxQueue(&node.ins);  // the response
    canardPopTxQueue(&node.ins);  // the request's first frame
    EXPECT_TRUE(canardTxQueueHoldsRequest(&node.ins, 48, 10, 5));
    canardPopTxQueue(&node.ins);  // and its last
    EXPECT_FALSE(canardTxQueueHoldsRequest(&node.ins, 48, 10, 5));
}

// The pool running out is an error, never a partial transfer or a crash.
TEST(CanardPool, ExhaustionIsAnErrorAndLeavesNoDebris) {
    Node node(125, 4 * CANARD_BLOCK_SIZE + 7);  // 3 or 4 blocks, by the buffer's alignment
    const uint16_t capacity = node.ins.pool_capacity;
    ASSERT_GE(capacity, 3);
    Bytes big(7 * capacity, 0x55);  // needs capacity + 1 frames with the CRC
    uint8_t tid = 0;
    EXPECT_EQ(canardBroadcast(&node.ins, 0, 341, &tid, 24, big.data(), uint16_t(big.size())), CANARD_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(tid, 0);
    EXPECT_EQ(canardPeekTxQueue(&node.ins), nullptr);
    EXPECT_EQ(node.ins.pool_used, 0);
    for (uint16_t k = 0; k < capacity; ++k) EXPECT_EQ(canardBroadcast(&node.ins, 0, 341, &tid, 24, big.data(), 1), 1);
    EXPECT_EQ(canardBroadcast(&node.ins, 0, 341, &tid, 24, big.data(), 1), CANARD_ERR_OUT_OF_MEMORY);
    node.drain();

    // Reception: the 38-frame file.Read response cannot fit; the transfer is
    // dropped, its blocks come back, and a small transfer still gets through.
    const json::Value& c = uavcan_vectors::all()["cases"][6];  // file_read_response_256
    ASSERT_EQ(c["id"].as_string(), "file_read_response_256");
    Node rx(125, 4 * CANARD_BLOCK_SIZE + 7);
    rx.signature = uint64_t(c["transfer"]["data_type_signature"].as_int());
    bool out_of_memory = false;
    for (const json::Value& f : c["frames"].items()) {
        out_of_memory |= rx.feed(id_of(f), data_of(f), 0) == CANARD_ERR_OUT_OF_MEMORY;
    }
    EXPECT_TRUE(out_of_memory);
    EXPECT_TRUE(rx.delivered.empty());
    EXPECT_EQ(rx.ins.pool_used, 1);                                // the reception state only
    const json::Value& small = uavcan_vectors::all()["cases"][7];  // file_read_response_17, 3 frames
    for (const json::Value& f : small["frames"].items()) EXPECT_EQ(rx.feed(id_of(f), data_of(f), 10), 0);
    EXPECT_EQ(rx.delivered.size(), 1u);
    // A pool with no room for a reception state refuses at the first frame.
    Node none(125, CANARD_BLOCK_SIZE - 1);
    EXPECT_EQ(none.ins.pool_capacity, 0);
    EXPECT_EQ(none.feed(id_of(small["frames"][0]), data_of(small["frames"][0]), 0), CANARD_ERR_OUT_OF_MEMORY);
}

TEST(CanardRx, StaleStateIsFreedAfterTwoSeconds) {
    const json::Value& c = uavcan_vectors::all()["cases"][7];  // file_read_response_17
    Node node(125);
    node.signature = uint64_t(c["transfer"]["data_type_signature"].as_int());
    const json::Value& first = c["frames"][0];
    ASSERT_EQ(node.feed(id_of(first), data_of(first), 1000), 0);
    EXPECT_EQ(node.ins.pool_used, 2);  // state and one buffer block
    // The standard's figure, stated here: not taken from the code under test.
    constexpr uint64_t kTwoSecondsUs = 2000000;
    canardCleanupStaleTransfers(&node.ins, 1000 + kTwoSecondsUs);
    EXPECT_EQ(node.ins.pool_used, 2);
    canardCleanupStaleTransfers(&node.ins, 1001 + kTwoSecondsUs);
    EXPECT_EQ(node.ins.pool_used, 0);
    EXPECT_EQ(node.feed(id_of(c["frames"][1]), data_of(c["frames"][1]), 3000000), CANARD_ERR_RX_MISSED_START);
}

// Frames the node must not take, whatever the acceptance callback says.
TEST(CanardRx, DropsFramesNotForIt) {
    struct Row {
        const char* what;
        uint8_t node_id;
        uint32_t id;
        Bytes data;
        int16_t expected;
    };
    const Row rows[] = {
        {"request for node 124", 125, 0x1E01FC8A | CANARD_CAN_FRAME_EFF, {0xC7}, CANARD_ERR_RX_WRONG_ADDRESS},
        {"request while anonymous", 0, 0x1E01808A | CANARD_CAN_FRAME_EFF, {0xC7}, CANARD_ERR_RX_WRONG_ADDRESS},
        {"standard identifier", 125, 0x123, {0xC0}, CANARD_ERR_RX_INCOMPATIBLE_FRAME},
        {"remote frame",
         125,
         0x1801557D | CANARD_CAN_FRAME_EFF | CANARD_CAN_FRAME_RTR,
         {0xC0},
         CANARD_ERR_RX_INCOMPATIBLE_FRAME},
        {"no tail byte", 125, 0x1801557D | CANARD_CAN_FRAME_EFF, {}, CANARD_ERR_RX_INCOMPATIBLE_FRAME},
        {"service from node 0", 125, 0x1E01FD80 | CANARD_CAN_FRAME_EFF, {0xC7}, CANARD_ERR_RX_INCOMPATIBLE_FRAME},
        {"short middle frame", 125, 0x1801557D | CANARD_CAN_FRAME_EFF, {1, 2, 0x80}, CANARD_ERR_RX_SHORT_FRAME},
        {"error frame",
         125,
         0x1801557D | CANARD_CAN_FRAME_EFF | CANARD_CAN_FRAME_ERR,
         {0xC0},
         CANARD_ERR_RX_INCOMPATIBLE_FRAME},
    };
    for (const Row& r : rows) {
        Node node(r.node_id);
        CanardCANFrame f{};
        f.id = r.id;
        std::copy(r.data.begin(), r.data.end(), f.data);
        f.data_len = uint8_t(r.data.size());
        EXPECT_EQ(canardHandleRxFrame(&node.ins, &f, 0), r.expected) << r.what;
        EXPECT_TRUE(node.delivered.empty()) << r.what;
    }
    // Lengths past the 8 data bytes (the FD codes): the tail byte would lie
    // outside the data, so the frame is refused before it is read. The byte
    // after the data (the length itself) would read as a start frame.
    for (uint8_t len = 9; len <= 15; ++len) {
        Node node(125);
        CanardCANFrame f{};
        f.id = 0x1801557D | CANARD_CAN_FRAME_EFF;
        std::fill(f.data, f.data + sizeof f.data, 0xC0);
        f.data_len = len;
        EXPECT_EQ(canardHandleRxFrame(&node.ins, &f, 0), CANARD_ERR_RX_INCOMPATIBLE_FRAME) << int(len);
        EXPECT_TRUE(node.delivered.empty()) << int(len);
    }
    Node refusing(125);
    refusing.accept = false;
    EXPECT_EQ(refusing.feed(0x1E01FD8A, {0xC7}, 0), CANARD_ERR_RX_NOT_WANTED);
    EXPECT_EQ(refusing.ins.pool_used, 0);
}

// Transfer IDs count modulo 32: after 31 from a source comes 0.
TEST(CanardRx, TransferIdWrapsFrom31To0) {
    Node node(125);
    uint64_t now = 1000;
    for (int tid : {30, 31, 0, 1}) {
        EXPECT_EQ(node.feed(0x1E01FD0A, {uint8_t(0xC0 | tid)}, now), 0) << int(tid);  // GetNodeInfo from 10
        now += 1000;
    }
    ASSERT_EQ(node.delivered.size(), 4u);
    EXPECT_EQ(node.delivered[2].t.transfer_id, 0);
    EXPECT_EQ(node.feed(0x1E01FD0A, {0xC1}, now), CANARD_ERR_RX_UNEXPECTED_TID);  // a repeat of 1
}

// The first frame of a multi-frame GetNodeInfo request from `source` with
// transfer ID `tid` (the CRC bytes are not checked until the end).
int16_t feed_first_frame(Node& node, uint8_t source, uint8_t tid, uint64_t now) {
    return node.feed(0x1E01FD80 | source, {0, 0, 1, 2, 3, 4, 5, uint8_t(0x80 | tid)}, now);
}

// The pool split: reception keeps its share, which transmission never
// takes; requests leave room for messages and responses.
TEST(CanardPool, SharesKeepEachDirectionItsBlocks) {
    Node node(125, 16 * CANARD_BLOCK_SIZE + 7);
    ASSERT_GE(node.ins.pool_capacity, 16);
    canardSetPoolShares(&node.ins, 4, 3);
    const uint16_t tx_limit = uint16_t(node.ins.pool_capacity - 4);
    const Bytes p(7 * 20, 0x55);
    uint8_t tid = 0;
    const auto request = [&](uint16_t frames) {  // a payload of 7n - 2 bytes takes n frames
        return canardRequestOrRespond(&node.ins, 10, 0, 48, &tid, 8, CanardRequest, p.data(), uint16_t(7 * frames - 2));
    };
    EXPECT_EQ(request(uint16_t(tx_limit - 2)), CANARD_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(request(uint16_t(tx_limit - 3)), int16_t(tx_limit - 3));
    EXPECT_EQ(request(1), CANARD_ERR_OUT_OF_MEMORY);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(canardBroadcast(&node.ins, 0, 341, &tid, 24, p.data(), 1), 1);
    EXPECT_EQ(canardBroadcast(&node.ins, 0, 341, &tid, 24, p.data(), 1), CANARD_ERR_OUT_OF_MEMORY);
    // Reception still has its four blocks: two unfinished transfers.
    EXPECT_EQ(feed_first_frame(node, 20, 0, 100), 0);
    EXPECT_EQ(feed_first_frame(node, 21, 0, 200), 0);
    EXPECT_EQ(node.ins.pool_used, node.ins.pool_capacity);
    node.drain();
    // A freed transmit queue does not let reception past its share: a third
    // one takes the blocks of the one that has been silent longest (20).
    EXPECT_EQ(feed_first_frame(node, 22, 0, 300), 0);
    EXPECT_EQ(node.ins.pool_used, 4);
    EXPECT_EQ(node.feed(0x1E01FD80 | 20, {1, 2, 3, 4, 5, 6, 7, 0x20}, 400), CANARD_ERR_RX_MISSED_START);
    EXPECT_EQ(node.feed(0x1E01FD80 | 21, {1, 2, 3, 4, 5, 6, 7, 0x20}, 500), 0);
}

// Other nodes' unfinished transfers give way to a transfer that is moving,
// also when the whole pool is reception's; a transfer that alone needs
// more than there is fails and frees what it held.
TEST(CanardPool, UnfinishedTransfersOfOthersGiveWay) {
    Node node(125);
    const json::Value& c = uavcan_vectors::all()["cases"][6];  // file_read_response_256, 38 frames
    ASSERT_EQ(c["id"].as_string(), "file_read_response_256");
    node.signature = uint64_t(c["transfer"]["data_type_signature"].as_int());
    uint64_t now = 1000;
    for (uint8_t source = 1; source <= 127; ++source) {
        if (source != 10) feed_first_frame(node, source, 0, now += 10);
    }
    EXPECT_EQ(node.ins.pool_used, node.ins.pool_capacity);
    for (const json::Value& f : c["frames"].items()) EXPECT_EQ(node.feed(id_of(f), data_of(f), now += 100), 0);
    ASSERT_EQ(node.delivered.size(), 1u);
    EXPECT_EQ(node.delivered[0].payload.size(), 258u);

    Node small(125, 6 * CANARD_BLOCK_SIZE + 7);
    small.signature = node.signature;
    int16_t last = 0;
    for (const json::Value& f : c["frames"].items()) last = small.feed(id_of(f), data_of(f), now += 100);
    EXPECT_TRUE(small.delivered.empty());
    EXPECT_NE(last, 0);
    EXPECT_EQ(small.ins.pool_used, 1);  // the state; its partial transfer is gone
}

}  // namespace
