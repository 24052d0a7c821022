/*
 * Sends and receives CAN frames through an SLCAN adapter on a serial device. open locks and
 * configures the device, then start closes any channel left open, sets the bit rate and opens the
 * channel. After that, send writes encoded lines without waiting for the reply, and receive hands
 * out frames from rx_. All input goes through pump, which puts frames in rx_ and leaves other
 * answers to its caller, so a wait for an OK does not lose frames.
 */
#include "slcan_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "tty.h"

namespace canlink {

namespace {

using Clock = std::chrono::steady_clock;
using slcan::Answer;

constexpr size_t kReadChunk = 256;
// The two CRs and the C of the open sequence are each answered with OK or
// BEL (some adapters refuse C when already closed); none of it matters.
constexpr size_t kFlushAnswers = 3;
constexpr uint32_t kSendTimeoutMs = 100;

// Rounds up, so 0 means only that the deadline has passed: with 0.4 ms left the result is 1, and a
// poll on it sleeps rather than spins.
uint32_t ms_left(Clock::time_point deadline) {
    const auto now = Clock::now();
    if (now >= deadline) return 0;
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
}

Clock::time_point after_ms(uint32_t ms) { return Clock::now() + std::chrono::milliseconds(ms); }

std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::unique_ptr<SlcanTransport> SlcanTransport::open(const std::string& device, const SlcanOptions& options,
                                                     std::string& error) {
    // O_NONBLOCK makes read and write return at once, which leaves the waiting to poll and its
    // timeouts.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno == EBUSY ? device + ": port busy (another program has it open)"
                               : sys_error("cannot open " + device);
        return nullptr;
    }
    // flock binds every opener, root too; TIOCEXCL keeps other users'
    // programs that do not lock from opening it at all.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? device + ": port busy (another program has it open)"
                                     : sys_error("cannot lock " + device);
        ::close(fd);
        return nullptr;
    }
    if (!make_raw_tty(fd, options.baud)) {
        error = sys_error(device + " is not a serial device");
        ::close(fd);
        return nullptr;
    }
    ioctl(fd, TIOCEXCL);
    tcflush(fd, TCIOFLUSH);
    // The object owns fd from here; if start fails, its destructor sends C and closes the device.
    std::unique_ptr<SlcanTransport> t(new SlcanTransport(fd, device));
    if (!t->start(options, error)) return nullptr;
    return t;
}

bool SlcanTransport::start(const SlcanOptions& options, std::string& error) {
    const std::string no_answer = "no answer from an SLCAN adapter on " + device_;
    if (!write_all(std::string(2, slcan::kOk) + slcan::cmd_close(), options.answer_timeout_ms)) {
        error = sys_error("cannot write to " + device_);
        return false;
    }
    size_t flushed = 0;
    const auto deadline = after_ms(options.answer_timeout_ms);
    // One answer is enough to go on, but waiting for all three keeps a late one from being taken
    // for the reply to S.
    while (flushed < kFlushAnswers && ms_left(deadline) > 0) {
        std::vector<Answer> answers;
        pump(ms_left(deadline), answers);
        for (const Answer& a : answers)
            if (a.kind == Answer::Kind::Ok || a.kind == Answer::Kind::Refused) ++flushed;
    }
    if (flushed == 0) {
        error = no_answer;
        return false;
    }
    rx_.clear();
    const struct {
        std::string command;
        const char* refusal;
    } steps[] = {
        {slcan::cmd_bit_rate(options.bit_rate_code), "the adapter refused the bit rate"},
        {slcan::cmd_open(), "the adapter refused to open the channel"},
    };
    for (const auto& step : steps) {
        bool answered = false;
        // answered stays false when the write fails or time runs out, which tells silence from a
        // BEL.
        if (write_all(step.command, options.answer_timeout_ms) && expect_ok(options.answer_timeout_ms, answered))
            continue;
        error = answered ? device_ + ": " + step.refusal : no_answer;
        return false;
    }
    return true;
}

SlcanTransport::~SlcanTransport() { close(); }

void SlcanTransport::close() {
    if (fd_ < 0) return;
    write_all(slcan::cmd_close(), kSendTimeoutMs);
    // The exclusive mark belongs to the terminal, not to this descriptor, and would outlast it
    // while another process holds the terminal open, as SlcanPty does with its slave.
    ioctl(fd_, TIOCNXCL);
    ::close(fd_);  // also drops the flock
    fd_ = -1;
    rx_.clear();
}

// The timeout covers the whole string, not each write. False can come after part of it has gone
// out.
bool SlcanTransport::write_all(const std::string& bytes, uint32_t timeout_ms) {
    if (fd_ < 0) return false;
    const auto deadline = after_ms(timeout_ms);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        const uint32_t left = ms_left(deadline);
        if (left == 0) return false;
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, int(left));
    }
    return true;
}

void SlcanTransport::pump(uint32_t timeout_ms, std::vector<Answer>& answers) {
    if (fd_ < 0) return;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, int(timeout_ms)) <= 0) return;
    std::array<uint8_t, kReadChunk> buf;
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n <= 0) return;
    std::vector<Answer> got;
    decoder_.feed(buf.data(), size_t(n), got);
    for (Answer& a : got) {
        if (a.kind == Answer::Kind::Frame) rx_.push_back(a.frame);
        else answers.push_back(std::move(a));
    }
}

// Takes the first OK or BEL it meets, so only one command may be outstanding. answered is set but
// never cleared, so the caller has to start it at false.
bool SlcanTransport::expect_ok(uint32_t timeout_ms, bool& answered) {
    const auto deadline = after_ms(timeout_ms);
    while (ms_left(deadline) > 0) {
        std::vector<Answer> answers;
        pump(ms_left(deadline), answers);
        for (const Answer& a : answers) {
            if (a.kind != Answer::Kind::Ok && a.kind != Answer::Kind::Refused) continue;
            answered = true;
            return a.kind == Answer::Kind::Ok;
        }
    }
    return false;
}

// True means only that the device took the bytes; a BEL for the frame is counted later, when
// receive reads it.
bool SlcanTransport::send(const Frame& frame) {
    const std::string line = slcan::encode_frame(frame);
    if (line.empty()) return false;
    return write_all(line, kSendTimeoutMs);
}

std::optional<Frame> SlcanTransport::receive(uint32_t timeout_ms) {
    const auto deadline = after_ms(timeout_ms);
    // The body runs at least once, so a timeout of 0 still collects what has already arrived. The
    // test at the end looks at rx_ first, so a frame read just as time ran out is still returned.
    do {
        if (!rx_.empty()) {
            Frame f = rx_.front();
            rx_.pop_front();
            return f;
        }
        std::vector<Answer> answers;
        pump(ms_left(deadline), answers);
        for (const Answer& a : answers)
            if (a.kind == Answer::Kind::Refused) ++refused_;
    } while (fd_ >= 0 && (!rx_.empty() || ms_left(deadline) > 0));
    return std::nullopt;
}

}  // namespace canlink
