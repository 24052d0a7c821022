#include "board/flash.h"

#include <cstdint>

#include "arch.h"
#include "board/stm32_util.h"
#include "memory_map.h"
#include "stm32g4.h"

using namespace stm32g4;

extern "C" {
uint32_t _flash_fail_line = 0;
uint32_t _flash_fail_addr = 0;
const void* _flash_fail_buf = nullptr;
uint32_t _flash_fail_count = 0;
}

namespace {

constexpr uint32_t kNumPages = memory_map::kFlashPageCount;
constexpr uint32_t kPageSize = memory_map::kFlashPageSize;
constexpr uint32_t kPageWords = kPageSize / 4;
constexpr uint32_t kDoubleWord = 8;
constexpr uint32_t kErased = 0xFFFFFFFF;

// PROGERR, MISERR and FASTERR are left alone before an erase.
constexpr uint32_t kSrClearBeforeErase =
    FLASH_SR_EOP | FLASH_SR_OPERR | FLASH_SR_WRPERR | FLASH_SR_PGAERR | FLASH_SR_SIZERR | FLASH_SR_PGSERR;

static_assert(kSrClearBeforeErase == 0xF3, "EOP, OPERR, WRPERR, PGAERR, SIZERR and PGSERR: bits 0, 1 and 4 to 7");

bool flash_keep_unlocked = false;

// The wait on BSY, and each sequence that starts an operation together with
// its wait, run from SRAM: while the flash works, a fetch from it would stall
// the CPU and with it every interrupt, so the receive interrupts keep running
// only while the CPU stays out of flash until BSY clears.
ARCH_RAMFUNC void stm32_flash_wait_idle() {
    arch::dsb();
    while (arch::reg_read(FLASH_SR) & FLASH_SR_BSY) {
    }
}

// The system timer's handler runs from flash: taken during an operation it
// would stall the CPU, and with it the receive interrupts of lower priority,
// until the operation ends. Its line is held off meanwhile (an expiry stays
// pending and is taken right after) when it was enabled.
constexpr uint32_t kTim2Bit = 1u << (TIM2_IRQn % 32);
constexpr uint32_t kTim2Iser = NVIC_ISER0 + 4 * (TIM2_IRQn / 32);
constexpr uint32_t kTim2Icer = NVIC_ICER0 + 4 * (TIM2_IRQn / 32);

ARCH_INLINE bool hold_system_timer() {
    const bool enabled = (arch::reg_read(kTim2Iser) & kTim2Bit) != 0;
    if (enabled) arch::reg_write(kTim2Icer, kTim2Bit);
    return enabled;
}

ARCH_INLINE void release_system_timer(bool enabled) {
    if (enabled) arch::reg_write(kTim2Iser, kTim2Bit);
}

// Sets STRT (PER and PNB already in CR) and waits for the erase to end.
ARCH_RAMFUNC void stm32_flash_start_erase() {
    const bool timer = hold_system_timer();
    arch::reg_set(FLASH_CR, FLASH_CR_STRT);
    stm32_flash_wait_idle();
    release_system_timer(timer);
}

// Programs one double word and waits for it: the second store starts it.
ARCH_RAMFUNC void stm32_flash_program_double_word(uint32_t addr, uint32_t w0, uint32_t w1) {
    const bool timer = hold_system_timer();
    arch::reg_write(FLASH_CR, FLASH_CR_PG);
    arch::mem_write32(addr, w0);
    arch::mem_write32(addr + 4, w1);
    stm32_flash_wait_idle();
    release_system_timer(timer);
}

void stm32_flash_unlock() {
    if (flash_keep_unlocked) return;
    stm32_flash_wait_idle();
    if (arch::reg_read(FLASH_CR) & FLASH_CR_LOCK) {
        arch::reg_write(FLASH_KEYR, FLASH_KEY1);
        arch::reg_write(FLASH_KEYR, FLASH_KEY2);
    }
    // Even when already unlocked: reads of a page being changed must not
    // come from stale cache lines.
    arch::reg_clear(FLASH_ACR, FLASH_ACR_DCEN);
}

void stm32_flash_lock() {
    if (flash_keep_unlocked) return;
    stm32_flash_wait_idle();
    arch::reg_set(FLASH_CR, FLASH_CR_LOCK);
    // The cache may hold lines of the old contents; DCRST works only while
    // DCEN is off, which unlock left it.
    arch::reg_set(FLASH_ACR, FLASH_ACR_DCRST);
    arch::reg_clear(FLASH_ACR, FLASH_ACR_DCRST);
    arch::reg_set(FLASH_ACR, FLASH_ACR_DCEN);
}

bool double_word_matches(uint32_t addr, const uint32_t* words) {
    return arch::mem_read32(addr) == words[0] && arch::mem_read32(addr + 4) == words[1];
}

}  // namespace

