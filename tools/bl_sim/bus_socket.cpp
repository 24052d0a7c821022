/*
 * Carries CAN frames between processes over a Unix socket, with one process as hub and the rest
 * connected to it. join_now() decides the role under a file lock: it connects if somebody listens
 * at the path, and binds the path otherwise. After that service() is the receiving side and must
 * be called repeatedly, since it accepts members, reads and forwards packets and rejoins after the
 * hub is lost. At most one of listen_ and hub_ is open, and both at -1 means not joined.
 */
#include "bus_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace blsim {

namespace {

// Packet layout, native byte order (every process is on this machine):
// magic u32, id u32, flags u8, dlc u8, data 8, mono_ns i64.
constexpr uint32_t kMagic = 0x4F43414E;  // "OCAN"
// Each offset is the sum of the sizes before it: 4 + 4 + 1 + 1 + 8 puts the time at 18, and its 8
// bytes end the packet at 26.
constexpr size_t kMagicAt = 0, kIdAt = 4, kFlagsAt = 8, kDlcAt = 9, kDataAt = 10, kTimeAt = 18;
constexpr size_t kPacketSize = 26;
constexpr size_t kClassicData = 8;
constexpr uint8_t kFlagExtended = 1u << 0, kFlagRemote = 1u << 1;
constexpr int kBacklog = 16;
constexpr mode_t kLockMode = 0644;

std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

void encode(const BusPacket& p, uint8_t* out) {
    std::memset(out, 0, kPacketSize);
    std::memcpy(out + kMagicAt, &kMagic, sizeof kMagic);
    std::memcpy(out + kIdAt, &p.frame.id, sizeof p.frame.id);
    out[kFlagsAt] = uint8_t((p.frame.extended ? kFlagExtended : 0) | (p.frame.remote ? kFlagRemote : 0));
    out[kDlcAt] = p.frame.dlc;
    std::memcpy(out + kDataAt, p.frame.data, kClassicData);
    std::memcpy(out + kTimeAt, &p.mono_ns, sizeof p.mono_ns);
}

bool decode(const uint8_t* in, size_t n, BusPacket& p) {
    uint32_t magic = 0;
    // Checked first, so the fixed offsets below stay inside the bytes received.
    if (n != kPacketSize) return false;
    std::memcpy(&magic, in + kMagicAt, sizeof magic);
    if (magic != kMagic || in[kDlcAt] > kClassicData) return false;
    p = BusPacket{};
    std::memcpy(&p.frame.id, in + kIdAt, sizeof p.frame.id);
    p.frame.extended = (in[kFlagsAt] & kFlagExtended) != 0;
    p.frame.remote = (in[kFlagsAt] & kFlagRemote) != 0;
    p.frame.dlc = in[kDlcAt];
    std::memcpy(p.frame.data, in + kDataAt, kClassicData);
    std::memcpy(&p.mono_ns, in + kTimeAt, sizeof p.mono_ns);
    return true;
}

bool address_of(const std::string& path, sockaddr_un& addr) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    // Equal length is refused too, because the terminating null needs a byte.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Holds PATH.lock while a process joins, so two starting together do not
// both bind the path.
class JoinLock {
public:
    explicit JoinLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockMode)) {
        // Waits until another holder lets go; a failed lock is turned into fd_ = -1, which held()
        // reports.
        if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~JoinLock() {
        // Closing the descriptor releases the lock; the lock file itself stays.
        if (fd_ >= 0) ::close(fd_);
    }
    JoinLock(const JoinLock&) = delete;
    JoinLock& operator=(const JoinLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<BusSocket> BusSocket::join(const std::string& path, std::string& error) {
    std::unique_ptr<BusSocket> s(new BusSocket(path));
    if (!s->join_now(error)) return nullptr;
    return s;
}

BusSocket::~BusSocket() { leave(); }

bool BusSocket::join_now(std::string& error) {
    sockaddr_un addr;
    if (!address_of(path_, addr)) {
        error = "the bus socket path " + path_ + " is too long";
        return false;
    }
    JoinLock lock(path_ + ".lock");
    if (!lock.held()) {
        error = sys_error("cannot lock " + path_ + ".lock");
        return false;
    }
    struct stat st;
    // lstat does not follow links, so a symbolic link at the path is refused even if it leads to a
    // socket.
    const bool exists = lstat(path_.c_str(), &st) == 0;
    if (exists && !S_ISSOCK(st.st_mode)) {
        error = path_ + " exists and is not a socket; not replacing it";
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = sys_error("cannot create a socket");
        return false;
    }
    if (exists && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        set_nonblocking(fd);
        hub_ = fd;
        return true;
    }
    // Nobody listens there: its process is gone, the path is ours.
    if (exists) ::unlink(path_.c_str());
    // Both steps happen under the lock, so the next process to get it finds a listening socket and
    // connects.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, kBacklog) != 0) {
        error = sys_error("cannot bind the bus socket " + path_);
        ::close(fd);
        return false;
    }
    set_nonblocking(fd);
    listen_ = fd;
    return true;
}

void BusSocket::leave() {
    if (listen_ >= 0) {
        // Under the lock and before the members see the end, so a member
        // that binds the path anew never has its socket removed by us.
        JoinLock lock(path_ + ".lock");
        ::unlink(path_.c_str());
        ::close(listen_);
        listen_ = -1;
    }
    for (int fd : members_) {
        if (fd >= 0) ::close(fd);
    }
    members_.clear();
    if (hub_ >= 0) ::close(hub_);
    hub_ = -1;
}

// A hub without members has no peers, while a member counts its hub as one.
bool BusSocket::has_peers() const { return hub_ >= 0 || !members_.empty(); }

void BusSocket::accept_members() {
    for (;;) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        members_.push_back(fd);
    }
}

