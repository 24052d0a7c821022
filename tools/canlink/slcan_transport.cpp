/*
 * Drives a non-blocking serial device from the caller's thread, with pump() as the one place where
 * waiting, reading and transmit writing meet after the open sequence. send() queues a frame in
 * waiting_; write_allowed() encodes it into out_ and records it in in_flight_; read_available()
 * decodes the answers, and settle() matches them to in_flight_ purely by order. Received frames
 * collect in rx_ for receive(). There is no background thread, so resends, back-offs and time-outs
 * advance only while the owner keeps calling send() or receive(). The transmitting_ flag decides
 * whether an OK or BEL belongs to a frame or to a command.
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
using Ms = std::chrono::milliseconds;

constexpr size_t kReadChunk = 256;
// The two CRs and the C of the open sequence are each answered with OK or
// BEL (some adapters refuse C when already closed); none of it matters.
constexpr size_t kFlushAnswers = 3;
// Bounds handing the unwritten rest of out_ and the C to the device in close(); kCloseAnswerMs
// then bounds the wait for the answers.
constexpr uint32_t kSendTimeoutMs = 100;
// While frames are held, the longest wait in one poll: answers, back-offs
// and time-outs are looked at this often.
constexpr uint32_t kHeldPollMs = 10;
constexpr uint32_t kCloseAnswerMs = 200;

// Rounds up, so 0 means the deadline has passed: with 0.4 ms left the cast gives 0 and the result
// is 1. Without the added 1, the last fraction of a millisecond would be spent in polls that
// return at once.
uint32_t ms_left(Clock::time_point deadline) {
    const auto now = Clock::now();
    if (now >= deadline) return 0;
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
}

Clock::time_point after_ms(uint32_t ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// Reads errno, so it must be called before another system call, such as the ::close() on the error
// paths, can change it.
std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::unique_ptr<SlcanTransport> SlcanTransport::open(const std::string& device, const SlcanOptions& options,
                                                     std::string& error) {
    // O_NONBLOCK keeps the open from waiting for a carrier and lets later reads and writes return
    // at once; O_NOCTTY keeps the device from becoming the controlling terminal.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error =
            errno == EBUSY ? device + ": port busy (another program has it open)" : sys_error("cannot open " + device);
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
    // The lock is already held here, so an opener that loses the race for it never changes the
    // line settings of a port in use.
    if (!make_raw_tty(fd, options.baud)) {
        error = sys_error(device + " is not a serial device");
        ::close(fd);
        return nullptr;
    }
    ioctl(fd, TIOCEXCL);
    tcflush(fd, TCIOFLUSH);
    std::unique_ptr<SlcanTransport> t(new SlcanTransport(fd, device, options));
    // From here the transport owns fd. When start() fails, the destructor runs close(), which
    // releases the lock and the device.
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
    // An adapter that gives fewer than three answers costs the whole answer_timeout_ms, but one
    // answer is enough to go on. Waiting for the rest keeps a late one from being taken for the
    // answer to S.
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
    // Frames decoded so far come from a channel that was open before this sequence, perhaps at
    // another bit rate.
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
        if (write_all(step.command, options.answer_timeout_ms) && expect_ok(options.answer_timeout_ms, answered))
            continue;
        error = answered ? device_ + ": " + step.refusal : no_answer;
        return false;
    }
    // Must come after the last expect_ok(): once it is set, read_available() no longer hands a BEL
    // back, so a refused S or O would go unseen.
    transmitting_ = true;
    return true;
}

SlcanTransport::~SlcanTransport() { close(); }

void SlcanTransport::close() {
    if (fd_ < 0) return;
    if (failure_.empty()) {
        // A half-written frame would swallow the C into a malformed line.
        write_all(out_ + slcan::cmd_close(), kSendTimeoutMs);
        out_.clear();
        transmitting_ = false;
        // One answer for each unanswered frame plus one for the C: with 3 in flight, 4 are
        // awaited. As transmitting_ is now false, pump() writes no waiting frames and returns
        // these answers instead of settling them.
        const size_t expected = in_flight_.size() + 1;
        size_t answers = 0;
        const auto deadline = after_ms(kCloseAnswerMs);
        while (answers < expected && ms_left(deadline) > 0 && failure_.empty()) {
            std::vector<Answer> got;
            pump(ms_left(deadline), got);
            for (const Answer& a : got)
                if (a.kind == Answer::Kind::Ok || a.kind == Answer::Kind::Refused || a.kind == Answer::Kind::Sent)
                    ++answers;
        }
    }
    ioctl(fd_, TIOCNXCL);
    ::close(fd_);  // also drops the flock
    fd_ = -1;
    rx_.clear();
    in_flight_.clear();
    waiting_.clear();
}

// The first reason is kept. Once failure_ is set, pump(), send() and write_allowed() do nothing
// more with the device.
void SlcanTransport::fail(const std::string& why) {
    if (!failure_.empty()) return;
    failure_ = "the adapter on " + device_ + " went away (" + why + ")";
    out_.clear();
}

std::string SlcanTransport::take_notice() {
    std::string n;
    n.swap(notice_);
    return n;
}

// Writes directly, past out_, so a caller with bytes still in out_ must put them in front, as
// close() does. On false, part of the bytes may already have gone out.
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

void SlcanTransport::settle(bool taken, Clock::time_point now) {
    const Written w = in_flight_.front();
    in_flight_.pop_front();
    if (taken) {
        ++stats_.taken;
        // The first requeued_ entries of waiting_ are refused frames due to be sent again. If A
        // and B share an ID, A is refused and B then taken, A is found here and B counts as having
        // overtaken it.
        const auto requeued_end = waiting_.begin() + std::ptrdiff_t(requeued_);
        if (std::any_of(waiting_.begin(), requeued_end,
                        [&](const Frame& f) { return f.id == w.frame.id && f.extended == w.frame.extended; }))
            ++stats_.overtaken;
        // Stops at kCarefulRun, since write_allowed() only asks whether the run has reached it.
        if (taken_run_ < kCarefulRun) ++taken_run_;
        refusing_ = false;
        return;
    }
    ++stats_.refused;
    taken_run_ = 0;
    // Only the first refusal of a run starts the give-up clock; restarting it at every BEL would
    // keep check_stuck() from ever reaching give_up_ms.
    if (!refusing_) {
        refusing_ = true;
        refusing_since_ = now;
    }
    write_after_ = now + Ms(options_.backoff_ms);
    if (w.abandoned) return;
    // Answers come in order, so refused frames go back in the order sent.
    waiting_.insert(waiting_.begin() + std::ptrdiff_t(requeued_), w.frame);
    ++requeued_;
    ++stats_.resent;
}

void SlcanTransport::read_available(std::vector<Answer>& answers) {
    std::array<uint8_t, kReadChunk> buf;
    for (;;) {
        // A raw terminal (VMIN 0) answers 0, not EAGAIN, when nothing is
        // left to read; a hang-up shows in poll or as an error.
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            fail(std::strerror(errno));
            return;
        }
        if (n <= 0) return;
        std::vector<Answer> got;
        decoder_.feed(buf.data(), size_t(n), got);
        const auto now = Clock::now();
        for (Answer& a : got) {
            const bool transmit_answer =
                a.kind == Answer::Kind::Ok || a.kind == Answer::Kind::Refused || a.kind == Answer::Kind::Sent;
            if (a.kind == Answer::Kind::Frame)
                rx_.push_back(a.frame);
            else if (transmitting_ && transmit_answer && !in_flight_.empty())
                settle(a.kind != Answer::Kind::Refused, now);
            else if (transmitting_ && a.kind == Answer::Kind::Refused)
                ++stats_.refused;  // unattributable
            else
                answers.push_back(std::move(a));
        }
        // A short read means the device had no more for now; a full buffer may have left some
        // behind, so read again.
        if (size_t(n) < buf.size()) return;
    }
}

void SlcanTransport::write_allowed(Clock::time_point now) {
    if (fd_ < 0 || !failure_.empty() || !transmitting_) return;
    if (now >= write_after_) {
        // After 63 frames taken in a row the window is still 1; the 64th opens it to
        // options_.window, and one refusal sets it back to 1.
        const size_t window = taken_run_ >= kCarefulRun ? options_.window : 1;
        while (!waiting_.empty() && (!answers_transmits_ || in_flight_.size() < window)) {
            out_ += slcan::encode_frame(waiting_.front());
            if (answers_transmits_)
                in_flight_.push_back({waiting_.front(), now, false});
            else
                ++stats_.unanswered;
            waiting_.pop_front();
            // The next refusal must go to the very front again. With A written and B, C waiting, a
            // refused A goes in at 0, giving A, B, C; a count left at 1 would give B, A, C.
            requeued_ = 0;
        }
    }
    while (!out_.empty()) {
        const ssize_t n = ::write(fd_, out_.data(), out_.size());
        if (n > 0) {
            out_.erase(0, size_t(n));
            if (out_.empty()) drained_at_ = now;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) fail(std::strerror(errno));
        return;
    }
}

void SlcanTransport::check_stuck(Clock::time_point now) {
    // The clock runs from the later of encoding the frame and emptying out_, since an adapter
    // cannot answer bytes it has not been given. A frame encoded at 0 ms and drained at 100 ms is
    // judged at 350 ms with the default 250 ms.
    if (answers_transmits_ && stats_.taken == 0 && stats_.refused == 0 && !in_flight_.empty() && out_.empty() &&
        now - std::max(in_flight_.front().at, drained_at_) >= Ms(options_.transmit_answer_timeout_ms)) {
        // Never one answer to a transmit command: this firmware does not
        // answer them, so what was written has gone as far as can be known.
        answers_transmits_ = false;
        stats_.unanswered += in_flight_.size();
        in_flight_.clear();
        notice_ =
            "the adapter on " + device_ + " does not answer transmit commands; frames it refuses cannot be sent again";
        return;
    }
    if (!refusing_ || now - refusing_since_ < Ms(options_.give_up_ms)) return;
    uint64_t dropped = waiting_.size();
    waiting_.clear();
    // Abandoned entries stay in in_flight_, because their answers are still to come and would
    // otherwise be matched to later frames. The flag also keeps them from being counted as dropped
    // twice.
    for (Written& w : in_flight_) {
        if (!w.abandoned) ++dropped;
        w.abandoned = true;
    }
    // Starts a new period, so an adapter that goes on refusing causes a notice per give_up_ms at
    // most, not one per pump().
    refusing_since_ = now;
    if (dropped == 0) return;
    stats_.dropped += dropped;
    notice_ = "the adapter on " + device_ + " refused every frame for " + std::to_string(options_.give_up_ms) +
              " ms (is the bus connected, terminated and at the adapter's bit rate?); " + std::to_string(dropped) +
              " frames dropped";
}

// With nothing held the caller's full time-out stands. Otherwise the wait is at most kHeldPollMs,
// or less when a back-off ends sooner, rounded up so that poll() does not wake just before it.
uint32_t SlcanTransport::wait_for_write_ms(Clock::time_point now, uint32_t timeout_ms) const {
    if (backlog() == 0) return timeout_ms;
    uint32_t wait = std::min(timeout_ms, kHeldPollMs);
    if (write_after_ > now && !waiting_.empty())
        wait = std::min<uint32_t>(wait, uint32_t(std::chrono::duration_cast<Ms>(write_after_ - now).count() + 1));
    return wait;
}

void SlcanTransport::pump(uint32_t timeout_ms, std::vector<Answer>& answers) {
    if (fd_ < 0 || !failure_.empty()) return;
    write_allowed(Clock::now());
    // POLLOUT is asked for only while bytes are left over; an idle device is nearly always
    // writable and would end every poll at once.
    const short events = short(POLLIN | (out_.empty() ? 0 : POLLOUT));
    pollfd p{fd_, events, 0};
    const int ready = poll(&p, 1, int(wait_for_write_ms(Clock::now(), timeout_ms)));
    // Read before looking at the hang-up, so frames that arrived just ahead of it still reach rx_.
    if (ready > 0 && (p.revents & POLLIN)) read_available(answers);
    if (ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) fail("the device hung up");
    const auto now = Clock::now();
    // Answers just read may have made room in the window, and check_stuck() has to judge the state
    // after them.
    write_allowed(now);
    check_stuck(now);
}

// Works only while transmitting_ is false. It leaves answered alone on a time-out, so the caller
// sets it to false first and can then tell silence from a refusal.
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

bool SlcanTransport::send(const Frame& frame) {
    if (fd_ < 0 || !failure_.empty() || !frame.valid() || backlog() >= kMaxBacklog) return false;
    waiting_.push_back(frame);
    std::vector<Answer> ignored;
    // A zero time-out writes what the window allows and collects answers without waiting. The true
    // that follows says the frame was queued, not that the adapter took it.
    pump(0, ignored);
    return true;
}

std::optional<Frame> SlcanTransport::receive(uint32_t timeout_ms) {
    const auto deadline = after_ms(timeout_ms);
    // Pumps at least once when rx_ is empty, even with a time-out of 0. pump() may return early
    // for a transmit answer alone, hence the loop up to the deadline.
    do {
        if (!rx_.empty()) {
            Frame f = rx_.front();
            rx_.pop_front();
            return f;
        }
        std::vector<Answer> ignored;
        pump(ms_left(deadline), ignored);
    } while (fd_ >= 0 && failure_.empty() && (!rx_.empty() || ms_left(deadline) > 0));
    // Reached with frames in rx_ when the device failed in the same pump() that read them; they
    // are still delivered, one per call.
    if (!rx_.empty()) {
        Frame f = rx_.front();
        rx_.pop_front();
        return f;
    }
    return std::nullopt;
}

}  // namespace canlink
