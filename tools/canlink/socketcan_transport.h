// A FrameTransport on a Linux SocketCAN interface (can0, vcan0...) through
// a raw AF_CAN socket.
#pragma once

#include <memory>
#include <string>

#include "frame_transport.h"

namespace canlink {

// The error text when the kernel has no CAN socket family.
extern const char* const kNoSocketCan;

class SocketCanTransport : public FrameTransport {
public:
    // Binds a raw CAN socket to `iface`. nullptr with `error` when the
    // kernel lacks AF_CAN (kNoSocketCan), the interface does not exist, or
    // the socket cannot be bound.
    static std::unique_ptr<SocketCanTransport> open(const std::string& iface, std::string& error);
    ~SocketCanTransport() override;
    SocketCanTransport(const SocketCanTransport&) = delete;
    SocketCanTransport& operator=(const SocketCanTransport&) = delete;

    bool send(const Frame& frame) override;
    std::optional<Frame> receive(uint32_t timeout_ms) override;
    std::string name() const override { return "socketcan:" + iface_; }
    void close() override;

private:
    SocketCanTransport(int fd, std::string iface) : fd_(fd), iface_(std::move(iface)) {}
    int fd_;
    std::string iface_;
};

}  // namespace canlink
