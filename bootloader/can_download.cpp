// The firmware download of the CAN node: a file server's image read 256
// bytes at a time with four file.Read requests in flight, written to the
// application area strictly in file order, sectors erased just ahead of the
// write position, and at the end of the file checked and started.
//
// A download starts from a BeginFirmwareUpdate request or from the
// application's hand-off record. Its request step runs in every service
// pass; responses are handled inside the reception callback, which is also
// where the flash is erased and programmed.
#include <cmath>
#include <cstring>

#include "board/stm32_util.h"
#include "bootloader/CheckFirmware.h"
#include "bootloader/bl_protocol.h"
#include "bootloader/can.h"
#include "bootloader/can_internal.h"
#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdateRequest.h"
#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdate.h"
#include "bootloader/dsdl/uavcan_protocol_file_ReadRequest.h"
#include "bootloader/dsdl/uavcan_protocol_file_ReadResponse.h"
#include "bootloader/support.h"
#include "hal_chibios/system.h"

namespace {

constexpr uint8_t kReadSlots = 4;
constexpr uint32_t kBlockSize = UAVCAN_PROTOCOL_FILE_READ_DATA_MAX;
constexpr uint32_t kSlotStride = kBlockSize * kReadSlots;  // a slot's next block after its write
constexpr uint32_t kPathMax = UAVCAN_PROTOCOL_FILE_PATH_MAX;
constexpr uint8_t kReadPriority = 8;

// Read time-out: 2 x (max(estimate, floor) + margin), so never under 510 ms.
constexpr uint32_t kRttFloorMs = 250;
constexpr uint32_t kRttMarginMs = 5;
constexpr uint32_t kTimeoutFactor = 2;
constexpr uint32_t kRttSampleMinMs = 25;
constexpr uint32_t kRttSampleMaxMs = 3000;
constexpr float kRttKeep = 0.9f;
constexpr float kRttTake = 0.1f;
// How long an answer to a read is awaited. A transfer ID whose read is
// unanswered goes to no other read before then, so an answer within it is
// never taken for another block. The fastest re-asking (every read each
// shortest time-out) goes round the 32 IDs in just this time: waiting for
// an answer never slows the re-asks down; only reads piling up could.
constexpr uint32_t kTransferIdCount = CANARD_TRANSFER_ID_MASK + 1;
constexpr uint32_t kAnswerAwaitedMs = kTransferIdCount * kTimeoutFactor * (kRttFloorMs + kRttMarginMs) / kReadSlots;

// A block whose flash write fails is written again at once, this many times
// in all; a flash that keeps refusing ends the download.
constexpr uint8_t kWriteAttempts = 3;

// Status codes of a download that ended before its image could be checked.
// They lie above every image check result and the watchdog code (15).
constexpr uint16_t kStatusFlashWriteFailed = 17;
constexpr uint16_t kStatusFileReadError = 18;

constexpr uint32_t kBytesPerKiB = 1024;
constexpr uint32_t kBytesPerWord = 4;

// A slot's block may be asked several times before an answer arrives (a
// server slower than the time-out); the answer to any of those requests is
// the block. Bit t of request_transfer_ids: a request for the slot's
// current block went with transfer ID t, and no later request of any slot
// reused it.
struct FwReadSlot {
    uint32_t request_transfer_ids;
    uint32_t sent_at_ms;  // the latest request left (or was queued); 0: due at once
    uint32_t file_offset;
    bool reply_ready;
    uint8_t request_transfer_id;  // of the latest request
    uavcan_protocol_file_ReadResponse reply;
};

struct FwUpdateState {
    uint32_t rtt_estimate_ms;
    uint32_t committed_bytes;  // also the file offset and area offset of the next block
    uint8_t server_node_id;    // non-zero exactly while a download is active
    char remote_path[kHandoffPathSize];
    uint8_t write_sector;
    uint32_t write_sector_offset;
    uint8_t read_transfer_id;
    // Bit t: the latest read with transfer ID t has had no answer yet.
    uint32_t unanswered_ids;
    // When the request with each transfer ID left (low 16 bits of millis):
    // a round trip is counted from the request the answer carries the ID
    // of, so that answers lost before it add nothing to it.
    uint16_t read_sent_at_ms[kTransferIdCount];
    uint8_t commit_slot;  // the slot that holds, or will hold, the next block
    FwReadSlot read_slots[kReadSlots];
    uint16_t first_unerased_sector;
};
FwUpdateState fw_update = {};

// Reads to a node ID outside 1..127 never leave, and reads to our own are
// never answered: a download from such a server would hold the node in
// mode 3 for good, with the serial path and the installed image shut out.
bool is_possible_server(uint8_t server, uint8_t own_node_id) {
    return server != CANARD_BROADCAST_NODE_ID && server <= CANARD_MAX_NODE_ID && server != own_node_id;
}

// The slot reads the next block that is its turn: no request for it yet.
void rearm_slot(FwReadSlot& slot, uint32_t file_offset) {
    slot.file_offset = file_offset;
    slot.request_transfer_ids = 0;
    slot.sent_at_ms = 0;
    slot.reply_ready = false;
}

void arm_slots_from_start() {
    for (uint8_t i = 0; i < kReadSlots; ++i) rearm_slot(fw_update.read_slots[i], kBlockSize * i);
}

// What one mistaken path must not do is make the requests run past the
// path buffer: the last byte is always a NUL.
void terminate_path() { fw_update.remote_path[kPathMax] = '\0'; }

// Ends the download without an image check; the status code says why
// (progress, or one of the codes above).
void end_download() {
    fw_update.server_node_id = 0;
    flash_write_flush();
    flash_set_keep_unlocked(false);
}

void end_download_because(uint16_t status_code) {
    end_download();
    can_set_status_code(status_code);
}

void erase_to(uint16_t sector) {
    flash_func_erase_sector(sector, false);
    fw_update.first_unerased_sector = uint16_t(sector + 1);
    while (flash_func_sector_size(fw_update.first_unerased_sector) != 0 &&
           !flash_func_is_erased(fw_update.first_unerased_sector)) {
        flash_func_erase_sector(fw_update.first_unerased_sector, false);
        ++fw_update.first_unerased_sector;
    }
}

void erase_ahead(uint32_t len, uint32_t sector_size) {
    if (fw_update.write_sector_offset == 0 && fw_update.first_unerased_sector <= fw_update.write_sector) {
        erase_to(fw_update.write_sector);
    }
    if (fw_update.write_sector_offset + len > sector_size &&
        fw_update.first_unerased_sector <= fw_update.write_sector + 1) {
        erase_to(uint16_t(fw_update.write_sector + 1));
    }
}

// The transfer ID may go with a new read: its last read was answered, or
// the answer is no longer awaited. (Not even the same block may have it
// again while it is awaited: the first of two answers would free the ID
// while the second is still to come.)
bool transfer_id_free(uint8_t id, uint16_t now_ms) {
    return (fw_update.unanswered_ids & (1u << id)) == 0 ||
           uint16_t(now_ms - fw_update.read_sent_at_ms[id]) >= kAnswerAwaitedMs;
}

// Moves the read transfer ID counter to the next ID that may be taken;
// false when every one is still awaiting its answer.
bool skip_to_free_transfer_id() {
    const uint16_t now_ms = uint16_t(Orvel_HAL::millis());
    for (uint8_t tries = 0; tries <= CANARD_TRANSFER_ID_MASK; ++tries) {
        if (transfer_id_free(fw_update.read_transfer_id & CANARD_TRANSFER_ID_MASK, now_ms)) return true;
        ++fw_update.read_transfer_id;
    }
    return false;
}

void mark_sent_now(FwReadSlot& slot) {
    slot.sent_at_ms = Orvel_HAL::millis();
    fw_update.read_sent_at_ms[slot.request_transfer_id] = uint16_t(slot.sent_at_ms);
}

// A read that has not left yet (the bus busy with frames that win
// arbitration) is not lost: asking again would only queue more reads behind
// it, each with a new transfer ID, and their answers would come in a burst.
// Its time-out and round trip count from when it leaves.
bool still_queued(FwReadSlot& slot) {
    if (slot.sent_at_ms == 0 || !canardTxQueueHoldsRequest(&can_canard(), UAVCAN_PROTOCOL_FILE_READ_ID,
                                                           fw_update.server_node_id, slot.request_transfer_id)) {
        return false;
    }
    mark_sent_now(slot);
    return true;
}

bool send_fw_read(uint8_t k) {
    FwReadSlot& slot = fw_update.read_slots[k];
    if (!skip_to_free_transfer_id()) return false;
    const uint8_t id = fw_update.read_transfer_id & CANARD_TRANSFER_ID_MASK;
    const uint32_t id_bit = 1u << id;

    uavcan_protocol_file_ReadRequest request;
    request.offset = slot.file_offset;
    // Counted here rather than with strlen: the library's word-wise version
    // costs more flash than this whole loop. The last byte is always a NUL.
    uint8_t path_len = 0;
    while (fw_update.remote_path[path_len] != '\0') ++path_len;
    request.path.path.len = path_len;
    memcpy(request.path.path.data, fw_update.remote_path, path_len);
    uint8_t buffer[UAVCAN_PROTOCOL_FILE_READ_REQUEST_MAX_SIZE];
    const uint32_t length = uavcan_protocol_file_ReadRequest_encode(&request, buffer, true);
    if (canardRequestOrRespond(&can_canard(), fw_update.server_node_id, UAVCAN_PROTOCOL_FILE_READ_SIGNATURE,
                               UAVCAN_PROTOCOL_FILE_READ_ID, &fw_update.read_transfer_id, kReadPriority, CanardRequest,
                               buffer, uint16_t(length)) < 1) {
        return false;
    }
    // The ID now names this request: an answer to an older one that went
    // with it can no longer be told apart, and goes to this one.
    for (FwReadSlot& other : fw_update.read_slots) other.request_transfer_ids &= ~id_bit;
    slot.request_transfer_ids |= id_bit;
    slot.request_transfer_id = id;
    fw_update.unanswered_ids |= id_bit;
    mark_sent_now(slot);
    return true;
}

// Writes the stored block of the commit slot; false when the flash kept
// refusing it.
bool write_block(const FwReadSlot& slot, uint32_t sector_size) {
    const uint32_t len = slot.reply.data.len;
    uint32_t words[kBlockSize / kBytesPerWord] = {};
    memcpy(words, slot.reply.data.data, len);
    const uint8_t word_count = uint8_t((len + kBytesPerWord - 1) / kBytesPerWord);
    for (uint8_t attempt = 0; attempt < kWriteAttempts; ++attempt) {
        erase_ahead(len, sector_size);
        if (flash_write_buffer(fw_update.committed_bytes, words, word_count)) return true;
    }
    return false;
}

void advance_write_position(uint32_t len, uint32_t sector_size) {
    fw_update.committed_bytes += len;
    fw_update.write_sector_offset += len;
    if (fw_update.write_sector_offset >= sector_size) {
        ++fw_update.write_sector;
        fw_update.write_sector_offset -= sector_size;
    }
}

// The file has ended: a short block, an empty answer, or an error answer.
// A file that gave no data leaves the flash as it was, nothing erased; so
// does a server that cannot read the file at all, which says so in every
// answer. Otherwise the image is checked and started if valid: a whole
// image whose read past its end drew an error is still whole.
void finish_file(bool read_failed) {
    if (fw_update.committed_bytes == 0) {
        end_download_because(kStatusFileReadError);
        return;
    }
    end_download();
    const FirmwareCheckResult result = check_good_firmware();
    can_set_status_code(read_failed && result != ImageValid ? kStatusFileReadError : uint16_t(result));
    if (result == ImageValid) jump_to_checked_app();
}

enum class WriteLoop : uint8_t { Waiting, Ended };

// Writes every stored block that is next in file order.
WriteLoop write_in_order() {
    for (;;) {
        FwReadSlot& slot = fw_update.read_slots[fw_update.commit_slot];
        if (!slot.reply_ready) return WriteLoop::Waiting;
        if (slot.file_offset != fw_update.committed_bytes) {
            slot.reply_ready = false;
            slot.sent_at_ms = 0;
            return WriteLoop::Waiting;
        }
        // Before the size check: the empty answer past an image that fills
        // the whole area ends the file, it does not overflow the area.
        const uint32_t len = slot.reply.data.len;
        const bool read_failed = slot.reply.error.value != 0;
        if (read_failed || len == 0) {
            finish_file(read_failed);
            return WriteLoop::Ended;
        }
        if (fw_update.committed_bytes == 0) {
            // A new image begins: words a cut-off serial upload left staged
            // must not be written into the area erased for it.
            flash_write_discard();
            flash_set_keep_unlocked(true);
        }
        const uint32_t sector_size = flash_func_sector_size(fw_update.write_sector);
        if (sector_size == 0) {
            end_download();  // the image does not fit: progress stays shown
            return WriteLoop::Waiting;
        }
        if (!write_block(slot, sector_size)) {
            end_download_because(kStatusFlashWriteFailed);
            return WriteLoop::Ended;
        }
        advance_write_position(len, sector_size);
        if (len < kBlockSize) {
            finish_file(false);
            return WriteLoop::Ended;
        }
        rearm_slot(slot, slot.file_offset + kSlotStride);
        send_fw_read(fw_update.commit_slot);
        processTx();
        fw_update.commit_slot = uint8_t((fw_update.commit_slot + 1) % kReadSlots);
    }
}

}  // namespace

