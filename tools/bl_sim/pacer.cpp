#include "pacer.h"

#include <cstdio>
#include <thread>

#include "flash_file.h"
#include "pty_port.h"
#include "uart_line.h"

namespace blsim {

namespace {

// Bytes cross at slice boundaries: 1 ms is about a byte time at 9600 bit/s,
// far below what a host's own scheduling adds. With no byte on the line
// for kQuietAfter the slice grows, so a waiting board costs few wake-ups;
// the first byte of the host then waits at most kQuietSlice.
constexpr sim::Time kSlice = sim::ms(1);
constexpr sim::Time kQuietSlice = sim::ms(10);
constexpr sim::Time kQuietAfter = sim::ms(100);
// Further behind the wall clock than this (a slow host, a long flash
// operation), the pacing restarts from now instead of racing to catch up.
constexpr std::chrono::milliseconds kMaxLag{200};
constexpr std::chrono::seconds kWarningGap{10};
constexpr size_t kChunk = 256;
// The machine's timeline is kept for tests; a long-running simulator
// prints events as they happen and forgets them.
constexpr size_t kMaxTimeline = 4096;

sim::Event event(sim::Time t, const char* name, std::vector<sim::Event::Field> fields) {
    sim::Event e;
    e.t = t;
    e.name = name;
    e.fields = std::move(fields);
    return e;
}

}  // namespace

Pacer::Pacer(sim::Runner& runner, PtyPort* port, FlashFile* flash, bool paced, const volatile std::sig_atomic_t* stop,
             volatile std::sig_atomic_t* request)
    : runner_(runner), port_(port), flash_(flash), paced_(paced), stop_(stop), request_(request) {}

void Pacer::on_time(sim::Time now) {
    bool traffic = false;
    if (port_) {
        follow_host_baud();
        traffic = exchange_bytes();
        report_drops(now);
    }
    if (on_slice) {
        on_slice();
        traffic = true;
    }
    if (traffic) last_traffic_ = now;
    next_ = now + (now - last_traffic_ < kQuietAfter ? kSlice : kQuietSlice);
    if (flash_ && !flash_->flush(flash_error_) && may_warn()) {
        std::fprintf(stderr, "bl_sim: warning: %s\n", flash_error_.c_str());
    }
    sim::Runner& r = runner_;
    if (r.events().size() > kMaxTimeline) r.events().clear();
    if (paced_) wait_for_wall_clock(now);
    if (!r.running()) return;
    if (*stop_) return r.end_run(sim::BootEnd::TimeLimit, "stopped");
    if (take_request()) r.end_run(sim::BootEnd::ResetRequested, "reset by signal");
}

bool Pacer::take_request() {
    const Request r = Request(*request_);
    if (r == None) return false;
    *request_ = None;
    if (on_request) on_request(r);
    return true;
}

void Pacer::follow_host_baud() {
    uint32_t baud = port_->host_baud();
    if (baud == 0 || baud == applied_baud_) return;
    runner_.uart().set_baud(baud);
    applied_baud_ = baud;
}

bool Pacer::exchange_bytes() {
    uint8_t buf[kChunk];
    size_t n;
    bool moved = port_->pending() > 0;
    while ((n = port_->read_from_host(buf, sizeof buf)) > 0) {
        runner_.uart().send(buf, n);
        moved = true;
    }
    sim::UartPeer::RxByte b;
    n = 0;
    while (runner_.uart().take_byte(&b)) {
        moved = true;
        buf[n++] = b.value;
        if (n == sizeof buf) {
            port_->write_to_host(buf, n);
            n = 0;
        }
    }
    if (n || port_->pending()) port_->write_to_host(buf, n);
    return moved;
}

bool Pacer::may_warn() {
    const Clock::time_point wall = Clock::now();
    if (warned_ && wall - last_warning_ < kWarningGap) return false;
    warned_ = true;
    last_warning_ = wall;
    return true;
}

void Pacer::report_drops(sim::Time now) {
    const uint64_t total = port_->dropped();
    if (total == reported_drops_) return;
    const uint64_t fresh = total - reported_drops_;
    reported_drops_ = total;
    if (note) {
        note(event(now, "uart_host_drop",
                   {{"bytes", std::to_string(fresh), false}, {"total", std::to_string(total), false}}));
    }
    if (may_warn()) {
        std::fprintf(stderr,
                     "bl_sim: warning: the host program does not read the serial port: %llu byte(s) the board "
                     "sent were dropped (%llu in all)\n",
                     static_cast<unsigned long long>(fresh), static_cast<unsigned long long>(total));
    }
}

void Pacer::wait_for_wall_clock(sim::Time now) {
    const Clock::time_point wall = Clock::now();
    const Clock::time_point due = anchor_wall_ + std::chrono::nanoseconds(now - anchor_virtual_);
    if (anchored_ && wall - due <= kMaxLag) {
        // At most one slice of sleep: a stop request waits no longer than that.
        std::this_thread::sleep_until(due);
        return;
    }
    if (anchored_) {
        ++behind_count_;
        const long long lag_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall - due).count();
        if (note) {
            note(event(now, "pacing_behind",
                       {{"lag_ms", std::to_string(lag_ms), false}, {"count", std::to_string(behind_count_), false}}));
        }
        if (may_warn()) {
            std::fprintf(stderr,
                         "bl_sim: warning: the board fell %lld ms behind real time (%llu time(s) so far); it runs "
                         "slower than real time on this host, and time-outs seen by host programs stretch\n",
                         lag_ms, static_cast<unsigned long long>(behind_count_));
        }
    }
    anchored_ = true;
    anchor_wall_ = wall;
    anchor_virtual_ = now;
}

}  // namespace blsim
