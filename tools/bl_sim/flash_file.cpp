/*
 * Keeps the caller's flash array and a file of the same size in step. open() checks and locks the
 * file, then loads the array from it or starts both erased. After that mark() widens a single
 * dirty range, and flush() writes that range as the array holds it at that moment. The object
 * keeps only a pointer to the array, which must therefore outlive its use, and it holds the lock
 * through its open descriptor.
 */
#include "flash_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli.h"

namespace blsim {

namespace {

constexpr uint8_t kErased = 0xFF;
constexpr mode_t kFileMode = 0644;

std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_range(int fd, const uint8_t* data, size_t from, size_t to) {
    // pwrite may take fewer bytes than asked, so the rest is tried again from where it stopped.
    // Zero counts as failure, or the loop could spin forever.
    while (from < to) {
        const ssize_t n = ::pwrite(fd, data + from, to - from, off_t(from));
        if (n <= 0) return false;
        from += size_t(n);
    }
    return true;
}

}  // namespace

std::unique_ptr<FlashFile> FlashFile::open(const std::string& path, uint8_t* flash, size_t flash_size,
                                           std::string& error) {
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        error = path + " is a directory, not a flash file";
        return nullptr;
    }
    std::vector<uint8_t> bytes;
    if (exists && !cli::read_file(path, &bytes, &error)) return nullptr;
    if (exists && bytes.size() != flash_size) {
        error = path + " holds " + std::to_string(bytes.size()) + " bytes, not a whole flash of " +
                std::to_string(flash_size);
        return nullptr;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        error = sys_error("cannot open " + path);
        return nullptr;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? path + " is in use by another bl_sim" : sys_error("cannot lock " + path);
        ::close(fd);
        return nullptr;
    }
    // From here the object owns the descriptor, so a failed save_all() below closes it and drops
    // the lock through the destructor.
    std::unique_ptr<FlashFile> f(new FlashFile(fd, flash, flash_size));
    if (exists) {
        std::memcpy(flash, bytes.data(), flash_size);
        return f;
    }
    std::memset(flash, kErased, flash_size);
    if (!f->save_all(error)) return nullptr;
    return f;
}

FlashFile::~FlashFile() { ::close(fd_); }

void FlashFile::mark(size_t offset, size_t len) {
    if (offset >= size_) return;
    // Comparing with the room left avoids overflow in offset + len: with size 100, offset 90 and
    // len 20, 20 exceeds 10 and the end becomes 100.
    const size_t end = len > size_ - offset ? size_ : offset + len;
    // Marks merge into one span: 0 to 10 and 90 to 100 become 0 to 100, and the unchanged bytes
    // between are simply rewritten.
    if (offset < dirty_from_) dirty_from_ = offset;
    if (end > dirty_to_) dirty_to_ = end;
}

bool FlashFile::flush(std::string& error) {
    if (dirty_from_ >= dirty_to_) return true;
    if (!write_range(fd_, flash_, dirty_from_, dirty_to_)) {
        error = sys_error("cannot write the flash file");
        return false;
    }
    // An empty range has its start above its end, so the next mark() sets both bounds.
    dirty_from_ = SIZE_MAX;
    dirty_to_ = 0;
    return true;
}

bool FlashFile::save_all(std::string& error) {
    mark(0, size_);
    return flush(error);
}

bool read_loader(const std::string& path, size_t area_size, std::vector<uint8_t>& out, std::string& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = path + " is a directory, not the loader's chip image";
        return false;
    }
    if (!cli::read_file(path, &out, &error)) return false;
    if (out.empty()) {
        error = path + " is empty";
        return false;
    }
    // A smaller image is accepted and not padded; out.size() tells its real length.
    if (out.size() > area_size) {
        error = path + " holds " + std::to_string(out.size()) + " bytes, more than the loader area of " +
                std::to_string(area_size);
        return false;
    }
    return true;
}

}  // namespace blsim
