#include "socketcan_transport.h"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace canlink {

const char* const kNoSocketCan = "SocketCAN (AF_CAN) is not available on this system";

namespace {

std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

uint64_t steady_ms() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The kernel's answers that mean "later", not "never".
bool pushed_back(int err) { return err == ENOBUFS || err == EAGAIN || err == EINTR; }

}  // namespace

std::unique_ptr<SocketCanTransport> SocketCanTransport::open(const std::string& iface, std::string& error) {
    if (iface.empty() || iface.size() >= IFNAMSIZ) {
        error = "not a network interface name: \"" + iface + "\"";
        return nullptr;
    }
    const int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, CAN_RAW);
    if (fd < 0) {
        error =
            errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT ? kNoSocketCan : sys_error("cannot open a CAN socket");
        return nullptr;
    }
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, iface.c_str(), iface.size());
    if (ioctl(fd, SIOCGIFINDEX, &ifr) != 0) {
        error = sys_error("no CAN interface " + iface);
        ::close(fd);
        return nullptr;
    }
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        error = sys_error("cannot bind to " + iface);
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<SocketCanTransport>(new SocketCanTransport(fd, iface));
}

SocketCanTransport::~SocketCanTransport() { close(); }

void SocketCanTransport::close() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

std::string SocketCanTransport::take_notice() {
    std::string n;
    n.swap(notice_);
    return n;
}

void SocketCanTransport::flush() {
    while (!waiting_.empty()) {
        const Frame& frame = waiting_.front();
        can_frame cf{};
        cf.can_id = frame.id;
        if (frame.extended) cf.can_id |= CAN_EFF_FLAG;
        if (frame.rtr) cf.can_id |= CAN_RTR_FLAG;
        cf.can_dlc = frame.dlc;
        if (!frame.rtr) std::memcpy(cf.data, frame.data.data(), frame.dlc);
        if (::write(fd_, &cf, sizeof cf) == ssize_t(sizeof cf)) {
            waiting_.pop_front();
            blocked_since_ms_ = 0;
            continue;
        }
        if (!pushed_back(errno)) {
            failure_ = sys_error("the interface " + iface_ + " went away");
            waiting_.clear();
            return;
        }
        const uint64_t now = steady_ms();
        if (blocked_since_ms_ == 0) blocked_since_ms_ = now;
        if (now - blocked_since_ms_ < kGiveUpMs) return;
        notice_ = "the interface " + iface_ + " took no frame for " + std::to_string(kGiveUpMs) +
                  " ms (is the bus connected and terminated?); " + std::to_string(waiting_.size()) + " frames dropped";
        waiting_.clear();
        blocked_since_ms_ = 0;
        return;
    }
}

bool SocketCanTransport::send(const Frame& frame) {
    if (fd_ < 0 || !failure_.empty() || !frame.valid() || waiting_.size() >= kMaxBacklog) return false;
    waiting_.push_back(frame);
    flush();
    return failure_.empty();
}

std::optional<Frame> SocketCanTransport::receive(uint32_t timeout_ms) {
    const uint64_t deadline = steady_ms() + timeout_ms;
    for (;;) {
        if (fd_ < 0 || !failure_.empty()) return std::nullopt;
        flush();
        const uint64_t now = steady_ms();
        const uint64_t left = deadline > now ? deadline - now : 0;
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, int(waiting_.empty() ? left : std::min<uint64_t>(left, kRetryMs)));
        if (ready > 0 && (p.revents & POLLIN)) {
            can_frame cf{};
            const ssize_t n = ::read(fd_, &cf, sizeof cf);
            if (n < 0 && !pushed_back(errno)) {
                failure_ = sys_error("the interface " + iface_ + " went away");
                return std::nullopt;
            }
            // Error frames come only to sockets that ask for them; this one does not.
            if (n == ssize_t(sizeof cf) && !(cf.can_id & CAN_ERR_FLAG)) {
                Frame f;
                f.extended = (cf.can_id & CAN_EFF_FLAG) != 0;
                f.rtr = (cf.can_id & CAN_RTR_FLAG) != 0;
                f.id = cf.can_id & (f.extended ? CAN_EFF_MASK : CAN_SFF_MASK);
                f.dlc = cf.can_dlc > kMaxDlc ? kMaxDlc : cf.can_dlc;
                if (!f.rtr) std::memcpy(f.data.data(), cf.data, f.dlc);
                return f;
            }
        } else if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            failure_ = "the interface " + iface_ + " went away";
            return std::nullopt;
        }
        if (steady_ms() >= deadline) return std::nullopt;
    }
}

}  // namespace canlink
