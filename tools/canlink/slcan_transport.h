// A FrameTransport through an SLCAN (Lawicel) adapter on a serial device:
// any USB-CAN adapter with SLCAN firmware, or bl_sim's CAN pty.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "frame_transport.h"
#include "slcan.h"

namespace canlink {

struct SlcanOptions {
    // The serial rate; USB adapters and ptys ignore it, a UART-attached
    // adapter needs its own.
    uint32_t baud = 115200;
    uint8_t bit_rate_code = slcan::kBitRate1M;
    // How long the adapter may take to answer one command while opening.
    uint32_t answer_timeout_ms = 500;
};

class SlcanTransport : public FrameTransport {
public:
    // Opens `device`, takes it for this process alone (a second opener gets
    // "port busy"), sets it raw and sends the open sequence: CR CR (ends
    // any half-sent command), C, S<rate>, O. nullptr with `error` when the
    // device cannot be had or the adapter does not answer or refuses.
    static std::unique_ptr<SlcanTransport> open(const std::string& device, const SlcanOptions& options,
                                                std::string& error);
    ~SlcanTransport() override;
    SlcanTransport(const SlcanTransport&) = delete;
    SlcanTransport& operator=(const SlcanTransport&) = delete;

    bool send(const Frame& frame) override;
    std::optional<Frame> receive(uint32_t timeout_ms) override;
    std::string name() const override { return "slcan:" + device_; }
    // Sends C, releases the lock and closes the device.
    void close() override;

    // Transmit commands the adapter refused (BEL) since opening: its queue
    // was full, or the channel is not open.
    uint64_t refused() const { return refused_; }

private:
    SlcanTransport(int fd, std::string device) : fd_(fd), device_(std::move(device)) {}
    bool write_all(const std::string& bytes, uint32_t timeout_ms);
    // Reads what the device has within timeout_ms and decodes it: frames go
    // to rx_, answers to the command being waited for are returned.
    void pump(uint32_t timeout_ms, std::vector<slcan::Answer>& answers);
    // Waits for the OK or BEL that answers one command; frames met on the
    // way are kept. False on BEL or when nothing came in time.
    bool expect_ok(uint32_t timeout_ms, bool& answered);
    bool start(const SlcanOptions& options, std::string& error);

    int fd_;
    std::string device_;
    slcan::SlcanDecoder decoder_;
    std::deque<Frame> rx_;
    uint64_t refused_ = 0;
};

}  // namespace canlink
