// The loader's checksum over its whole application area, computed on the
// host to verify an upload. The CRC itself is the image library's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace uploader {

// The CRC the loader reports for its whole application area after an
// upload of `image`: the image followed by erased bytes (0xFF) up to
// area_size. An image longer than the area is cut at area_size.
uint32_t area_crc(const uint8_t* image, size_t len, uint32_t area_size);

}  // namespace uploader
