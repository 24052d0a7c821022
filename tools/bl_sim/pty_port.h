// USART1's line on a pseudo-terminal: host programs open the slave (by the
// symlink given to bl_sim) as they would a USB serial adapter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace blsim {

class PtyPort {
public:
    // Opens a pty pair, sets the slave raw 8-N-1 at `baud`, and points the
    // symlink `link_path` at the slave. The path is claimed with a lock on
    // `link_path`.lock, so a second bl_sim on the same path is refused
    // ("in use") instead of taking the link over. A stale symlink there
    // (its bl_sim is gone) is replaced; any other file is an error.
    // nullptr with `error` on failure.
    static std::unique_ptr<PtyPort> open(const std::string& link_path, uint32_t baud, std::string& error);
    // Removes the symlink (only while it still points at this port) and
    // the lock file, and closes both ends.
    ~PtyPort();
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;

    const std::string& slave_name() const { return slave_name_; }
    int master_fd() const { return master_; }

    // Bytes the host program wrote, up to n; never blocks.
    size_t read_from_host(uint8_t* buf, size_t n);
    // Hands bytes to the host program. What the pty cannot take now (the
    // host program does not read) is kept, up to kMaxPending bytes, and
    // offered again by the next call; beyond that bytes are dropped and
    // counted.
    void write_to_host(const uint8_t* data, size_t n);
    static constexpr size_t kMaxPending = 64 * 1024;
    // Bytes dropped so far, and bytes waiting for the host.
    uint64_t dropped() const { return dropped_; }
    size_t pending() const { return pending_.size(); }
    // The rate the host program last set on its end (0 when unknown).
    uint32_t host_baud() const;

private:
    PtyPort() = default;
    int master_ = -1;
    // Kept open so the master never sees a hang-up between host programs,
    // and so the slave's settings can be read.
    int slave_ = -1;
    int lock_ = -1;
    std::string slave_name_;
    std::string link_path_;
    std::string lock_path_;
    std::vector<uint8_t> pending_;
    uint64_t dropped_ = 0;
};

}  // namespace blsim