bool can_check_update() {
    HandoffRecord record;
    if (!handoff_record_read(record)) return false;
    handoff_record_erase();
    if (!is_possible_server(record.file_server_node_id, record.own_node_id)) return false;
    can_set_node_id(record.own_node_id);
    fw_update.server_node_id = record.file_server_node_id;
    arm_slots_from_start();
    memcpy(fw_update.remote_path, record.file_path, sizeof fw_update.remote_path);
    terminate_path();
    return true;
}

bool fw_update_active() { return fw_update.server_node_id != 0; }

uint32_t fw_read_timeout_ms(uint32_t rtt_estimate_ms) {
    const uint32_t rtt = rtt_estimate_ms > kRttFloorMs ? rtt_estimate_ms : kRttFloorMs;
    return kTimeoutFactor * (rtt + kRttMarginMs);
}

// The product is rounded on its own, then one fused multiply-add, then
// truncation: the chip's FPU and the host give the same figures this way.
uint32_t fw_rtt_estimate_after(uint32_t rtt_estimate_ms, uint32_t sample_ms) {
    if (sample_ms < kRttSampleMinMs) sample_ms = kRttSampleMinMs;
    if (sample_ms > kRttSampleMaxMs) sample_ms = kRttSampleMaxMs;
    const float taken = kRttTake * float(sample_ms);
    return uint32_t(std::fmaf(kRttKeep, float(rtt_estimate_ms), taken));
}

