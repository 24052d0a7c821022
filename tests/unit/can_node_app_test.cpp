// The example application's UAVCAN node (examples/can_node/node.cpp),
// compiled for the host and driven by a peer on a transport instance of its
// own: every frame either side queues is handed to the other, and the
// peer decodes what comes back with the host peers' codecs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bootloader/dsdl/uavcan_protocol_GetNodeInfoResponse_decode.h"
#include "bootloader/dsdl/uavcan_protocol_NodeStatus_decode.h"
#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdateRequest_encode.h"
#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdateResponse_decode.h"
#include "examples/can_node/node.h"

namespace {

constexpr uint8_t kNodeId = 42;
constexpr uint8_t kPeerId = 10;
// The service and message IDs and the restart signature are literals, so these checks do not
// follow a change made to the node's own constants.
constexpr uint8_t kRestartNode = 5;
constexpr uint64_t kRestartSignature = 0x569E05394A3017F0ull;
constexpr uint16_t kNodeStatus = 341;
constexpr uint8_t kPriority = 30;
constexpr uint64_t kStart = 5000000;  // 5 s of uptime

// What the peer received, one record per transfer.
struct Received {
    uint16_t data_type_id;
    uint8_t type;
    uavcan_protocol_NodeStatus status;
    uavcan_protocol_GetNodeInfoResponse info;
    uavcan_protocol_file_BeginFirmwareUpdateResponse update;
    bool restart_ok;
    // True means failure, the same sense as the return value of the generated decoders.
    bool decode_error;
};

struct Calls {
    int restarts = 0;
    int updates = 0;
    uint8_t own = 0, server = 0;
    std::string path;
    size_t responses_before = 0;  // transfers the peer had when the action ran
};

// The callbacks capture nothing, so they reach the running test through these two pointers. SetUp
// points them at the fixture's members, and they are valid only while that fixture lives.
std::vector<Received>* received;
Calls* calls;

void on_peer_transfer(CanardInstance*, CanardRxTransfer* t) {
    Received r{};
    r.data_type_id = t->data_type_id;
    r.type = t->transfer_type;
    if (t->transfer_type == CanardTransferTypeBroadcast) {
        r.decode_error = uavcan_protocol_NodeStatus_decode(t, &r.status);
    } else if (t->data_type_id == UAVCAN_PROTOCOL_GETNODEINFO_ID) {
        r.decode_error = uavcan_protocol_GetNodeInfoResponse_decode(t, &r.info);
    } else if (t->data_type_id == UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_ID) {
        r.decode_error = uavcan_protocol_file_BeginFirmwareUpdateResponse_decode(t, &r.update);
    } else if (t->data_type_id == kRestartNode) {
        uint8_t ok = 0;
        // The answer is a single bool in one byte. canardDecodeScalar returns the number of bits
        // it read, so anything but 1 is an error.
        r.decode_error = t->payload_len != 1 || canardDecodeScalar(t, 0, 1, false, &ok) != 1;
        r.restart_ok = ok != 0;
    }
    // A transfer that matches no branch is recorded too, so the tests that count transfers notice
    // it.
    received->push_back(r);
}

// Besides choosing what the peer takes, this supplies the signature that goes into the CRC of
// multi-frame transfers. With a wrong one, long answers such as GetNodeInfo would be dropped
// before they reach on_peer_transfer.
bool peer_accepts(const CanardInstance*, uint64_t* signature, uint16_t id, CanardTransferType type, uint8_t) {
    if (type == CanardTransferTypeBroadcast && id == kNodeStatus) {
        *signature = UAVCAN_PROTOCOL_NODESTATUS_SIGNATURE;
        return true;
    }
    if (type != CanardTransferTypeResponse) return false;
    if (id == UAVCAN_PROTOCOL_GETNODEINFO_ID)
        *signature = UAVCAN_PROTOCOL_GETNODEINFO_SIGNATURE;
    else if (id == UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_ID)
        *signature = UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_SIGNATURE;
    else if (id == kRestartNode)
        *signature = kRestartSignature;
    else
        return false;
    return true;
}

class CanNodeApp : public ::testing::Test {
protected:
    // Tests that loop over rows call this again for each row, so it resets every member by hand
    // and does not rely on a new fixture.
    void SetUp() override {
        received_.clear();
        calls_ = Calls{};
        now_ = kStart;
        transfer_id_ = 0;
        // Has to come before the node's first tick and the first delivery, whose callbacks use
        // these pointers.
        received = &received_;
        calls = &calls_;
        canardInit(&peer_, peer_pool_, sizeof peer_pool_, on_peer_transfer, peer_accepts, nullptr);
        canardSetLocalNodeID(&peer_, kPeerId);
        can_node::Identity id{};
        id.node_id = kNodeId;
        id.version_major = 1;
        id.version_minor = 2;
        // The high byte is expected back as the hardware's major version and the low byte as its
        // minor: 0x01 and 0x31.
        id.board_type = 0x0131;
        for (uint8_t i = 0; i < can_node::kUniqueIdSize; ++i) id.unique_id[i] = uint8_t(0xA0 + i);
        can_node::init(id, {[] { calls->restarts++; },
                            [](uint8_t own, uint8_t server, const char* path) {
                                calls->updates++;
                                calls->own = own;
                                calls->server = server;
                                calls->path = path;
                                // The size at this moment shows whether the answer had reached the
                                // peer before the hand-off.
                                calls->responses_before = received->size();
                            }});
        // The first pass sends the first NodeStatus; later ones are due
        // once a second.
        can_node::tick(now_);
        deliver();
        // Drops the first status, so each test starts with an empty record and the next status is
        // due at 6 s.
        received_.clear();
    }

