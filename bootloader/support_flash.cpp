// The application-area view of flash, its 32-byte staging buffer, and the
// identity words the serial protocol reports.
#include <cstring>

#include "arch.h"
#include "board/flash.h"
#include "bootloader/support.h"
#include "memory_map.h"
#include "stm32g4.h"

using namespace stm32g4;

namespace {

// The loader keeps its reserved area in bytes; the page count that covers
// it follows from the driver's page sizes.
constexpr uint32_t kLoaderReservedBytes = memory_map::kLoaderSize;
constexpr uint32_t kAppAreaBytes = memory_map::kAppAreaSize;
constexpr uint32_t kSectorBytes = memory_map::kFlashPageSize;

constexpr uint32_t kUidBytes = 12;

constexpr uint8_t kChunkWords = 8;  // 32 bytes, four double words

uint32_t flash_base_page = 0;
uint16_t num_pages = 0;

struct StagingBuffer {
    uint32_t words[kChunkWords];
    uint32_t start_offset;
    uint8_t word_count;
};
StagingBuffer fbuf = {};

struct McuDescription {
    uint16_t device_id;
    const char* description;
};
// The reported text is a family name; no record matches a real DEV_ID, so
// a live part answers with the bare separator.
constexpr McuDescription mcu_descriptions[] = {
    {0x0000, "STM32G4??"},
};

uint32_t app_sector_count() {
    if (flash_base_page >= num_pages) return 0;
    return num_pages - flash_base_page;
}

const McuDescription* find_description(uint32_t device_id) {
    for (const McuDescription& d : mcu_descriptions) {
        if (d.device_id == device_id) return &d;
    }
    return nullptr;
}

}  // namespace

void flash_init() {
    num_pages = static_cast<uint16_t>(stm32_flash_getnumpages());
    uint32_t covered = 0;
    while (flash_base_page < num_pages) {
        covered += stm32_flash_getpagesize(flash_base_page);
        ++flash_base_page;
        if (covered >= kLoaderReservedBytes) break;
    }
}

void flash_set_keep_unlocked(bool keep) { stm32_flash_keep_unlocked(keep); }

uint32_t flash_func_read_word(uint32_t offset) { return arch::mem_read32(memory_map::kAppBase + offset); }

bool flash_func_write_words(uint32_t offset, const uint32_t* words, uint8_t count) {
    const uint32_t bytes = uint32_t{count} * 4;
    // An offset that wraps round 32 bits would land in the loader's pages.
    if (offset > kAppAreaBytes || bytes > kAppAreaBytes - offset) return false;
    return stm32_flash_write(memory_map::kAppBase + offset, words, bytes);
}

uint32_t flash_func_sector_size(uint32_t sector) { return sector < app_sector_count() ? kSectorBytes : 0; }

bool flash_func_is_erased(uint32_t sector) {
    if (sector >= app_sector_count()) return false;
    return stm32_flash_ispageerased(sector + flash_base_page);
}

bool flash_func_erase_sector(uint32_t sector, bool /*force*/) {
    if (sector >= app_sector_count()) return false;
    return stm32_flash_erasepage(sector + flash_base_page);
}

uint32_t flash_func_read_otp(uint32_t /*index*/) { return 0; }

uint32_t flash_func_read_sn(uint32_t offset) {
    if (offset % 4 != 0 || offset >= kUidBytes) return 0;
    return arch::mem_read32(UID_BASE + offset);
}

bool flash_write_flush() {
    if (fbuf.word_count == 0) return true;
    // Dropped before the write: a failed chunk must not be written again
    // on top of a retry at the same offset.
    fbuf.word_count = 0;
    return flash_func_write_words(fbuf.start_offset, fbuf.words, kChunkWords);
}

void flash_write_discard() { fbuf.word_count = 0; }

bool flash_write_buffer(uint32_t offset, const uint32_t* words, uint8_t count) {
    if (fbuf.word_count != 0 && offset != fbuf.start_offset + 4u * fbuf.word_count) {
        if (!flash_write_flush()) return false;
    }
    while (count > 0) {
        if (fbuf.word_count == 0) {
            fbuf.start_offset = offset;
            memset(fbuf.words, 0xFF, sizeof fbuf.words);
        }
        const uint8_t room = kChunkWords - fbuf.word_count;
        const uint8_t k = count < room ? count : room;
        memcpy(&fbuf.words[fbuf.word_count], words, k * sizeof(uint32_t));
        fbuf.word_count += k;
        offset += 4u * k;
        words += k;
        count -= k;
        if (fbuf.word_count == kChunkWords && !flash_write_flush()) return false;
    }
    return true;
}

uint32_t get_mcu_id() { return arch::reg_read(DBGMCU_IDCODE); }

uint32_t get_mcu_desc(uint32_t max, uint8_t* buf) {
    if (max == 0) return 0;
    const uint8_t* const end = buf + max - 1;
    uint8_t* out = buf;
    const McuDescription* d = find_description(get_mcu_id() & DBGMCU_IDCODE_DEV_ID_Msk);
    if (d != nullptr) {
        for (const char* c = d->description; out < end && *c != '\0'; ++c) *out++ = static_cast<uint8_t>(*c);
    }
    if (out >= end) return static_cast<uint32_t>(out - buf);
    *out++ = ',';
    return static_cast<uint32_t>(out - buf);
}