void fw_update_request_step() {
    const uint32_t now = Orvel_HAL::millis();
    const uint32_t timeout_ms = fw_read_timeout_ms(fw_update.rtt_estimate_ms);
    for (uint8_t i = 0; i < kReadSlots; ++i) {
        const uint8_t k = uint8_t((fw_update.commit_slot + i) % kReadSlots);
        FwReadSlot& slot = fw_update.read_slots[k];
        if (slot.reply_ready || still_queued(slot)) continue;
        if (slot.sent_at_ms != 0 && now - slot.sent_at_ms < timeout_ms) continue;
        if (!send_fw_read(k)) return;
    }
}

void handle_begin_firmware_update(CanardInstance* ins, CanardRxTransfer* transfer) {
    if (!fw_update_active()) {
        uavcan_protocol_file_BeginFirmwareUpdateRequest request;
        if (uavcan_protocol_file_BeginFirmwareUpdateRequest_decode(transfer, &request)) return;
        const uint8_t server = request.source_node_id != 0 ? request.source_node_id : transfer->source_node_id;
        if (!is_possible_server(server, canardGetLocalNodeID(ins))) return;
        memset(&fw_update, 0, sizeof fw_update);
        arm_slots_from_start();
        memcpy(fw_update.remote_path, request.image_file_remote_path.path.data,
               request.image_file_remote_path.path.len);
        fw_update.server_node_id = server;
    }
    // error 0 and an empty message: with tail-array optimisation the whole
    // encoding is the one error byte.
    const uint8_t response[] = {UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_ERROR_OK};
    uint8_t transfer_id = transfer->transfer_id;
    canardRequestOrRespond(ins, transfer->source_node_id, UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_SIGNATURE,
                           UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_ID, &transfer_id, transfer->priority,
                           CanardResponse, response, sizeof response);
    // Hand the answer to the interface now, before this pass queues the
    // first reads: those go at priority 8 and would keep an answer at the
    // requester's (usually lower) priority queued behind them until a short
    // download has already started the image, so the requester would never
    // hear it.
    processTx();
}

