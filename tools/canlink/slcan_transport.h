// A FrameTransport through an SLCAN (Lawicel) adapter on a serial device:
// any USB-CAN adapter with SLCAN firmware, or bl_sim's CAN pty.
//
// Nothing handed to send() is lost to the adapter. An adapter answers each
// transmit command in order: z or Z (some firmware: a bare CR) when it took
// the frame into its transmit queue, BEL when it refused it (queue full).
// The transport keeps every written frame until its answer has come, sends
// a refused one again after a short back-off, ahead of all frames not yet
// accepted, and tells (take_notice) when the adapter refuses everything for
// a long time, at which point it drops what it holds rather than block the
// caller forever.
//
// Order: frames of one UAVCAN transfer must reach the bus in the order
// sent. A frame written after one the adapter then refuses may already be
// taken, and re-sending the refused one would land behind it. So the
// transport writes one frame at a time (each waits for its answer) from
// the open and after every refusal, until the adapter has taken
// kCarefulRun frames in a row; only then does it keep a window of frames
// unanswered (SlcanOptions::window), so the adapter's turnaround costs no
// bus time. The price: the first refusal after such a run can let up to
// window - 1 frames overtake the refused one (counted in Stats::overtaken);
// the transfer they belong to is lost and its sender's time-out recovers
// it. An adapter that refuses often is therefore driven one frame at a
// time, in order.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "frame_transport.h"
#include "slcan.h"

namespace canlink {

struct SlcanOptions {
    // The serial rate; USB adapters and ptys ignore it, a UART-attached
    // adapter needs its own.
    uint32_t baud = 115200;
    uint8_t bit_rate_code = slcan::kBitRate1M;
    // How long the adapter may take to answer one command while opening.
    uint32_t answer_timeout_ms = 500;
    // Frames written and not yet answered. A USB full-speed adapter answers
    // in 1 ms frames, and its answers can lag 1 to 2 ms behind the writes;
    // at 1 Mbit/s an 8-byte extended frame takes about 130 us on the bus,
    // so 16 frames keep the bus busy through a 2 ms turnaround. It also
    // bounds what a full adapter can refuse behind its first refusal.
    size_t window = 16;
    // Wait after a refusal before writing again: about eight frame times
    // at 1 Mbit/s, for the adapter's queue to drain a little.
    uint32_t backoff_ms = 1;
    // Refusals without one frame taken for this long: the adapter keeps
    // refusing (no bus, no acknowledgement, channel closed); the frames
    // held are dropped and a notice says so.
    uint32_t give_up_ms = 1000;
    // A transmit command unanswered for this long: the adapter does not
    // answer transmit commands at all, and frames are written unacknowledged
    // from then on, as by a driver that ignores answers.
    uint32_t transmit_answer_timeout_ms = 250;
};

class SlcanTransport : public FrameTransport {
public:
    // Frames held (unanswered or waiting) beyond which send() refuses.
    static constexpr size_t kMaxBacklog = 4096;
    // Frames taken in a row after a refusal before the window opens again.
    static constexpr uint32_t kCarefulRun = 64;

    // Opens `device`, takes it for this process alone (a second opener gets
    // "port busy"), sets it raw and sends the open sequence: CR CR (ends
    // any half-sent command), C, S<rate>, O. nullptr with `error` when the
    // device cannot be had or the adapter does not answer or refuses.
    static std::unique_ptr<SlcanTransport> open(const std::string& device, const SlcanOptions& options,
                                                std::string& error);
    ~SlcanTransport() override;
    SlcanTransport(const SlcanTransport&) = delete;
    SlcanTransport& operator=(const SlcanTransport&) = delete;

    bool send(const Frame& frame) override;
    std::optional<Frame> receive(uint32_t timeout_ms) override;
    std::string name() const override { return "slcan:" + device_; }
    // Writes what is half-written, sends C, waits briefly for the adapter
    // to answer it, releases the lock and closes the device. Frames not yet
    // written are dropped.
    void close() override;
    size_t backlog() const override { return in_flight_.size() + waiting_.size(); }
    std::string failure() const override { return failure_; }
    std::string take_notice() override;

    struct Stats {
        uint64_t taken = 0;       // frames the adapter answered z/Z (or CR)
        uint64_t refused = 0;     // BEL answers to transmit commands
        uint64_t resent = 0;      // refused frames written again
        uint64_t dropped = 0;     // frames given up after give_up_ms of refusals
        uint64_t unanswered = 0;  // frames written to an adapter that does not answer
        uint64_t overtaken = 0;   // frames taken while one of their ID waited to be sent again
    };
    const Stats& stats() const { return stats_; }
    // Transmit commands the adapter refused (BEL) since opening.
    uint64_t refused() const { return stats_.refused; }

private:
    using Clock = std::chrono::steady_clock;
    SlcanTransport(int fd, std::string device, const SlcanOptions& options)
        : fd_(fd), device_(std::move(device)), options_(options) {}
    bool write_all(const std::string& bytes, uint32_t timeout_ms);
    // Reads what the device has within timeout_ms and decodes it: frames go
    // to rx_, transmit answers settle in_flight_, other answers are
    // returned. Writes what the window allows before and after waiting.
    void pump(uint32_t timeout_ms, std::vector<slcan::Answer>& answers);
    void read_available(std::vector<slcan::Answer>& answers);
    void settle(bool taken, Clock::time_point now);
    void write_allowed(Clock::time_point now);
    void check_stuck(Clock::time_point now);
    // When the next write may happen, for the wait in pump().
    uint32_t wait_for_write_ms(Clock::time_point now, uint32_t timeout_ms) const;
    void fail(const std::string& why);
    // Waits for the OK or BEL that answers one command; frames met on the
    // way are kept. False on BEL or when nothing came in time.
    bool expect_ok(uint32_t timeout_ms, bool& answered);
    bool start(const SlcanOptions& options, std::string& error);

    int fd_;
    std::string device_;
    SlcanOptions options_;
    slcan::SlcanDecoder decoder_;
    std::deque<Frame> rx_;
    // Transmit bookkeeping: written frames await their answers in order;
    // refused ones go back to the front of waiting_.
    struct Written {
        Frame frame;
        Clock::time_point at;
        bool abandoned;  // given up: not sent again if refused
    };
    std::deque<Written> in_flight_;
    std::deque<Frame> waiting_;
    std::string out_;            // bytes of written frames the device has not taken yet
    bool transmitting_ = false;  // past the open sequence: answers belong to frames
    bool answers_transmits_ = true;
    uint32_t taken_run_ = 0;  // frames taken since the open or the last refusal
    size_t requeued_ = 0;     // refused frames put back in this run of answers
    Clock::time_point write_after_{};
    Clock::time_point drained_at_{};  // when out_ last emptied
    Clock::time_point refusing_since_{};
    bool refusing_ = false;
    std::string failure_;
    std::string notice_;
    Stats stats_;
};

}  // namespace canlink
