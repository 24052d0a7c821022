// The board's whole flash kept in a file between runs of bl_sim.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace blsim {

// Fills `flash` (flash_size bytes) from `path`. A missing file gives an
// erased flash (0xFF) and is created so. Returns false with `error` when
// the file exists with another size or cannot be read or created.
bool load_flash(const std::string& path, uint8_t* flash, size_t flash_size, std::string& error);

// Writes the flash to `path` through a temporary file and a rename, so an
// interrupted save never leaves half a flash behind.
bool save_flash(const std::string& path, const uint8_t* flash, size_t flash_size, std::string& error);

// Reads the chip image of the loader (its .bin) for the loader area.
// False with `error` when unreadable, empty or larger than area_size.
bool read_loader(const std::string& path, size_t area_size, std::vector<uint8_t>& out, std::string& error);

}  // namespace blsim
