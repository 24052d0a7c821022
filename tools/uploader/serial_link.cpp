// termios2 comes from the kernel's headers, which clash with <termios.h>;
// only the kernel's flavour is used in this file.
#include "serial_link.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Moves raw bytes over a Linux serial device through a non-blocking descriptor, with poll() doing
// the waiting. open() locks the device, makes it raw, sets the rate and flushes both queues before
// the object takes ownership of the descriptor, which its destructor closes. Failed reads and
// writes leave their text in error_, while set_baud() reports only through its result. Both open()
// and set_baud() go through apply_rate(), which checks the rate the driver really chose.
extern "C" int ioctl(int fd, unsigned long request, ...);

namespace uploader {

namespace {

// A UART receiver samples within about 2 % of the bit centre; keep the
// host's rate within half of that.
constexpr uint32_t kRateTolerancePercent = 1;
constexpr uint32_t kPercent = 100;
constexpr int kDrainRequest = 1;  // TCSBRK with a non-zero argument waits for output to drain

bool get(int fd, termios2& t) { return ioctl(fd, TCGETS2, &t) == 0; }

bool apply_rate(int fd, uint32_t baud) {
    termios2 t{};
    if (!get(fd, t)) return false;
    // Input has its own rate field, shifted by IBSHIFT; both must read BOTHER for c_ispeed and
    // c_ospeed to count.
    t.c_cflag &= ~tcflag_t(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    if (ioctl(fd, TCSETS2, &t) != 0) return false;
    // TCSETS2 can succeed with a rounded rate, so the result is read back. At 57600 a difference
    // of 576 passes (57600 <= 57600) and 577 fails (57700).
    termios2 now{};
    if (!get(fd, now)) return false;
    uint32_t diff = now.c_ospeed > baud ? now.c_ospeed - baud : baud - now.c_ospeed;
    return uint64_t(diff) * kPercent <= uint64_t(baud) * kRateTolerancePercent;
}

bool make_raw(int fd) {
    termios2 t{};
    if (!get(fd, t)) return false;
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    // With both at 0 a read returns at once with whatever is queued, leaving time-outs to poll().
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace

std::unique_ptr<SerialLink> SerialLink::open(const std::string& device, uint32_t baud, std::string& error) {
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + device + ": " + std::strerror(errno);
        return nullptr;
    }
    // Taken before any setting is touched, so a port in use by another holder of the lock keeps
    // its mode and rate.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? "port busy: another program (a second bl_upload?) has " + device + " open"
                                     : "cannot lock " + device + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    if (!make_raw(fd)) {
        error = device + " is not a serial device: " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    if (!apply_rate(fd, baud)) {
        error = device + " cannot run at " + std::to_string(baud) + " bit/s";
        ::close(fd);
        return nullptr;
    }
    ioctl(fd, TCFLSH, TCIOFLUSH);
    return std::unique_ptr<SerialLink>(new SerialLink(fd));
}

SerialLink::~SerialLink() { ::close(fd_); }

void SerialLink::note_error(const char* what) { error_ = std::string(what) + ": " + std::strerror(errno); }

bool SerialLink::write(const uint8_t* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd_, data, len);
        if (n > 0) {
            data += n;
            len -= size_t(n);
            continue;
        }
        // A full output queue (EAGAIN) or a signal is no failure: poll() below waits, without a
        // time limit, until the descriptor is writable or reports an error.
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            note_error("cannot write to the serial line");
            return false;
        }
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, -1);
    }
    return true;
}

size_t SerialLink::read(uint8_t* buf, size_t n, uint32_t timeout_ms) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd_, POLLIN, 0};
        // The time-out starts afresh for each wait, so a slow but steady sender can make the whole
        // call last much longer than timeout_ms.
        int r = poll(&p, 1, int(timeout_ms));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t k = ::read(fd_, buf + got, n - got);
        if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (k < 0) note_error("cannot read from the serial line");
        // Zero bytes after a successful poll, as on a hang-up, ends the read too; the caller gets
        // the bytes collected so far.
        if (k <= 0) break;
        got += size_t(k);
    }
    return got;
}

bool SerialLink::set_baud(uint32_t baud) {
    ioctl(fd_, TCSBRK, kDrainRequest);
    termios2 old{};
    if (!get(fd_, old)) return false;
    if (apply_rate(fd_, baud)) return true;
    // apply_rate() may fail after the driver has already taken a rounded rate, so the saved
    // settings are put back.
    ioctl(fd_, TCSETS2, &old);
    return false;
}

void SerialLink::discard_input() { ioctl(fd_, TCFLSH, TCIFLUSH); }

}  // namespace uploader