void handle_file_read_response(CanardInstance*, CanardRxTransfer* transfer) {
    // Service transfers never come from node 0, so this also turns every
    // response away while no download is active.
    if (transfer->source_node_id != fw_update.server_node_id) return;
    const uint8_t id = transfer->transfer_id & CANARD_TRANSFER_ID_MASK;
    const uint32_t id_bit = 1u << id;
    fw_update.unanswered_ids &= ~id_bit;
    uint8_t k = 0;
    while (k < kReadSlots && (fw_update.read_slots[k].request_transfer_ids & id_bit) == 0) ++k;
    if (k == kReadSlots) return;
    FwReadSlot& slot = fw_update.read_slots[k];
    // A block asked twice is answered twice; the first answer is the block
    // (and a stored block is never spoilt by a malformed one).
    if (slot.reply_ready) return;
    if (uavcan_protocol_file_ReadResponse_decode(transfer, &slot.reply)) return;
    slot.reply_ready = true;
    const uint16_t round_trip_ms = uint16_t(Orvel_HAL::millis() - fw_update.read_sent_at_ms[id]);
    fw_update.rtt_estimate_ms = fw_rtt_estimate_after(fw_update.rtt_estimate_ms, round_trip_ms);
    if (write_in_order() == WriteLoop::Ended) return;
    can_set_status_code(uint16_t(fw_update.committed_bytes / kBytesPerKiB + 1));
}