void BusSocket::service(std::vector<BusPacket>& in) {
    if (listen_ < 0 && hub_ < 0) {
        std::string ignored;
        if (!join_now(ignored)) return;  // tried again at the next service
    }
    if (listen_ >= 0) {
        accept_members();
        // read_from() marks a closed member as -1 instead of erasing it, so the indices and its
        // own loop over members_ stay valid; the marks are swept out afterwards.
        for (size_t i = 0; i < members_.size(); ++i) read_from(members_[i], in, true);
        members_.erase(std::remove(members_.begin(), members_.end(), -1), members_.end());
        return;
    }
    read_from(hub_, in, false);
}

void BusSocket::read_from(int fd, std::vector<BusPacket>& in, bool forward) {
    // One byte more than a packet, so an overlong one arrives as 27 bytes and decode() refuses it
    // instead of taking its truncated start.
    uint8_t buf[kPacketSize + 1];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            // The other end left: a member is forgotten, the hub is joined again.
            ::close(fd);
            if (fd == hub_) hub_ = -1;
            for (int& m : members_) {
                if (m == fd) m = -1;
            }
            return;
        }
        BusPacket p;
        if (!decode(buf, size_t(n), p)) continue;
        in.push_back(p);
        if (!forward) continue;
        for (int m : members_) {
            // The bytes go on unchanged, so the time stays that of the first sender, and the
            // sender does not get its own packet back.
            if (m != fd && m >= 0) send_to(m, buf, size_t(n));
        }
    }
}

void BusSocket::send_to(int fd, const uint8_t* bytes, size_t n) {
    // MSG_NOSIGNAL makes a vanished receiver an error instead of a SIGPIPE that would end the
    // process; the loss is counted here and the connection is closed when recv() next reports it.
    if (::send(fd, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL) != ssize_t(n)) ++dropped_;
}

void BusSocket::send(const BusPacket& packet) {
    uint8_t buf[kPacketSize];
    encode(packet, buf);
    if (hub_ >= 0) send_to(hub_, buf, sizeof buf);
    for (int m : members_) {
        if (m >= 0) send_to(m, buf, sizeof buf);
    }
}

}  // namespace blsim