    // Every queued frame to the other side: the peer's first.
    void deliver() {
        // With the peer's frames going first, an answer the node queues while handling a request
        // still reaches the peer in the same call.
        move_frames(peer_, [this](const CanardCANFrame& f) { can_node::on_frame(f, now_); });
        move_frames(can_node::instance(), [this](const CanardCANFrame& f) { canardHandleRxFrame(&peer_, &f, now_); });
    }
    template <class Sink>
    static void move_frames(CanardInstance& from, Sink sink) {
        for (const CanardCANFrame* f = canardPeekTxQueue(&from); f; f = canardPeekTxQueue(&from)) {
            // The frame is copied and popped before the sink runs, because its queue entry is gone
            // after the pop and the sink may cause new frames to be queued. The loop also picks up
            // frames added to this queue meanwhile.
            const CanardCANFrame copy = *f;
            canardPopTxQueue(&from);
            sink(copy);
        }
    }
    void request(uint8_t service, uint64_t signature, const uint8_t* payload, uint16_t len) {
        // A positive result is the number of frames queued. The call also advances transfer_id_,
        // so a second request is not taken for a repeat of the first. A failed assertion leaves
        // only this helper, not the test that called it.
        ASSERT_GT(canardRequestOrRespond(&peer_, kNodeId, signature, service, &transfer_id_, kPriority, CanardRequest,
                                         payload, len),
                  0);
    }
    void restart_request(uint64_t magic) {
        uint8_t payload[5] = {};
        // The magic takes 40 bits, exactly the 5 payload bytes, lowest byte first.
        canardEncodeScalar(payload, 0, 40, &magic);
        request(kRestartNode, kRestartSignature, payload, sizeof payload);
    }
    void update_request(uint8_t source, const std::string& path) {
        uavcan_protocol_file_BeginFirmwareUpdateRequest msg{};
        msg.source_node_id = source;
        msg.image_file_remote_path.path.len = uint8_t(path.size());
        // The length is not checked here, so a path must fit both the message's array and an 8-bit
        // count; the longest used is 200 characters.
        std::memcpy(msg.image_file_remote_path.path.data, path.data(), path.size());
        uint8_t buffer[256];
        const uint32_t len = uavcan_protocol_file_BeginFirmwareUpdateRequest_encode(&msg, buffer, true);
        request(UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_ID, UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_SIGNATURE, buffer,
                uint16_t(len));
    }
    // Passes of the application's loop for `us`, 1 ms apart.
    void run_for(uint64_t us) {
        // The end is fixed once and time moves before each tick, so run_for(3000) ticks at 1, 2
        // and 3 ms after the start.
        for (const uint64_t end = now_ + us; now_ < end;) {
            now_ += 1000;
            can_node::tick(now_);
            deliver();
        }
    }

    CanardInstance peer_{};
    alignas(8) uint8_t peer_pool_[4096];
    uint8_t transfer_id_ = 0;
    uint64_t now_ = kStart;
    std::vector<Received> received_;
    Calls calls_;
};

TEST_F(CanNodeApp, AnswersGetNodeInfoWithItsNameVersionAndIdentity) {
    request(UAVCAN_PROTOCOL_GETNODEINFO_ID, UAVCAN_PROTOCOL_GETNODEINFO_SIGNATURE, nullptr, 0);
    // One delivery is enough: the node answers while it handles the request, without waiting for a
    // tick.
    deliver();
    ASSERT_EQ(received_.size(), 1u);
    const Received& r = received_[0];
    ASSERT_FALSE(r.decode_error);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.info.name.data), r.info.name.len), "org.orvel.can_node");
    EXPECT_EQ(r.info.software_version.major, 1);
    EXPECT_EQ(r.info.software_version.minor, 2);
    EXPECT_EQ(r.info.hardware_version.major, 0x01);
    EXPECT_EQ(r.info.hardware_version.minor, 0x31);
    for (uint8_t i = 0; i < can_node::kUniqueIdSize; ++i) EXPECT_EQ(r.info.hardware_version.unique_id[i], 0xA0 + i);
    EXPECT_EQ(r.info.status.mode, 0) << "operational";
    EXPECT_EQ(r.info.status.health, 0);
    EXPECT_EQ(r.info.status.uptime_sec, kStart / 1000000);
}

