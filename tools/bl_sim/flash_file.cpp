#include "flash_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace blsim {

namespace {
constexpr uint8_t kErased = 0xFF;
}

bool load_flash(const std::string& path, uint8_t* flash, size_t flash_size, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno != ENOENT) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        std::memset(flash, kErased, flash_size);
        return save_flash(path, flash, flash_size, error);
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != flash_size) {
        error = path + " holds " + std::to_string(bytes.size()) + " bytes, not a whole flash of " +
                std::to_string(flash_size);
        return false;
    }
    std::memcpy(flash, bytes.data(), flash_size);
    return true;
}

bool save_flash(const std::string& path, const uint8_t* flash, size_t flash_size, std::string& error) {
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) {
            error = "cannot write " + tmp + ": " + std::strerror(errno);
            return false;
        }
        out.write(reinterpret_cast<const char*>(flash), std::streamsize(flash_size));
        if (!out.flush()) {
            error = "cannot write " + tmp;
            return false;
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot replace " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool read_loader(const std::string& path, size_t area_size, std::vector<uint8_t>& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (out.empty()) {
        error = path + " is empty";
        return false;
    }
    if (out.size() > area_size) {
        error = path + " holds " + std::to_string(out.size()) + " bytes, more than the loader area of " +
                std::to_string(area_size);
        return false;
    }
    return true;
}

}  // namespace blsim
