/*
 * Runs one firmware-update request at a time as a small state machine held in result_. A
 * successful call() moves it to Waiting and records the target, transfer ID and send time. From
 * there on_transfer() ends it with a matching answer or poll() ends it by time, both through
 * finish(). Without regular poll() calls an unanswered request stays Waiting and blocks further
 * calls.
 */
#include "begin_firmware_update_client.h"

#include <cstring>

#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdate.h"
#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdateRequest_encode.h"
#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdateResponse_decode.h"

namespace uavcan_peers {

bool BeginFirmwareUpdateClient::call(PeerNode& node, uint8_t target, uint8_t file_server_node_id,
                                     const std::string& path, uint8_t priority) {
    // The length check must come first: it bounds the memcpy into the request's fixed path array
    // below.
    if (result_.state == State::Waiting || path.size() > UAVCAN_PROTOCOL_FILE_PATH_MAX) return false;
    uavcan_protocol_file_BeginFirmwareUpdateRequest request{};
    request.source_node_id = file_server_node_id;
    request.image_file_remote_path.path.len = uint8_t(path.size());
    memcpy(request.image_file_remote_path.path.data, path.data(), path.size());
    uint8_t buffer[UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_REQUEST_MAX_SIZE];
    const uint32_t n = uavcan_protocol_file_BeginFirmwareUpdateRequest_encode(&request, buffer, true);
    uint8_t& tid = next_tid_[target];
    // Copied before sending, because request() gets a pointer to the counter and may advance it. A
    // target's first call starts at 0, the value the map creates.
    const uint8_t sent_tid = tid & CANARD_TRANSFER_ID_MASK;
    if (node.request(target, UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_SIGNATURE,
                     UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_ID, &tid, priority, buffer, uint16_t(n)) < 0) {
        return false;
    }
    // Reached only once the request is accepted, so a failed call() leaves the previous result
    // readable.
    result_ = Result{};
    result_.state = State::Waiting;
    result_.target_node_id = target;
    transfer_id_ = sent_tid;
    sent_us_ = node.now_us();
    return true;
}

bool BeginFirmwareUpdateClient::accepts(uint16_t data_type_id, CanardTransferType type, uint8_t source_node_id,
                                        uint64_t* signature) const {
    if (type != CanardTransferTypeResponse || data_type_id != UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_ID) {
        return false;
    }
    (void)source_node_id;
    *signature = UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_SIGNATURE;
    return true;
}

void BeginFirmwareUpdateClient::on_transfer(PeerNode& node, const CanardRxTransfer& transfer) {
    (void)node;
    if (result_.state != State::Waiting || transfer.source_node_id != result_.target_node_id ||
        transfer.transfer_id != transfer_id_) {
        return;
    }
    uavcan_protocol_file_BeginFirmwareUpdateResponse response{};
    // A true return means decoding failed; the call stays Waiting and can still time out.
    if (uavcan_protocol_file_BeginFirmwareUpdateResponse_decode(&transfer, &response)) return;
    result_.error = response.error;
    result_.message.assign(reinterpret_cast<const char*>(response.optional_error_message.data),
                           response.optional_error_message.len);
    finish(State::Answered);
}

void BeginFirmwareUpdateClient::poll(PeerNode& node, uint64_t now_us) {
    (void)node;
    // A request sent at 5000000 us times out from 6000000 us on, the limit itself included.
    if (result_.state == State::Waiting && now_us - sent_us_ >= kResponseTimeoutUs) finish(State::TimedOut);
}

void BeginFirmwareUpdateClient::finish(State state) {
    // The state changes before the callback runs, so the callback may start the next call(). Doing
    // so overwrites the Result it was handed by reference.
    result_.state = state;
    if (on_result_) on_result_(result_);
}

}  // namespace uavcan_peers
