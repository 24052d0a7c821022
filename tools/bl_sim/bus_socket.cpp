/*
 * Carries CAN frames and hellos between processes as fixed-size records over Unix sockets, with
 * one process acting as hub. Sending only appends a record to the queue of each link; service does
 * the socket work: it joins again if needed, accepts, reads, then flushes. On the hub, each record
 * read is also queued to the other members, so it goes out in the flush of the same service call.
 * A link whose fd is -1 is closed, and the other methods skip it.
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

// Record layout, native byte order (every process is on this machine).
// A frame: magic u32, id u32, flags u8, dlc u8, data 8, mono_ns i64.
// A hello: magic u32, pid u32, flags u8, unique ID 3 x u32.
constexpr uint32_t kFrameMagic = 0x4F43414E;  // "OCAN"
constexpr uint32_t kHelloMagic = 0x4F48454C;  // "OHEL"
// The fields lie end to end without padding: data fills bytes 10 to 17 and the time 18 to 25,
// which gives the 26 bytes of a record. They are unaligned, so they are copied with memcpy.
constexpr size_t kMagicAt = 0, kIdAt = 4, kFlagsAt = 8, kDlcAt = 9, kDataAt = 10, kTimeAt = 18;
// A hello shares the magic and flags offsets with a frame; its unique ID takes bytes 10 to 21 and
// the rest stays zero.
constexpr size_t kPidAt = 4, kUidAt = 10;
constexpr size_t kRecordSize = 26;
constexpr size_t kClassicData = 8;
constexpr uint8_t kFlagExtended = 1u << 0, kFlagRemote = 1u << 1;
constexpr uint8_t kFlagReplyWanted = 1u << 0;
// Records a message carries at most: a full bus's worth of some 35 ms.
constexpr size_t kBatchRecords = 256;
// 256 records of 26 bytes, 6656 bytes, is the largest message flush sends.
constexpr size_t kBatchBytes = kBatchRecords * kRecordSize;
constexpr int kBacklog = 16;
constexpr mode_t kLockMode = 0644;

std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

uint32_t magic_of(const uint8_t* record) {
    uint32_t magic = 0;
    std::memcpy(&magic, record + kMagicAt, sizeof magic);
    return magic;
}

void encode(const BusPacket& p, uint8_t* out) {
    std::memset(out, 0, kRecordSize);
    std::memcpy(out + kMagicAt, &kFrameMagic, sizeof kFrameMagic);
    std::memcpy(out + kIdAt, &p.frame.id, sizeof p.frame.id);
    out[kFlagsAt] = uint8_t((p.frame.extended ? kFlagExtended : 0) | (p.frame.remote ? kFlagRemote : 0));
    out[kDlcAt] = p.frame.dlc;
    std::memcpy(out + kDataAt, p.frame.data, kClassicData);
    std::memcpy(out + kTimeAt, &p.mono_ns, sizeof p.mono_ns);
}

bool decode(const uint8_t* in, BusPacket& p) {
    // A length above 8 would claim more data than the record holds.
    if (magic_of(in) != kFrameMagic || in[kDlcAt] > kClassicData) return false;
    p = BusPacket{};
    std::memcpy(&p.frame.id, in + kIdAt, sizeof p.frame.id);
    p.frame.extended = (in[kFlagsAt] & kFlagExtended) != 0;
    p.frame.remote = (in[kFlagsAt] & kFlagRemote) != 0;
    p.frame.dlc = in[kDlcAt];
    std::memcpy(p.frame.data, in + kDataAt, kClassicData);
    std::memcpy(&p.mono_ns, in + kTimeAt, sizeof p.mono_ns);
    return true;
}

void encode_hello(const BusHello& h, bool reply_wanted, uint8_t* out) {
    std::memset(out, 0, kRecordSize);
    std::memcpy(out + kMagicAt, &kHelloMagic, sizeof kHelloMagic);
    std::memcpy(out + kPidAt, &h.pid, sizeof h.pid);
    out[kFlagsAt] = reply_wanted ? kFlagReplyWanted : 0;
    std::memcpy(out + kUidAt, h.uid.data(), sizeof h.uid);
}

BusHello decode_hello(const uint8_t* in) {
    BusHello h;
    std::memcpy(&h.pid, in + kPidAt, sizeof h.pid);
    std::memcpy(h.uid.data(), in + kUidAt, sizeof h.uid);
    return h;
}

bool address_of(const std::string& path, sockaddr_un& addr) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, because the terminating zero copied below
    // needs a byte.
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
        // Waits until the current holder lets go. Closing the descriptor releases the lock, so the
        // destructor is all the unlocking there is.
        if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~JoinLock() {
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

BusSocket::~BusSocket() {
    // A last attempt without blocking; what the sockets do not take now is dropped with the links.
    flush(hub_);
    for (Link& m : members_) flush(m);
    leave();
}

bool BusSocket::join_now(std::string& error) {
    sockaddr_un addr;
    if (!address_of(path_, addr)) {
        error = "the bus socket path " + path_ + " is too long";
        return false;
    }
    // Held until this function returns, so checking the path, connecting and binding are one step
    // to other processes that join.
    JoinLock lock(path_ + ".lock");
    if (!lock.held()) {
        error = sys_error("cannot lock " + path_ + ".lock");
        return false;
    }
    struct stat st;
    // lstat looks at the path itself, so a symbolic link is refused even when it points to a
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
        hub_ = Link{};
        hub_.fd = fd;
        // Sends nothing on the first join, when announce has not been called yet. After the hub
        // was lost, it introduces this process to the new one.
        say_hello(true);
        return true;
    }
    // Nobody listens there: its process is gone, the path is ours.
    if (exists) ::unlink(path_.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, kBacklog) != 0) {
        error = sys_error("cannot bind the bus socket " + path_);
        ::close(fd);
        return false;
    }
    set_nonblocking(fd);
    listen_ = fd;
    return true;
}

void BusSocket::close_link(Link& link) {
    if (link.fd >= 0) ::close(link.fd);
    // Also discards the records still queued, so a later connection does not start in the middle
    // of an old queue.
    link = Link{};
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
    for (Link& m : members_) close_link(m);
    members_.clear();
    close_link(hub_);
}

bool BusSocket::has_peers() const { return hub_.fd >= 0 || !members_.empty(); }

void BusSocket::announce(const std::array<uint32_t, 3>& uid) {
    uid_ = uid;
    announced_ = true;
    // Asks for replies, which is how a newcomer learns of the processes already there.
    say_hello(true);
}

void BusSocket::say_hello(bool reply_wanted) {
    if (!announced_) return;
    BusHello h;
    h.pid = uint32_t(::getpid());
    h.uid = uid_;
    uint8_t record[kRecordSize];
    encode_hello(h, reply_wanted, record);
    queue_to_all(record, nullptr);
}

void BusSocket::accept_members() {
    for (;;) {
        // The listening socket is non-blocking, so this fails once nobody is waiting, and the loop
        // ends.
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        Link link;
        link.fd = fd;
        members_.push_back(std::move(link));
    }
}

void BusSocket::service(std::vector<BusPacket>& in) {
    if (listen_ < 0 && hub_.fd < 0) {
        std::string ignored;
        if (!join_now(ignored)) return;  // tried again at the next service
    }
    if (listen_ >= 0) {
        accept_members();
        for (Link& m : members_) read_from(m, in);
        // Closed links are erased only after the loop, because reading one member queues to all
        // the others and must not find the vector changing under it. A link that the flush below
        // closes is erased at the next service.
        members_.erase(std::remove_if(members_.begin(), members_.end(), [](const Link& l) { return l.fd < 0; }),
                       members_.end());
        for (Link& m : members_) flush(m);
        return;
    }
    read_from(hub_, in);
    flush(hub_);
}

void BusSocket::read_from(Link& link, std::vector<BusPacket>& in) {
    uint8_t buf[kBatchBytes + 1];
    while (link.fd >= 0) {
        // SOCK_SEQPACKET keeps message boundaries, so each recv starts at the first byte of a
        // record. Bytes at the end that do not fill a record are ignored.
        const ssize_t n = ::recv(link.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            // The other end left: a member is forgotten, the hub is joined again.
            close_link(link);
            return;
        }
        for (size_t at = 0; at + kRecordSize <= size_t(n); at += kRecordSize) take_record(link, buf + at, in);
    }
}

void BusSocket::take_record(const Link& from, const uint8_t* record, std::vector<BusPacket>& in) {
    const uint32_t magic = magic_of(record);
    if (magic != kFrameMagic && magic != kHelloMagic) return;
    // The hub passes everything on, in the order it came.
    if (listen_ >= 0) queue_to_all(record, &from);
    if (magic == kHelloMagic) {
        const BusHello h = decode_hello(record);
        if (h.pid == uint32_t(::getpid())) return;
        // The answer does not ask for one itself, otherwise two processes would answer each other
        // forever. It is queued to everyone, so on_hello can report the same process more than
        // once.
        if (record[kFlagsAt] & kFlagReplyWanted) say_hello(false);
        if (on_hello) on_hello(h);
        return;
    }
    BusPacket p;
    if (decode(record, p)) in.push_back(p);
}

void BusSocket::queue_to(Link& link, const uint8_t* record) {
    if (link.fd < 0) return;
    // Counts the records not yet sent. At the limit the new record is dropped and the older ones
    // keep their place.
    if ((link.out.size() - link.sent) / kRecordSize >= kMaxQueuedPackets) {
        ++dropped_;
        return;
    }
    link.out.append(reinterpret_cast<const char*>(record), kRecordSize);
}

void BusSocket::queue_to_all(const uint8_t* record, const Link* except) {
    // Serves both roles: on the hub hub_ is closed and queue_to returns at once, while a member
    // has an empty members_.
    queue_to(hub_, record);
    for (Link& m : members_) {
        if (&m != except) queue_to(m, record);
    }
}

void BusSocket::flush(Link& link) {
    while (link.fd >= 0 && link.sent < link.out.size()) {
        // The queue and the batch limit are both multiples of the record size, so a message never
        // splits a record.
        const size_t n = std::min(link.out.size() - link.sent, kBatchBytes);
        const ssize_t k = ::send(link.fd, link.out.data() + link.sent, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (k < 0 && (errno == EAGAIN || errno == EINTR)) break;
        // A message on this kind of socket goes out whole or not at all, so any other result means
        // the link has failed.
        if (k != ssize_t(n)) {
            close_link(link);  // gone: read_from notices and rejoins or forgets it
            return;
        }
        link.sent += n;
    }
    // Sent bytes are cut off only once they pass half the queue, which saves moving the rest after
    // every batch. With 15600 bytes queued, one batch of 6656 leaves the string as it is; after a
    // second, 13312 is more than 7800 and the front is erased.
    if (link.sent == link.out.size() || link.sent > link.out.size() / 2) {
        link.out.erase(0, link.sent);
        link.sent = 0;
    }
}

void BusSocket::send(const BusPacket& packet) {
    uint8_t record[kRecordSize];
    encode(packet, record);
    queue_to_all(record, nullptr);
}

}  // namespace blsim
