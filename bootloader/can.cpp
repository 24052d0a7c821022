// The entry points of the CAN node. The node itself (interface, transport,
// allocation, download) is built on these: what exists so far is the state
// the boot decision hands over and the pacing of the service pass.
#include "bootloader/can.h"

#include <cstring>

#include "board/stm32_util.h"
#include "os/ch.h"

namespace {

// The serial loop's idle rhythm: one pass, then give the core to idle.
constexpr sysinterval_t kServicePassSleep = 200;

uint8_t initial_node_id = 0;
bool started = false;

// The download the hand-off record asked for; active while the server's
// node ID is non-zero.
struct PendingDownload {
    uint8_t server_node_id;
    char remote_path[kHandoffPathSize];
};
PendingDownload pending = {};

}  // namespace

void can_set_node_id(uint8_t node_id) { initial_node_id = node_id; }

bool can_check_update() {
    HandoffRecord record;
    if (!handoff_record_read(record)) return false;
    initial_node_id = record.own_node_id;
    pending.server_node_id = record.file_server_node_id;
    memcpy(pending.remote_path, record.file_path, sizeof pending.remote_path);
    handoff_record_erase();
    return true;
}

void can_start() { started = true; }

void can_update() {
    chThdSleep(kServicePassSleep);
}
