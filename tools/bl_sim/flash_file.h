// The board's whole flash kept in a file between runs of bl_sim, and kept
// up to date while it runs: every erased or programmed range is written
// back within one pacing slice, so a bl_sim killed outright (kill -9)
// leaves the flash as the board last had it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace blsim {

class FlashFile {
public:
    // Opens `path` (creating it erased, 0xFF, when missing), takes an
    // exclusive lock on it, and fills `flash` (flash_size bytes) from it.
    // nullptr with `error` when the file has another size, is a directory,
    // cannot be read or created, or another bl_sim holds it.
    static std::unique_ptr<FlashFile> open(const std::string& path, uint8_t* flash, size_t flash_size,
                                           std::string& error);
    ~FlashFile();
    FlashFile(const FlashFile&) = delete;
    FlashFile& operator=(const FlashFile&) = delete;

    // Notes that flash bytes [offset, offset + len) changed (or are about
    // to: the model reports an erase or a program before it applies it).
    void mark(size_t offset, size_t len);
    // Writes the marked bytes to the file. False with `error` when the
    // write fails; the marks then stay for the next try.
    bool flush(std::string& error);
    // Marks and writes the whole flash.
    bool save_all(std::string& error);

private:
    FlashFile(int fd, const uint8_t* flash, size_t size) : fd_(fd), flash_(flash), size_(size) {}
    int fd_;
    const uint8_t* flash_;
    size_t size_;
    size_t dirty_from_ = SIZE_MAX, dirty_to_ = 0;
};

// Reads the chip image of the loader (its .bin) for the loader area.
// False with `error` when unreadable, a directory, empty or larger than
// area_size.
bool read_loader(const std::string& path, size_t area_size, std::vector<uint8_t>& out, std::string& error);

}  // namespace blsim
