/*
 * Carries one CRC from the image on into 0xFF padding, fed in small pieces so no area-sized buffer
 * is needed.
 */
#include "area_crc.h"

#include "imagelib.h"

namespace uploader {

namespace {
constexpr uint8_t kErased = 0xFF;
constexpr size_t kPadChunk = 256;
}  // namespace

uint32_t area_crc(const uint8_t* image, size_t len, uint32_t area_size) {
    size_t used = len < area_size ? len : area_size;
    uint32_t crc = imagelib::crc32(0, image, used);
    uint8_t pad[kPadChunk];
    for (uint8_t& b : pad) b = kErased;
    size_t left = area_size - used;
    while (left > 0) {
        // 700 bytes of padding go as 256, 256 and 188.
        size_t chunk = left < sizeof pad ? left : sizeof pad;
        crc = imagelib::crc32(crc, pad, chunk);
        left -= chunk;
    }
    return crc;
}

}  // namespace uploader
