// The CAN node's core: the interface and transport instance, start-up, the
// service pass, the transmit pump, the acceptance rule and the dispatch of
// received transfers, node info, restart and the NodeStatus broadcast. The
// allocation client is in can_alloc.cpp, the download in can_download.cpp.
#include "bootloader/can.h"

#include <cstring>

#include "arch.h"
#include "board/board_config.h"
#include "board/watchdog.h"
#include "bootloader/CheckFirmware.h"
#include "bootloader/can_internal.h"
#include "bootloader/dsdl/uavcan_protocol_GetNodeInfoResponse.h"
#include "bootloader/dsdl/uavcan_protocol_NodeStatus.h"
#include "bootloader/dsdl/uavcan_protocol_RestartNode.h"
#include "bootloader/dsdl/uavcan_protocol_dynamic_node_id_Allocation.h"
#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdate.h"
#include "bootloader/dsdl/uavcan_protocol_file_Read.h"
#include "hal_chibios/CANFDIface.h"
#include "hal_chibios/system.h"
#include "os/ch.h"
#include "stm32g4.h"

using namespace stm32g4;

namespace {

constexpr uint32_t kBitrate = 1000000;
constexpr uint32_t kNoFdDataPhase = 0;
constexpr size_t kPoolSize = 4096;
// How the pool's 128 blocks are shared. Reception keeps 24 for itself: a
// whole file.Read response (10 blocks), a BeginFirmwareUpdate with the
// longest path (8) and the states of a few requesters; other nodes'
// unfinished transfers compete only for these. Transmission has the other
// 104, of which requests (the download's reads, 30 frames each with the
// longest path) leave 10 for a node-info answer (9) and NodeStatus (1).
constexpr uint16_t kRxPoolBlocks = 24;
constexpr uint16_t kRequestHeadroomBlocks = 28;
// The serial loop's idle rhythm: one pass, then give the core to idle.
constexpr sysinterval_t kServicePassSleep = 200;
constexpr uint32_t kStatusPeriodMs = 1000;
constexpr uint32_t kMsPerSecond = 1000;
// A frame not on the bus this long after it was handed over is discarded.
constexpr uint64_t kTxDeadlineUs = 1000000;
// Refusals in a row that only count; each one after them drops a frame.
constexpr uint8_t kCountedRefusals = 8;
constexpr uint8_t kNodeStatusPriority = 24;
constexpr uint16_t kStatusAfterWatchdog = 15;
constexpr uint8_t kSoftwareVersionMajor = 2;
constexpr uint8_t kSoftwareVersionMinor = 0;
constexpr uint32_t kUniqueIdWords = 3;

ChibiOS::CANIface can_iface;
CanardInstance canard;
alignas(8) uint8_t canard_memory_pool[kPoolSize];
uavcan_protocol_NodeStatus node_status;
uint8_t initial_node_id = 0;

uint32_t uptime_sec() { return Orvel_HAL::millis() / kMsPerSecond; }

void handle_get_node_info(CanardInstance* ins, CanardRxTransfer* transfer) {
    node_status.uptime_sec = uptime_sec();
    uavcan_protocol_GetNodeInfoResponse response;
    memset(&response, 0, sizeof response);
    response.status = node_status;
    response.software_version.major = kSoftwareVersionMajor;
    response.software_version.minor = kSoftwareVersionMinor;
    response.hardware_version.major = uint8_t(board_config::kBoardType >> 8);
    response.hardware_version.minor = uint8_t(board_config::kBoardType & 0xFF);
    readUniqueID(response.hardware_version.unique_id);
    response.name.len = uint8_t(board_config::kNodeNameLength);
    memcpy(response.name.data, board_config::kNodeName, board_config::kNodeNameLength);

    uint8_t buffer[UAVCAN_PROTOCOL_GETNODEINFO_RESPONSE_MAX_SIZE];
    const uint32_t length = uavcan_protocol_GetNodeInfoResponse_encode(&response, buffer, true);
    uint8_t transfer_id = transfer->transfer_id;
    canardRequestOrRespond(ins, transfer->source_node_id, UAVCAN_PROTOCOL_GETNODEINFO_SIGNATURE,
                           UAVCAN_PROTOCOL_GETNODEINFO_ID, &transfer_id, transfer->priority, CanardResponse, buffer,
                           uint16_t(length));
}

// A restart request is obeyed at once and never answered: whatever is still
// queued is lost with the reset.
[[noreturn]] void restart_node(CanardInstance*, CanardRxTransfer*) {
    arch::dsb();
    const uint32_t prigroup = arch::reg_read(SCB_AIRCR) & SCB_AIRCR_PRIGROUP_Msk;
    arch::reg_write(SCB_AIRCR, SCB_AIRCR_VECTKEY | prigroup | SCB_AIRCR_SYSRESETREQ);
    arch::dsb();
    for (;;) arch::wfi();
}

// Which transfers the node serves and who handles each: anonymous, only
// the allocator's messages; with a node ID, the requests of the services it
// serves and the responses of the file server. A transfer is judged by its
// kind as well as its data type ID (a GetNodeInfo request and an Allocation
// message share ID 1), both when its first frame arrives and when it is
// complete: the node may have adopted its ID in between.
struct ServedTransfer {
    bool with_node_id;
    CanardTransferType type;
    uint16_t data_type_id;
    uint64_t signature;
    void (*handle)(CanardInstance*, CanardRxTransfer*);
};
constexpr ServedTransfer kServed[] = {
    {false, CanardTransferTypeBroadcast, UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_ID,
     UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_SIGNATURE, handle_allocation_message},
    {true, CanardTransferTypeRequest, UAVCAN_PROTOCOL_GETNODEINFO_ID, UAVCAN_PROTOCOL_GETNODEINFO_SIGNATURE,
     handle_get_node_info},
    {true, CanardTransferTypeRequest, UAVCAN_PROTOCOL_RESTARTNODE_ID, UAVCAN_PROTOCOL_RESTARTNODE_SIGNATURE,
     restart_node},
    {true, CanardTransferTypeRequest, UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_ID,
     UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_SIGNATURE, handle_begin_firmware_update},
    {true, CanardTransferTypeResponse, UAVCAN_PROTOCOL_FILE_READ_ID, UAVCAN_PROTOCOL_FILE_READ_SIGNATURE,
     handle_file_read_response},
};

const ServedTransfer* served(const CanardInstance* ins, CanardTransferType type, uint16_t data_type_id) {
    const bool with_node_id = canardGetLocalNodeID(ins) != CANARD_BROADCAST_NODE_ID;
    for (const ServedTransfer& row : kServed) {
        if (row.with_node_id == with_node_id && row.type == type && row.data_type_id == data_type_id) return &row;
    }
    return nullptr;
}

bool shouldAcceptTransfer(const CanardInstance* ins, uint64_t* out_data_type_signature, uint16_t data_type_id,
                          CanardTransferType transfer_type, uint8_t /*source_node_id*/) {
    const ServedTransfer* row = served(ins, transfer_type, data_type_id);
    if (row == nullptr) return false;
    *out_data_type_signature = row->signature;
    return true;
}

void onTransferReceived(CanardInstance* ins, CanardRxTransfer* transfer) {
    const ServedTransfer* row = served(ins, CanardTransferType(transfer->transfer_type), transfer->data_type_id);
    if (row != nullptr) row->handle(ins, transfer);
}

void send_node_status() {
    static uint8_t transfer_id = 0;
    node_status.mode = fw_update_active() ? UAVCAN_PROTOCOL_NODESTATUS_MODE_SOFTWARE_UPDATE
                                          : UAVCAN_PROTOCOL_NODESTATUS_MODE_MAINTENANCE;
    node_status.uptime_sec = uptime_sec();
    uint8_t buffer[UAVCAN_PROTOCOL_NODESTATUS_MAX_SIZE];
    const uint32_t length = uavcan_protocol_NodeStatus_encode(&node_status, buffer, true);
    canardBroadcast(&canard, UAVCAN_PROTOCOL_NODESTATUS_SIGNATURE, UAVCAN_PROTOCOL_NODESTATUS_ID, &transfer_id,
                    kNodeStatusPriority, buffer, uint16_t(length));
}

void toggle_status_led() {
    const uint32_t odr = gpio_base(board_config::kStatusLedPortIndex) + GPIO_ODR;
    arch::reg_write(odr, arch::reg_read(odr) ^ board_config::kStatusLedPin);
}

// Hands every waiting received frame to the transport; each one blinks the
// status LED.
void receive_frames() {
    for (;;) {
        bool read = true, write = false;
        can_iface.select(read, write, nullptr, 0);
        if (!read) return;
        toggle_status_led();
        Orvel_HAL::CANFrame frame;
        uint64_t timestamp_us = 0;
        uint16_t flags = 0;
        can_iface.receive(frame, timestamp_us, flags);
        CanardCANFrame rx = {};
        rx.id = frame.id;
        memcpy(rx.data, frame.payload, sizeof rx.data);
        rx.data_len = frame.dlc;
        canardHandleRxFrame(&canard, &rx, timestamp_us);
    }
}

void service_pass() {
    static uint32_t last_1Hz_ms = 0;
    processTx();
    receive_frames();
    if (canardGetLocalNodeID(&canard) == CANARD_BROADCAST_NODE_ID) node_id_allocation_request_step();
    const uint32_t now = Orvel_HAL::millis();
    if (now - last_1Hz_ms >= kStatusPeriodMs) {
        last_1Hz_ms = now;
        canardCleanupStaleTransfers(&canard, Orvel_HAL::micros64());
        if (canardGetLocalNodeID(&canard) != CANARD_BROADCAST_NODE_ID) send_node_status();
    }
    if (fw_update_active()) fw_update_request_step();
    chThdSleep(kServicePassSleep);
}

// Frames the interface has moved either way (received into its queue,
// transmissions completed) since it started.
uint32_t frames_moved() {
    const ChibiOS::CanDriverStats& stats = can_iface.get_stats();
    return stats.rx_queued + stats.tx_completed;
}

// A frame the interface discarded at its deadline leaves the rest of its
// transfer useless: a continuation at the head of the queue goes too.
void drop_remainder_after_expiry() {
    static uint32_t expired_seen = 0;
    const uint32_t expired = can_iface.get_stats().tx_expired;
    if (expired == expired_seen) return;
    expired_seen = expired;
    const CanardCANFrame* head = canardPeekTxQueue(&canard);
    if (head != nullptr && (head->data[head->data_len - 1] & CANARD_TAIL_START_OF_TRANSFER) == 0) {
        canardPopTxTransfer(&canard);
    }
}

}  // namespace

