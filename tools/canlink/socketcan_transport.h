// A FrameTransport on a Linux SocketCAN interface (can0, vcan0...) through
// a raw AF_CAN socket. When the interface's transmit queue is full the
// kernel answers a write with ENOBUFS: the frame is kept, with the ones
// after it, and written again after a short wait; after kGiveUpMs of
// nothing taken they are dropped and take_notice says so.
#pragma once

#include <cstdint>
#include <deque>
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
    size_t backlog() const override { return waiting_.size(); }
    std::string failure() const override { return failure_; }
    std::string take_notice() override;

    static constexpr size_t kMaxBacklog = 4096;
    static constexpr uint32_t kRetryMs = 1;
    static constexpr uint32_t kGiveUpMs = 1000;

private:
    SocketCanTransport(int fd, std::string iface) : fd_(fd), iface_(std::move(iface)) {}
    // Writes the frames waiting, in order, until the kernel pushes back.
    void flush();
    int fd_;
    std::string iface_;
    std::deque<Frame> waiting_;
    uint64_t blocked_since_ms_ = 0;  // steady clock, while frames wait
    std::string failure_;
    std::string notice_;
};

}  // namespace canlink
