// USART1's line on a pseudo-terminal: host programs open the slave (by the
// symlink given to bl_sim) as they would a USB serial adapter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace blsim {

class PtyPort {
public:
    // Opens a pty pair, sets the slave raw 8-N-1 at `baud`, and points the
    // symlink `link_path` at the slave. An existing symlink there is
    // replaced; any other file there is an error. nullptr with `error` on
    // failure.
    static std::unique_ptr<PtyPort> open(const std::string& link_path, uint32_t baud, std::string& error);
    // Removes the symlink and closes both ends.
    ~PtyPort();
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;

    const std::string& slave_name() const { return slave_name_; }
    int master_fd() const { return master_; }

    // Bytes the host program wrote, up to n; never blocks.
    size_t read_from_host(uint8_t* buf, size_t n);
    // Hands bytes to the host program; drops what the pty cannot take.
    void write_to_host(const uint8_t* data, size_t n);
    // The rate the host program last set on its end (0 when unknown).
    uint32_t host_baud() const;

private:
    PtyPort() = default;
    int master_ = -1;
    // Kept open so the master never sees a hang-up between host programs,
    // and so the slave's settings can be read.
    int slave_ = -1;
    std::string slave_name_;
    std::string link_path_;
};

}  // namespace blsim
