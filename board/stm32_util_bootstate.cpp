// The reset-persistent part of module stm32_util: backup registers, the
// boot magic and the hand-off record.
#include <cstring>

#include "arch.h"
#include "board/stm32_util.h"
#include "stm32g4.h"

using namespace stm32g4;

namespace {

constexpr uint32_t backup_register(uint8_t index) { return TAMP_BKP0R + 4u * index; }

// RCC_BDCR itself is in the backup domain, so DBP goes first: with DBP
// still clear the RTCEN write would be dropped. DBP stays set afterwards.
// RTCSEL is left alone: once chosen it is fixed until a backup-domain reset,
// and the loader never chooses one.
void open_backup_domain() {
    arch::reg_set(PWR_CR1, PWR_CR1_DBP);
    const uint32_t bdcr = arch::reg_read(RCC_BDCR);
    if (bdcr & RCC_BDCR_RTCEN) return;
    arch::reg_write(RCC_BDCR, bdcr);
    arch::reg_write(RCC_BDCR, bdcr | RCC_BDCR_RTCEN);
}

}  // namespace

void get_rtc_backup(uint8_t index, uint32_t* words, uint8_t count) {
    for (uint8_t k = 0; k < count; ++k) words[k] = arch::reg_read(backup_register(uint8_t(index + k)));
}

void set_rtc_backup(uint8_t index, const uint32_t* words, uint8_t count) {
    open_backup_domain();
    for (uint8_t k = 0; k < count; ++k) arch::reg_write(backup_register(uint8_t(index + k)), words[k]);
}

uint32_t check_fast_reboot() {
    uint32_t magic = 0;
    get_rtc_backup(kBootMagicRegister, &magic, 1);
    return magic;
}

void set_fast_reboot(uint32_t value) {
    // Called at every reset with 0: an unchanged register must not cost a
    // backup-domain write.
    if (check_fast_reboot() == value) return;
    set_rtc_backup(kBootMagicRegister, &value, 1);
}

bool handoff_record_read(HandoffRecord& out) {
    if (arch::mem_read32(kHandoffRecordAddress) != kHandoffMagic) return false;
    uint32_t words[kHandoffRecordSize / 4];
    for (uint32_t i = 0; i < kHandoffRecordSize / 4; ++i) words[i] = arch::mem_read32(kHandoffRecordAddress + 4 * i);
    memcpy(&out, words, sizeof out);
    return true;
}

void handoff_record_erase() {
    for (uint32_t a = 0; a < kHandoffRecordSize; a += 4) arch::mem_write32(kHandoffRecordAddress + a, 0);
}
