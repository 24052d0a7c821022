// The kit's requests to the loader: boot magic, hand-off record, reset;
// and the watchdog reload.
#include <cstring>

#include "app/app.h"
#include "arch.h"
#include "board/stm32_util.h"
#include "stm32g4.h"

using namespace stm32g4;

namespace app {

namespace {

constexpr uint8_t kMaxNodeId = 127;
constexpr uint32_t kMaxPathLength = kHandoffPathSize - 1;

}  // namespace

Version version() { return {app_descriptor.version_major, app_descriptor.version_minor}; }

void watchdog_reload() { arch::reg_write(IWDG_KR, IWDG_KEY_RELOAD); }

void set_boot_magic(BootMagic magic) { set_boot_magic_word(uint32_t(magic)); }

// The loader stops every APB clock before it jumps here, PWR's and the RTC
// interface's among them: without them the backup domain ignores the write.
void set_boot_magic_word(uint32_t word) {
    arch::reg_set(RCC_APB1ENR1, RCC_APB1ENR1_PWREN | RCC_APB1ENR1_RTCAPBEN);
    (void)arch::reg_read(RCC_APB1ENR1);  // the clocks run two cycles after the enable
    set_rtc_backup(kBootMagicRegister, &word, 1);
}

void reset() {
    arch::dsb();
    const uint32_t prigroup = arch::reg_read(SCB_AIRCR) & SCB_AIRCR_PRIGROUP_Msk;
    arch::reg_write(SCB_AIRCR, SCB_AIRCR_VECTKEY | prigroup | SCB_AIRCR_SYSRESETREQ);
    arch::dsb();
    for (;;) arch::wfi();
}

void stay_resident_and_reset() {
    set_boot_magic(BootMagic::StayResident);
    reset();
}

bool write_handoff_record(uint8_t own_node_id, uint8_t file_server_node_id, const char* path) {
    if (own_node_id > kMaxNodeId || strlen(path) > kMaxPathLength) return false;
    // The loader ignores a record whose server no node can be.
    if (file_server_node_id == 0 || file_server_node_id > kMaxNodeId) return false;
    if (file_server_node_id == own_node_id) return false;
    HandoffRecord record;
    memset(&record, 0, sizeof record);
    record.magic = kHandoffMagic;
    record.file_server_node_id = file_server_node_id;
    record.own_node_id = own_node_id;
    strcpy(record.file_path, path);
    uint32_t words[kHandoffRecordSize / 4];
    memcpy(words, &record, sizeof words);
    // The magic word goes last: a reset in the middle leaves no record.
    for (uint32_t i = kHandoffRecordSize / 4; i-- > 0;) arch::mem_write32(kHandoffRecordAddress + 4 * i, words[i]);
    return true;
}

bool handoff_and_reset(uint8_t own_node_id, uint8_t file_server_node_id, const char* path) {
    if (!write_handoff_record(own_node_id, file_server_node_id, path)) return false;
    reset();
}

}  // namespace app