CanardInstance& can_canard() { return canard; }

void readUniqueID(uint8_t out[kNodeUniqueIdSize]) {
    memset(out, 0, kNodeUniqueIdSize);
    for (uint32_t i = 0; i < kUniqueIdWords; ++i) {
        const uint32_t word = arch::mem_read32(UID_BASE + 4 * i);
        for (uint32_t b = 0; b < 4; ++b) out[4 * i + b] = uint8_t(word >> (8 * b));
    }
}

void processTx() {
    static uint8_t fail_count = 0;
    static uint32_t moved_at_refusal = 0;
    drop_remainder_after_expiry();
    for (const CanardCANFrame* head = canardPeekTxQueue(&canard); head != nullptr; head = canardPeekTxQueue(&canard)) {
        Orvel_HAL::CANFrame frame;
        frame.id = head->id | Orvel_HAL::CANFrame::IdFlagExtended;
        memcpy(frame.payload, head->data, sizeof frame.payload);
        frame.dlc = head->data_len;
        if (can_iface.send(frame, Orvel_HAL::micros64() + kTxDeadlineUs, 0) > 0) {
            canardPopTxQueue(&canard);
            fail_count = 0;
            continue;
        }
        // An interface that refuses for long (no other node acknowledges,
        // or it never opened) must not let the queue fill the pool. One
        // that moved frames since the last refusal works and only waits
        // for a busy bus (higher-priority frames of other nodes win
        // arbitration): its refusals start a new run.
        const uint32_t moved = frames_moved();
        if (moved != moved_at_refusal) {
            moved_at_refusal = moved;
            fail_count = 0;
        }
        if (fail_count >= kCountedRefusals) {
            canardPopTxTransfer(&canard);
        } else {
            ++fail_count;
        }
        return;
    }
}

void can_set_status_code(uint16_t code) { node_status.vendor_specific_status_code = code; }

void can_set_node_id(uint8_t node_id) { initial_node_id = node_id; }

void can_start() {
    node_status.vendor_specific_status_code = check_good_firmware();
    node_status.mode = UAVCAN_PROTOCOL_NODESTATUS_MODE_MAINTENANCE;
    can_iface.init(kBitrate, kNoFdDataPhase, Orvel_HAL::CANIface::ActiveMode);
    canardInit(&canard, canard_memory_pool, sizeof canard_memory_pool, onTransferReceived, shouldAcceptTransfer,
               nullptr);
    canardSetPoolShares(&canard, kRxPoolBlocks, kRequestHeadroomBlocks);
    if (initial_node_id != CANARD_BROADCAST_NODE_ID) canardSetLocalNodeID(&canard, initial_node_id);
    node_id_allocation_seed();
    node_id_allocation_arm();
    if (stm32_was_watchdog_reset()) node_status.vendor_specific_status_code = kStatusAfterWatchdog;
}

void can_update() {
    do {
        service_pass();
    } while (fw_update_active());
}
