// termios2 comes from the kernel's headers, which clash with <termios.h>;
// only the kernel's flavour is used in this file.
#include "pty_port.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstddef>
#include <cstring>

#include "linked_pty.h"

// Declared here because none of the headers included above is <sys/ioctl.h>, its usual source;
// host_baud() needs it.
extern "C" int ioctl(int fd, unsigned long request, ...);

namespace blsim {

namespace {

std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

constexpr mode_t kLockMode = 0644;
constexpr size_t kLinkText = 4096;

// Where the symlink at `path` points, or "" when it is none.
std::string link_target(const std::string& path) {
    char text[kLinkText];
    // readlink adds no terminating NUL, so the string is built from the returned length.
    const ssize_t n = ::readlink(path.c_str(), text, sizeof text - 1);
    return n > 0 ? std::string(text, size_t(n)) : std::string();
}

}  // namespace

std::unique_ptr<PtyPort> PtyPort::open(const std::string& link_path, uint32_t baud, std::string& error) {
    std::unique_ptr<PtyPort> p(new PtyPort);
    const std::string lock_path = link_path + ".lock";
    p->lock_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockMode);
    if (p->lock_ < 0) {
        error = sys_error("cannot create the lock file " + lock_path);
        return nullptr;
    }
    // Does not wait: a lock held elsewhere fails at once with EWOULDBLOCK. The lock lasts as long
    // as this descriptor stays open.
    if (flock(p->lock_, LOCK_EX | LOCK_NB) != 0) {
        error =
            errno == EWOULDBLOCK ? link_path + " is in use by another bl_sim" : sys_error("cannot lock " + lock_path);
        return nullptr;
    }
    // Set only once the lock is held, so that the destructor, run on the early returns above, does
    // not delete the lock file of the bl_sim that owns it.
    p->lock_path_ = lock_path;
    canlink::LinkedPty pty;
    const bool opened = canlink::open_linked_pty(link_path, baud, pty, error);
    // Taken over before the result is checked, so the destructor closes whatever descriptors were
    // handed back on failure.
    p->master_ = pty.master;
    p->slave_ = pty.slave;
    p->slave_name_ = pty.slave_name;
    if (!opened) return nullptr;
    p->link_path_ = link_path;
    return p;
}

PtyPort::~PtyPort() {
    // The link may have been pointed elsewhere since; it is removed only while it still names our
    // slave.
    if (!link_path_.empty() && link_target(link_path_) == slave_name_) ::unlink(link_path_.c_str());
    if (!lock_path_.empty()) ::unlink(lock_path_.c_str());
    if (lock_ >= 0) ::close(lock_);
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
}

size_t PtyPort::read_from_host(uint8_t* buf, size_t n) {
    ssize_t k = ::read(master_, buf, n);
    return k > 0 ? size_t(k) : 0;
}

void PtyPort::write_to_host(const uint8_t* data, size_t n) {
    // New bytes queue behind unsent ones, which keeps their order. With n of 0 the call just
    // retries the backlog, as Pacer::exchange_bytes() does.
    pending_.insert(pending_.end(), data, data + n);
    size_t sent = 0;
    while (sent < pending_.size()) {
        const ssize_t k = ::write(master_, pending_.data() + sent, pending_.size() - sent);
        if (k <= 0) break;
        sent += size_t(k);
    }
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(sent));
    if (pending_.size() <= kMaxPending) return;
    const size_t excess = pending_.size() - kMaxPending;
    dropped_ += excess;
    // The oldest bytes go first: with kMaxPending + 10 waiting, the first 10 are dropped and
    // counted.
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(excess));
}

uint32_t PtyPort::host_baud() const {
    termios2 t{};
    // Both ends' users share the terminal's settings, so our own slave descriptor shows the rate
    // the host program set. Pacer takes 0 as no change.
    if (ioctl(slave_, TCGETS2, &t) != 0) return 0;
    return t.c_ospeed;
}

}  // namespace blsim
