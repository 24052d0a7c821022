// An SLCAN adapter on a pseudo-terminal: host programs open the slave side
// (by a symlink) as they would a USB-CAN adapter, and SlcanAdapter answers
// them from the master side. The owner moves bus frames in with bus_frame()
// and gets the host's frames through the to_bus callback; it calls
// service() whenever master_fd() is readable (or now and then), so the pty
// runs in the owner's loop and time, with no thread or clock of its own.
//
// Back-pressure: given a bus_room callback (open()), a frame that finds no
// room on the bus side stays unread, with everything the host wrote after
// it; the pty is not read again until the frame is taken. The host's
// writes then fill the pty's kernel buffer (about 20 KB here, some 700
// extended frames: of the order of what a USB CDC driver queues in its
// write URBs) and block, as they would on an adapter whose USB endpoint
// NAKs. Nothing the host wrote is lost or refused for want of room.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "slcan.h"

namespace canlink {

struct SlcanPtyStats {
    uint64_t frames_to_host = 0;
    uint64_t frames_dropped = 0;  // whole frames not sent: the host was not reading
    uint64_t bytes_dropped = 0;   // their bytes, and any the pty refused outright
};

class SlcanPty {
public:
    // Output held back while the host does not read, beyond what the pty
    // itself buffers; past it bus frames are dropped whole (answers never).
    static constexpr size_t kDefaultMaxPending = 64 * 1024;

    // Opens a pty pair, raw from the start (no echo, no CR/LF translation,
    // before any host program configures it), and points `link_path` at the
    // slave. An existing symlink there is replaced; any other file is an
    // error. The host's baud setting on the slave is ignored, as by a USB
    // adapter. nullptr with `error` on failure.
    static std::unique_ptr<SlcanPty> open(const std::string& link_path, slcan::AdapterConfig config,
                                          slcan::SlcanAdapter::ToBus to_bus, std::string& error,
                                          size_t max_pending = kDefaultMaxPending,
                                          slcan::SlcanAdapter::BusRoom bus_room = nullptr);
    // Removes the symlink and closes both ends.
    ~SlcanPty();
    SlcanPty(const SlcanPty&) = delete;
    SlcanPty& operator=(const SlcanPty&) = delete;

    // Readable when the host wrote; writable-wait on it while pending().
    int master_fd() const { return master_; }
    const std::string& slave_name() const { return slave_name_; }

    // Runs what the host wrote through the adapter, as far as the bus side
    // has room, and writes out what is pending. Never blocks.
    void service();
    // Bytes read from the host that wait for room on the bus side.
    size_t held() const { return held_.size(); }
    // A frame seen on the bus at time_ms, for the host if its channel is
    // open; written at once as far as the pty takes it.
    void bus_frame(const Frame& frame, uint64_t time_ms);
    // Bytes waiting for the host to read some of the pty's buffer.
    size_t pending() const { return out_.size(); }

    const slcan::SlcanAdapter& adapter() const { return *adapter_; }
    const SlcanPtyStats& stats() const { return stats_; }

private:
    explicit SlcanPty(size_t max_pending) : max_pending_(max_pending) {}
    void queue(const std::string& bytes);
    void flush();
    bool feed_held();

    int master_ = -1;
    // Kept open so the master never sees a hang-up between host programs.
    int slave_ = -1;
    std::string slave_name_;
    std::string link_path_;
    std::unique_ptr<slcan::SlcanAdapter> adapter_;
    std::string out_;
    std::basic_string<uint8_t> held_;
    size_t max_pending_;
    SlcanPtyStats stats_;
};

}  // namespace canlink
