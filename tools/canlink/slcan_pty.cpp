#include "slcan_pty.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "linked_pty.h"

namespace canlink {

namespace {

constexpr size_t kReadChunk = 256;
// What the slave reports as its rate until a host sets one; nothing reads it.
constexpr uint32_t kNominalBaud = 115200;

bool is_frame_line(const std::string& bytes) {
    return !bytes.empty() && (bytes[0] == 't' || bytes[0] == 'T' || bytes[0] == 'r' || bytes[0] == 'R');
}

}  // namespace

std::unique_ptr<SlcanPty> SlcanPty::open(const std::string& link_path, slcan::AdapterConfig config,
                                         slcan::SlcanAdapter::ToBus to_bus, std::string& error, size_t max_pending,
                                         slcan::SlcanAdapter::BusRoom bus_room) {
    std::unique_ptr<SlcanPty> p(new SlcanPty(max_pending));
    // Raw before the symlink exists, so no host ever sees a cooked terminal
    // that would echo the adapter's own answers back to it as commands.
    LinkedPty pty;
    const bool opened = open_linked_pty(link_path, kNominalBaud, pty, error);
    p->master_ = pty.master;
    p->slave_ = pty.slave;
    p->slave_name_ = pty.slave_name;
    if (!opened) return nullptr;
    p->link_path_ = link_path;
    SlcanPty* self = p.get();
    p->adapter_ = std::make_unique<slcan::SlcanAdapter>(std::move(config), std::move(to_bus),
                                                        [self](const std::string& bytes) { self->queue(bytes); });
    p->adapter_->set_bus_room(std::move(bus_room));
    return p;
}

SlcanPty::~SlcanPty() {
    if (!link_path_.empty()) ::unlink(link_path_.c_str());
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
}

void SlcanPty::service() {
    std::array<uint8_t, kReadChunk> buf;
    while (feed_held()) {
        const ssize_t n = ::read(master_, buf.data(), buf.size());
        if (n <= 0) break;
        held_.assign(buf.data(), size_t(n));
    }
    flush();
}

// True when the adapter took all it was handed, so the host may be read.
bool SlcanPty::feed_held() {
    if (held_.empty()) return true;
    held_.erase(0, adapter_->host_bytes(held_.data(), held_.size()));
    return held_.empty();
}

void SlcanPty::bus_frame(const Frame& frame, uint64_t time_ms) {
    adapter_->bus_frame(frame, time_ms);
    flush();
}

void SlcanPty::queue(const std::string& bytes) {
    const bool frame = is_frame_line(bytes);
    // With 65520 bytes pending and the default limit of 65536, a 22-byte frame line is dropped
    // whole, and the host can learn of it from its next F.
    if (frame && out_.size() + bytes.size() > max_pending_) {
        ++stats_.frames_dropped;
        stats_.bytes_dropped += bytes.size();
        adapter_->raise_flags(slcan::kFlagDataOverrun);
        return;
    }
    if (frame) ++stats_.frames_to_host;
    out_ += bytes;
}

void SlcanPty::flush() {
    while (!out_.empty()) {
        const ssize_t n = ::write(master_, out_.data(), out_.size());
        if (n > 0) {
            out_.erase(0, size_t(n));
            continue;
        }
        // What is left stays in out_ for the next flush; on other failures it is discarded, which
        // also ends the loop.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        stats_.bytes_dropped += out_.size();
        out_.clear();
    }
}

}  // namespace canlink
