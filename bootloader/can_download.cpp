// The firmware download of the CAN node: its state, the hand-off record
// that can start one at reset, and the hooks the node core calls.
//
// STUB: the download engine itself (BeginFirmwareUpdate handling, the four
// file.Read slots, writing to flash and the final image check) is not built
// yet. What works: a hand-off record is taken, its node ID preset and its
// file server recorded, which makes the download active, so the node reports
// mode 3 and keeps passing; the hooks below do nothing.
#include <cstring>

#include "board/stm32_util.h"
#include "bootloader/can.h"
#include "bootloader/can_internal.h"

namespace {

struct FwUpdateState {
    uint8_t server_node_id;  // non-zero exactly while a download is active
    char remote_path[kHandoffPathSize];
};
FwUpdateState fw_update = {};

}  // namespace

bool can_check_update() {
    HandoffRecord record;
    if (!handoff_record_read(record)) return false;
    can_set_node_id(record.own_node_id);
    fw_update.server_node_id = record.file_server_node_id;
    memcpy(fw_update.remote_path, record.file_path, sizeof fw_update.remote_path);
    handoff_record_erase();
    return true;
}

bool fw_update_active() { return fw_update.server_node_id != 0; }

// STUB: will (re)send the file.Read requests whose slots are due.
void fw_update_request_step() {}

// STUB: will start a download unless one is active, and answer.
void handle_begin_firmware_update(CanardInstance*, CanardRxTransfer*) {}

// STUB: will store the block, write what is in order and re-request.
void handle_file_read_response(CanardInstance*, CanardRxTransfer*) {}
