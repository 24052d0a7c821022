#include "pacer.h"

#include <thread>

#include "pty_port.h"
#include "uart_line.h"

namespace blsim {

namespace {

// Bytes cross at slice boundaries: 1 ms is about a byte time at 9600 bit/s,
// far below what a host's own scheduling adds.
constexpr sim::Time kSlice = sim::ms(1);
// Further behind the wall clock than this (a slow host, a long flash
// operation), the pacing restarts from now instead of racing to catch up.
constexpr std::chrono::milliseconds kMaxLag{200};
constexpr size_t kChunk = 256;
// The machine's timeline is kept for tests; a long-running simulator
// prints events as they happen and forgets them.
constexpr size_t kMaxTimeline = 4096;

}  // namespace

Pacer::Pacer(PtyPort* port, bool paced, const volatile std::sig_atomic_t* stop)
    : port_(port), paced_(paced), stop_(stop) {}

void Pacer::on_time(sim::Time now) {
    next_ = now + kSlice;
    if (port_) {
        follow_host_baud();
        exchange_bytes();
    }
    auto& m = sim::machine();
    if (m.timeline.size() > kMaxTimeline) m.timeline.clear();
    if (paced_) wait_for_wall_clock(now);
    if (*stop_ && m.running()) m.end_run(sim::BootEnd::TimeLimit, "stopped");
}

void Pacer::follow_host_baud() {
    uint32_t baud = port_->host_baud();
    if (baud == 0 || baud == applied_baud_) return;
    sim::uart_peer().set_baud(baud);
    applied_baud_ = baud;
}

void Pacer::exchange_bytes() {
    uint8_t buf[kChunk];
    size_t n;
    while ((n = port_->read_from_host(buf, sizeof buf)) > 0) sim::uart_peer().send(buf, n);
    sim::UartPeer::RxByte b;
    n = 0;
    while (sim::uart_peer().take_byte(&b)) {
        buf[n++] = b.value;
        if (n == sizeof buf) {
            port_->write_to_host(buf, n);
            n = 0;
        }
    }
    if (n) port_->write_to_host(buf, n);
}

void Pacer::wait_for_wall_clock(sim::Time now) {
    Clock::time_point wall = Clock::now();
    if (!anchored_ || wall - (anchor_wall_ + std::chrono::nanoseconds(now - anchor_virtual_)) > kMaxLag) {
        anchored_ = true;
        anchor_wall_ = wall;
        anchor_virtual_ = now;
        return;
    }
    // At most one slice of sleep: a stop request waits no longer than that.
    std::this_thread::sleep_until(anchor_wall_ + std::chrono::nanoseconds(now - anchor_virtual_));
}

}  // namespace blsim
