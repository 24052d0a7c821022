// A stand-in SLCAN adapter on a pseudo-terminal that refuses (BEL) every
// n-th transmit command and takes the others (z/Z), answering everything
// else with OK: an adapter whose transmit queue is full at awkward moments.
// It runs on a thread of its own; the frames it takes go to `to_bus`, and
// `from_bus` is asked, whenever the host is quiet, for frames to hand the
// host. Both callbacks run on the adapter's thread only.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tools/canlink/frame.h"
#include "tools/canlink/linked_pty.h"

namespace testsupport {

class RefusingSlcanAdapter {
public:
    using ToBus = std::function<void(const canlink::Frame&)>;
    using FromBus = std::function<std::optional<canlink::Frame>()>;

    RefusingSlcanAdapter(unsigned refuse_every, ToBus to_bus, FromBus from_bus)
        : refuse_every_(refuse_every), to_bus_(std::move(to_bus)), from_bus_(std::move(from_bus)) {}
    ~RefusingSlcanAdapter();
    RefusingSlcanAdapter(const RefusingSlcanAdapter&) = delete;
    RefusingSlcanAdapter& operator=(const RefusingSlcanAdapter&) = delete;

    // Opens the pty behind the symlink `link` and starts answering.
    bool open(const std::string& link, std::string& error);
    // Ends the thread; with `hang_up` also closes the pty, as an adapter
    // unplugged (or its process killed) would.
    void stop(bool hang_up = false);

    // The adapter's end of the pty, for writing to the host directly once
    // stopped.
    int master_fd() const { return pty_.master; }
    uint64_t taken() const { return taken_; }
    uint64_t refused() const { return refused_; }

private:
    void run();
    void answer(const std::string& text);

    unsigned refuse_every_;
    ToBus to_bus_;
    FromBus from_bus_;
    canlink::LinkedPty pty_;
    std::string link_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> taken_{0};
    std::atomic<uint64_t> refused_{0};
    uint64_t commands_ = 0;
};

}  // namespace testsupport
