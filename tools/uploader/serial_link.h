// A ByteLink on a serial device (USB adapter, UART, pseudo-terminal):
// raw 8-N-1, no flow control, any baud rate the driver accepts (Linux
// termios2 with BOTHER, so 921600 or 1000000 work as well as 57600).
#pragma once

#include <memory>
#include <string>

#include "byte_link.h"

namespace uploader {

class SerialLink : public ByteLink {
public:
    // Opens `device`, takes an exclusive advisory lock on it (flock), and
    // sets it raw at `baud`, dropping anything queued. Returns nullptr with
    // `error` filled when the device cannot be opened or configured, or
    // "port busy: ..." when another program holds the lock. The lock goes
    // with the descriptor, so even a killed program never leaves it behind.
    static std::unique_ptr<SerialLink> open(const std::string& device, uint32_t baud, std::string& error);
    ~SerialLink() override;
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    bool write(const uint8_t* data, size_t len) override;
    size_t read(uint8_t* buf, size_t n, uint32_t timeout_ms) override;
    // Waits until queued output has left, then changes both directions'
    // rate. False when the driver refuses the rate or rounds it off by more
    // than a UART tolerates.
    bool set_baud(uint32_t baud) override;
    void discard_input() override;
    std::string error() const override { return error_; }

private:
    explicit SerialLink(int fd) : fd_(fd) {}
    void note_error(const char* what);
    int fd_;
    std::string error_;
};

}  // namespace uploader
