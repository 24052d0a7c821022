// The loader's checksum, computed on the host to verify an upload.
#pragma once

#include <cstddef>
#include <cstdint>

namespace uploader {

// Reflected CRC-32, polynomial 0xEDB88320, no inversion at start or end,
// continued from `state`. From state 0, "abc" gives 0xca6598d0.
uint32_t crc32_noinv(uint32_t state, const uint8_t* data, size_t len);

// The CRC the loader reports for its whole application area after an
// upload of `image`: the image followed by erased bytes (0xFF) up to
// area_size. An image longer than the area is cut at area_size.
uint32_t area_crc(const uint8_t* image, size_t len, uint32_t area_size);

}  // namespace uploader