TEST_F(CanNodeApp, BroadcastsNodeStatusOperationalOnceASecond) {
    run_for(2999000);  // up to 7.999 s: statuses at 6 s and 7 s
    ASSERT_EQ(received_.size(), 2u);
    for (size_t i = 0; i < received_.size(); ++i) {
        EXPECT_EQ(received_[i].data_type_id, kNodeStatus);
        ASSERT_FALSE(received_[i].decode_error);
        EXPECT_EQ(received_[i].status.mode, 0) << "operational";
        EXPECT_EQ(received_[i].status.health, 0);
        // The status of 5 s was used up in SetUp, so the first one here reports 6. The run stops
        // one pass short of the status due at 8 s.
        EXPECT_EQ(received_[i].status.uptime_sec, 6 + i);
    }
}

TEST_F(CanNodeApp, RestartNodeRestartsOnlyForTheMagicAndAfterItsAnswer) {
    struct Row {
        uint64_t magic;
        bool ok;
    };
    // A magic that is off by one must still be answered, with ok false, and must not restart the
    // node.
    for (const Row& row : {Row{can_node::kRestartMagic, true}, Row{can_node::kRestartMagic + 1, false}}) {
        SCOPED_TRACE(row.ok);
        SetUp();
        restart_request(row.magic);
        deliver();
        // The answer has already been delivered, but no time has passed, so the node must still
        // hold back.
        can_node::tick(now_);
        EXPECT_EQ(calls_.restarts, 0) << "not while the answer may still be on its way";
        run_for(can_node::kSettleUs + 2000);
        std::vector<Received> answers;
        // Periodic statuses may arrive during the run, so only the RestartNode answers are
        // counted.
        for (const Received& r : received_) {
            if (r.data_type_id == kRestartNode) answers.push_back(r);
        }
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_FALSE(answers[0].decode_error);
        EXPECT_EQ(answers[0].restart_ok, row.ok);
        EXPECT_EQ(calls_.restarts, row.ok ? 1 : 0);
    }
}

TEST_F(CanNodeApp, BeginFirmwareUpdateAnswersThenHandsOverWithItsOwnNodeId) {
    struct Row {
        uint8_t source;
        std::string path;
        // A source of 0 stands for the requester, so the peer's ID 10 is expected; any other
        // source, such as 77, is passed on unchanged.
        uint8_t server;  // the file server the hand-off names
    };
    const Row rows[] = {
        {0, "fw/can_node.bin", kPeerId},  // 0: the requester serves the file
        {77, "fw/can_node.bin", 77},
        {0, std::string(200, 'p'), kPeerId},  // the longest path the loader takes
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.source));
        SetUp();
        update_request(row.source, row.path);
        deliver();
        run_for(can_node::kSettleUs + 2000);
        ASSERT_EQ(calls_.updates, 1);
        EXPECT_EQ(calls_.own, kNodeId);
        EXPECT_EQ(calls_.server, row.server);
        EXPECT_EQ(calls_.path, row.path);
        ASSERT_GE(calls_.responses_before, 1u) << "the answer leaves before the hand-off";
        // The answer is the first record because SetUp cleared the list and the delivery came
        // before any further tick.
        const Received& answer = received_[0];
        EXPECT_EQ(answer.data_type_id, UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_ID);
        EXPECT_FALSE(answer.decode_error);
        EXPECT_EQ(answer.update.error, 0) << "OK";
    }
}

// Nobody acknowledges: the answer never leaves the queue, and the node
// hands over all the same once the limit has passed.
TEST_F(CanNodeApp, HandsOverAfterTheLimitWhenTheAnswerCannotLeave) {
    update_request(0, "fw/can_node.bin");
    // Only the peer's frames are moved. The node's queue is never emptied, so its answer stays
    // there for the whole test.
    move_frames(peer_, [this](const CanardCANFrame& f) { can_node::on_frame(f, now_); });
    // Stops 1 ms before the limit, where nothing may have happened yet. The single pass after it
    // falls exactly on the limit and must trigger the hand-over.
    for (const uint64_t end = now_ + can_node::kActionLimitUs - 1000; now_ < end;) {
        now_ += 1000;
        can_node::tick(now_);
    }
    EXPECT_EQ(calls_.updates, 0);
    now_ += 1000;
    can_node::tick(now_);
    EXPECT_EQ(calls_.updates, 1);
}

TEST_F(CanNodeApp, IgnoresServicesItDoesNotServe) {
    constexpr uint8_t kUnserved = 2;
    constexpr uint64_t kSomeSignature = 0x1234567890ABCDEFull;
    // An empty request fits one frame, which carries no transfer CRC, so the signature can be
    // arbitrary.
    request(kUnserved, kSomeSignature, nullptr, 0);
    deliver();
    run_for(can_node::kSettleUs + 2000);
    // This also requires that no status falls within the run, so kSettleUs plus 2 ms must stay
    // below the second that separates two statuses.
    EXPECT_TRUE(received_.empty());
    EXPECT_EQ(calls_.updates + calls_.restarts, 0);
}

}  // namespace
