// The boot decision: start the application at once, or stay resident and
// for how long, from the boot magic, the watchdog flag, a hand-off record
// and the state of the image.
#include "board/board_config.h"
#include "board/stm32_util.h"
#include "board/watchdog.h"
#include "bootloader/CheckFirmware.h"
#include "bootloader/bl_protocol.h"
#include "bootloader/can.h"
#include "bootloader/custom.h"
#include "bootloader/support.h"

namespace {

// 0 keeps the loader resident until a host boots it or a CAN download ends.
constexpr uint32_t kNoTimeout = 0;

struct Decision {
    uint32_t timeout_ms;
    bool start_at_once;
};

bool is_watchdog_row(uint32_t, bool watchdog) { return watchdog; }
bool is_stay_resident(uint32_t magic, bool) { return magic == uint32_t(BootMagic::StayResident); }
bool is_start_at_once(uint32_t magic, bool) { return magic == uint32_t(BootMagic::StartAtOnce); }
bool is_can_node(uint32_t magic, bool) { return (magic & kBootMagicCanNodeMask) == uint32_t(BootMagic::CanNodeBase); }
bool is_any(uint32_t, bool) { return true; }

struct FirstChoiceRow {
    bool (*matches)(uint32_t magic, bool watchdog);
    Decision decision;
    bool preset_node_id;  // the magic's low byte becomes the CAN node ID
};

// The first row that matches decides. A watchdog reset is judged before
// the magic is looked at; the magic may still let the image start below.
constexpr FirstChoiceRow kFirstChoice[] = {
    {is_watchdog_row, {kNoTimeout, true}, false},
    {is_stay_resident, {kNoTimeout, false}, false},
    {is_start_at_once, {kNoTimeout, true}, false},
    {is_can_node, {board_config::kStayResidentCanNodeMs, false}, true},
    {is_any, {board_config::kStayResidentMs, false}, false},
};

Decision first_choice(uint32_t magic, bool watchdog) {
    for (const FirstChoiceRow& row : kFirstChoice) {
        if (!row.matches(magic, watchdog)) continue;
        if (row.preset_node_id) can_set_node_id(uint8_t(magic & kBootMagicNodeIdMask));
        return row.decision;
    }
    return {kNoTimeout, false};
}

constexpr Decision kStayForHost = {kNoTimeout, false};

}  // namespace

int main() {
    custom_startup();
    const uint32_t magic = check_fast_reboot();
    const bool watchdog = stm32_was_watchdog_reset();
    Decision d = first_choice(magic, watchdog);

    // The record and the image are always looked at, whatever the row said,
    // so the LED and the CAN status show the image's state.
    if (can_check_update()) d = kStayForHost;
    const bool image_valid = check_good_firmware() == ImageValid;
    if (!image_valid) {
        led_set(led_state::blink_slow);
        d = kStayForHost;
    }
    // An application that did not ask to be restarted after a watchdog
    // reset is not trusted again until a host or a download replaces it.
    if (watchdog && magic != uint32_t(BootMagic::BootAfterWatchdog)) {
        stm32_watchdog_clear_reason();
        d = kStayForHost;
    }
    // A request of the application holds for exactly one reset.
    set_fast_reboot(0);

    // Only the backup registers and RCC_CSR changed since the check.
    if (d.start_at_once && image_valid) jump_to_checked_app();

    init_uarts();
    can_start();
    flash_init();
    for (;;) {
        bootloader(d.timeout_ms);
        jump_to_app();
    }
}