uint32_t stm32_flash_getnumpages() { return kNumPages; }

uint32_t stm32_flash_getpagesize(uint32_t) { return kPageSize; }

uint32_t stm32_flash_getpageaddr(uint32_t page) {
    if (page >= kNumPages) return 0;
    return memory_map::kFlashBase + page * kPageSize;
}

bool stm32_flash_ispageerased(uint32_t page) {
    if (page >= kNumPages) return false;
    const uint32_t base = stm32_flash_getpageaddr(page);
    for (uint32_t i = 0; i < kPageWords; ++i) {
        if (arch::mem_read32(base + i * 4) != kErased) return false;
    }
    return true;
}

bool stm32_flash_erasepage(uint32_t page) {
    if (page >= kNumPages) return false;
    stm32_flash_wait_idle();
    stm32_flash_unlock();
    arch::reg_write(FLASH_SR, kSrClearBeforeErase);
    arch::reg_write(FLASH_CR, FLASH_CR_PER);
    arch::reg_set(FLASH_CR, page << FLASH_CR_PNB_Pos);
    stm32_flash_start_erase();
    stm32_cacheBufferInvalidate(stm32_flash_getpageaddr(page), kPageSize);
    stm32_flash_lock();
    return stm32_flash_ispageerased(page);
}

bool stm32_flash_write(uint32_t addr, const void* buf, uint32_t count) {
    if (addr % kDoubleWord != 0 || count % kDoubleWord != 0) {
        _flash_fail_line = kFlashFailMisaligned;
        return false;
    }
    if (uint64_t(addr) + count > memory_map::kFlashEnd) {
        _flash_fail_line = kFlashFailPastEnd;
        return false;
    }
    const uint32_t* words = static_cast<const uint32_t*>(buf);
    while (count >= kDoubleWord && double_word_matches(addr, words)) {
        addr += kDoubleWord;
        words += 2;
        count -= kDoubleWord;
    }
    if (count == 0) return true;

    stm32_flash_unlock();
    stm32_flash_wait_idle();
    for (; count >= kDoubleWord; addr += kDoubleWord, words += 2, count -= kDoubleWord) {
        stm32_flash_program_double_word(addr, words[0], words[1]);
        arch::reg_write(FLASH_SR, arch::reg_read(FLASH_SR) | FLASH_SR_EOP);
        arch::reg_write(FLASH_CR, 0);
        if (!double_word_matches(addr, words)) {
            _flash_fail_line = kFlashFailReadBack;
            _flash_fail_addr = addr;
            _flash_fail_count = count;
            _flash_fail_buf = words;
            stm32_flash_lock();
            return false;
        }
    }
    stm32_flash_lock();
    return true;
}

void stm32_flash_keep_unlocked(bool set) {
    if (set == flash_keep_unlocked) return;
    if (set) {
        stm32_flash_unlock();
        flash_keep_unlocked = true;
        return;
    }
    flash_keep_unlocked = false;
    stm32_flash_lock();
}
