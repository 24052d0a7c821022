/*
 * Carries CAN frames over a raw Linux socket bound to one interface. open looks up the interface
 * index and binds to it; send and receive then translate between Frame and the kernel's can_frame,
 * one frame per write or read. close may be called repeatedly, and afterwards send gives false and
 * receive gives nothing.
 */
#include "socketcan_transport.h"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace canlink {

const char* const kNoSocketCan = "SocketCAN (AF_CAN) is not available on this system";

namespace {

std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::unique_ptr<SocketCanTransport> SocketCanTransport::open(const std::string& iface, std::string& error) {
    // IFNAMSIZ counts the terminating zero, so at most 15 characters pass; the copy into the
    // zeroed ifr_name below relies on this to stay terminated.
    if (iface.empty() || iface.size() >= IFNAMSIZ) {
        error = "not a network interface name: \"" + iface + "\"";
        return nullptr;
    }
    const int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        error = errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT ? kNoSocketCan : sys_error("cannot open a CAN socket");
        return nullptr;
    }
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, iface.c_str(), iface.size());
    if (ioctl(fd, SIOCGIFINDEX, &ifr) != 0) {
        // The message is built before the close, which may change errno.
        error = sys_error("no CAN interface " + iface);
        ::close(fd);
        return nullptr;
    }
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    // Index 0 would bind to every CAN interface, so the looked-up index is needed.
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

bool SocketCanTransport::send(const Frame& frame) {
    if (fd_ < 0 || !frame.valid()) return false;
    can_frame cf{};
    cf.can_id = frame.id;
    // The format flags share can_id with the identifier: a remote frame with standard id 0x123
    // becomes 0x40000123.
    if (frame.extended) cf.can_id |= CAN_EFF_FLAG;
    if (frame.rtr) cf.can_id |= CAN_RTR_FLAG;
    cf.can_dlc = frame.dlc;
    if (!frame.rtr) std::memcpy(cf.data, frame.data.data(), frame.dlc);
    return ::write(fd_, &cf, sizeof cf) == ssize_t(sizeof cf);
}

std::optional<Frame> SocketCanTransport::receive(uint32_t timeout_ms) {
    if (fd_ < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // A failed poll also gives an empty result, so empty does not prove that the timeout passed.
    if (poll(&p, 1, int(timeout_ms)) <= 0) return std::nullopt;
    can_frame cf{};
    // Error frames come only to sockets that ask for them; this one does not.
    if (::read(fd_, &cf, sizeof cf) != ssize_t(sizeof cf) || (cf.can_id & CAN_ERR_FLAG)) return std::nullopt;
    Frame f;
    f.extended = (cf.can_id & CAN_EFF_FLAG) != 0;
    f.rtr = (cf.can_id & CAN_RTR_FLAG) != 0;
    f.id = cf.can_id & (f.extended ? CAN_EFF_MASK : CAN_SFF_MASK);
    // The limit bounds the copy below; a remote frame keeps its length but carries no data.
    f.dlc = cf.can_dlc > kMaxDlc ? kMaxDlc : cf.can_dlc;
    if (!f.rtr) std::memcpy(f.data.data(), cf.data, f.dlc);
    return f;
}

}  // namespace canlink
