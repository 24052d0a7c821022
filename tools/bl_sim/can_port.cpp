/*
 * Connects the modelled CAN bus to what lies outside the simulation: a host on an SLCAN pty, other
 * processes on a bus socket, a log and a statistics file. open sets up the parts the options ask
 * for and ties them to bus nodes through callbacks. service then polls the pty and the socket,
 * queues what they bring on those nodes, applies faults and reports changed counters. Frames
 * completed on the bus return through the node callbacks, which forward and log them. The
 * callbacks hold a plain pointer to the port, and the bus holds pointers to its nodes.
 */
#include "can_port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cstring>

#include "candump_log.h"
#include "event_json.h"
#include "board.h"
#include "slcan_pty.h"
#include "wire_frame.h"

namespace blsim {

namespace {

constexpr mode_t kLockMode = 0644;
constexpr sim::Time kNsPerMs = sim::ms(1);
constexpr sim::Time kNsPerUs = 1000;

// Sent along with packets and compared in the receiving process, so it has to come from a clock
// that all processes on the machine share, not from virtual time.
int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr sim::Time kStatsPeriod = sim::ms(1000);
constexpr uint64_t kPercent = 100;

// The figures as one JSON object, replaced whole (a reader never sees half).
void write_stats_file(const std::string& path, const sim::Event& e) {
    // Written beside the target so that the rename stays within one directory. If closing fails,
    // the previous figures stay in place.
    const std::string temp = path + ".new";
    std::FILE* f = std::fopen(temp.c_str(), "w");
    if (!f) return;
    write_event_line(f, e);
    if (std::fclose(f) == 0) std::rename(temp.c_str(), path.c_str());
}

int64_t wall_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

CanPort::CanPort(sim::Runner& runner)
    : runner_(runner),
      adapter_node_("slcan adapter", false), peers_node_("bus socket", true, SIZE_MAX), app_node_("application", false) {}

std::unique_ptr<CanPort> CanPort::open(sim::Runner& runner, const CanOptions& o, std::string& error) {
    std::unique_ptr<CanPort> p(new CanPort(runner));
    // Stays valid after the return, since moving the unique_ptr does not move the object.
    CanPort* self = p.get();
    if (!o.log_path.empty()) {
        p->log_ = canlink::CandumpLog::open(o.log_path, runner.can_bus().name(), error);
        if (!p->log_) return nullptr;
    }
    if (!o.slcan_path.empty()) {
        const std::string lock = o.slcan_path + ".lock";
        p->claim_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockMode);
        // Does not wait: a second process on the same path fails here at once instead of hanging.
        if (p->claim_ < 0 || flock(p->claim_, LOCK_EX | LOCK_NB) != 0) {
            error = errno == EWOULDBLOCK ? o.slcan_path + " is in use by another bl_sim"
                                         : "cannot lock " + lock + ": " + std::strerror(errno);
            return nullptr;
        }
        // Recorded only once the lock is held, so destroying a port that failed to get it does not
        // remove the other process's lock file.
        p->claim_path_ = lock;
        canlink::slcan::AdapterConfig config;
        // False when the channel is not open at the bus's rate or the node's queue is full;
        // nothing is queued then.
        const auto to_bus = [self](const canlink::Frame& f) {
            return self->host_on_bus() && self->adapter_node_.send_at(self->runner_.now(), canlink::to_wire(f));
        };
        p->pty_ = canlink::SlcanPty::open(o.slcan_path, config, to_bus, error, canlink::SlcanPty::kDefaultMaxPending,
                                          [self] { return self->adapter_has_room(); });
        if (!p->pty_) return nullptr;
    }
    if (!o.bus_path.empty()) {
        p->socket_ = BusSocket::join(o.bus_path, error);
        if (!p->socket_) return nullptr;
        p->uid_ = o.uid;
        p->socket_->on_hello = [self](const BusHello& h) { self->heard_of(h); };
        p->socket_->announce(o.uid);
    }

    p->adapter_node_.on_bus = [self] { return self->host_on_bus(); };
    p->adapter_node_.on_received = [self](sim::Time t, const sim::CanWireFrame& f) {
        self->to_host(t, f);
        self->log(t, f);
    };
    p->adapter_node_.on_sent = [self](sim::Time t, const sim::CanWireFrame& f) {
        self->adapter_moved_ = t;
        ++self->frames_on_bus_;
        self->log(t, f);
    };
    // Frames that came from the other processes stay on the bus until they
    // are through, even if those processes have left meanwhile.
    p->peers_node_.on_bus = [self] { return self->socket_ && (self->socket_->has_peers() || self->peers_node_.queued()); };
    p->peers_node_.on_received = [self](sim::Time t, const sim::CanWireFrame& f) {
        self->to_peers(t, f);
        self->log(t, f);
    };
    p->peers_node_.on_sent = [self](sim::Time t, const sim::CanWireFrame& f) { self->log(t, f); };

    p->app_node_.on_bus = [self] { return self->app_running_; };
    for (const BusFault& f : o.faults) p->faults_.add(f);
    p->stats_path_ = o.stats_path;

    // The wall time that matches virtual time 0, from which log stamps are derived. If the wall
    // clock reads 5000000 us at virtual time 2000000 ns, the origin is 4998000, and a frame at
    // 3000000 ns is logged as 5001000.
    p->wall_origin_us_ = wall_us() - int64_t(runner.now() / kNsPerUs);
    if (p->pty_) runner.can_bus().attach(&p->adapter_node_);
    if (p->socket_) runner.can_bus().attach(&p->peers_node_);
    // Attached in every configuration; app_running_ alone decides whether it takes part.
    runner.can_bus().attach(&p->app_node_);
    if (o.peers_node_id != 0) {
        p->builtin_peers_ = std::make_unique<BuiltinPeers>(runner, o.peers_node_id);
        p->builtin_peers_->on_frame = [self](sim::Time t, const sim::CanWireFrame& f) { self->log(t, f); };
        p->builtin_peers_->attach();
    }
    return p;
}

CanPort::~CanPort() {
    builtin_peers_.reset();
    // The nodes are members of this object, so the bus has to let go of them before they are
    // destroyed.
    runner_.can_bus().detach(&adapter_node_);
    runner_.can_bus().detach(&peers_node_);
    runner_.can_bus().detach(&app_node_);
    // The closing figures read the pty's counters, so they come before the reset.
    if (pty_) report_delivery(runner_.now());
    pty_.reset();
    // Removed while the lock is still held; once it is released, another process may own the file
    // at this path.
    if (!claim_path_.empty()) ::unlink(claim_path_.c_str());
    if (claim_ >= 0) ::close(claim_);
}

const std::string& CanPort::slave_name() const {
    // Static, so that the returned reference outlives the call when there is no pty.
    static const std::string none;
    return pty_ ? pty_->slave_name() : none;
}

bool CanPort::adapter_has_room() {
    const sim::Time now = runner_.now();
    if (adapter_node_.queued() < BusNode::kMaxQueued) {
        adapter_moved_ = now;
        return true;
    }
    // The queue is full. It reports no room until nothing has moved for kStuckAfter, then claims
    // room all the same, so that waiting frames reach send_at and are refused there rather than
    // held back forever.
    return now - adapter_moved_ >= kStuckAfter;
}

void CanPort::report_refusals(sim::Time now) {
    // The adapter keeps a running total, so the event carries the growth since the last call.
    // Going from 5 to 8 gives frames 3 and total 8. The warning on stderr appears once per port.
    const uint64_t total = pty_->adapter().frames_refused();
    if (total == refusals_reported_) return;
    const uint64_t fresh = total - refusals_reported_;
    refusals_reported_ = total;
    if (note) {
        sim::Event e;
        e.t = now;
        e.name = "slcan_refused";
        e.fields = {{"frames", std::to_string(fresh), false}, {"total", std::to_string(total), false}};
        note(e);
    }
    if (refusal_warned_) return;
    refusal_warned_ = true;
    std::fprintf(stderr,
                 "bl_sim: warning: the SLCAN adapter refused %llu frame(s) of the host with BEL (malformed, channel "
                 "not open, or nobody acknowledges its frames); the total is reported at exit\n",
                 static_cast<unsigned long long>(fresh));
}

void CanPort::apply_faults(sim::Time now) {
    if (faults_.empty()) return;
    for (const BusFault& f : faults_.apply_due(now, runner_.can_bus(), runner_.board().fdcan1)) {
        if (!note) continue;
        sim::Event e;
        e.t = now;
        e.name = "can_fault";
        e.fields = {{"kind", bus_fault_name(f.kind), true}, {"count", std::to_string(f.count), false}};
        note(e);
    }
}

void CanPort::report_board_errors(sim::Time now) {
    const sim::FdcanStats& st = runner_.board().fdcan1.stats();
    // One sum is enough to notice that one of the three counters has grown. It is remembered even
    // when no note callback is set.
    const uint64_t seen = st.tx_errors + st.rx_errors + st.bus_off_entries;
    if (seen == board_errors_seen_) return;
    board_errors_seen_ = seen;
    if (!note) return;
    sim::Event e;
    e.t = now;
    e.name = "can_errors";
    e.fields = {{"tx_errors", std::to_string(st.tx_errors), false},
                {"rx_errors", std::to_string(st.rx_errors), false},
                {"bus_off", std::to_string(st.bus_off_entries), false}};
    note(e);
}

// Only the bus load covers the time since the previous report; the other figures are running
// totals. With the bus busy for 250 ms of 1000 ms, the load is 25.
void CanPort::report_delivery(sim::Time now) {
    const sim::Time period = now - last_stats_;
    const sim::Time busy = adapter_node_.busy_time() - busy_at_last_stats_;
    busy_at_last_stats_ = adapter_node_.busy_time();
    last_stats_ = now;
    next_stats_ = now + kStatsPeriod;
    const auto& a = pty_->adapter();
    const auto& p = pty_->stats();
    // The destructor can report at the same virtual time as the last periodic report, which leaves
    // a period of 0.
    const uint64_t load_pct = period > 0 ? uint64_t(busy * kPercent / period) : 0;
    sim::Event e;
    e.t = now;
    e.name = "slcan_stats";
    e.fields = {{"frames_from_host", std::to_string(a.frames_taken()), false},
                {"frames_on_bus", std::to_string(frames_on_bus_), false},
                {"not_acked", std::to_string(adapter_node_.ack_errors()), false},
                {"refused", std::to_string(a.frames_refused()), false},
                {"frames_to_host", std::to_string(p.frames_to_host), false},
                {"to_host_dropped", std::to_string(p.frames_dropped), false},
                {"bus_load_pct", std::to_string(load_pct), false}};
    if (note) note(e);
    if (!stats_path_.empty()) write_stats_file(stats_path_, e);
}

bool CanPort::host_on_bus() const {
    if (!pty_) return false;
    const auto& a = pty_->adapter();
    return a.is_open() && a.rate_matches_bus();
}

void CanPort::service() {
    const sim::Time now = runner_.now();
    if (pty_) {
        pty_->service();
        // A closed channel takes its unsent frames with it, as an
        // adapter's controller does when it leaves the bus.
        if (!host_on_bus()) adapter_node_.clear();
        report_refusals(now);
        // No periodic reports are made while the channel is closed, so the first one after it
        // opens again averages the load over the whole gap.
        if (now >= next_stats_ && host_on_bus()) report_delivery(now);
    }
    apply_faults(now);
    report_board_errors(now);
    if (!socket_) return;
    // The socket appends to this vector, so the packets of the last call must go first.
    incoming_.clear();
    socket_->service(incoming_);
    const int64_t mono_now = monotonic_ns();
    for (const BusPacket& p : incoming_) {
        // The sender's completion time on this process's clock; a frame
        // from the past contends at once.
        const int64_t age = mono_now - p.mono_ns;
        // At virtual time 10 ms, a packet 2 ms old is placed at 8 ms. One older than the
        // simulation itself gets 0, because the subtraction would go below zero. A stamp ahead of
        // this clock gives a time after now.
        sim::Time at = age <= 0 ? now + sim::Time(-age) : (sim::Time(age) > now ? 0 : now - sim::Time(age));
        // The two clocks are read at slightly different moments, so a later packet can work out
        // earlier than the one before. As the node's queue sorts by time, that would swap them;
        // raised to the previous time, they tie and keep their order.
        at = std::max(at, last_remote_at_);
        last_remote_at_ = at;
        peers_node_.send_at(at, p.frame);
    }
}

void CanPort::heard_of(const BusHello& hello) {
    if (hello.uid != uid_) return;
    // Hellos repeat after a rejoin and with every answer, so each process ID is warned about once.
    if (std::find(twins_warned_.begin(), twins_warned_.end(), hello.pid) != twins_warned_.end()) return;
    twins_warned_.push_back(hello.pid);
    std::fprintf(stderr,
                 "bl_sim: warning: process %u on the bus has this board's unique ID %08x %08x %08x: the two boards "
                 "will be taken for one node; give each its own --uid\n",
                 unsigned(hello.pid), unsigned(hello.uid[0]), unsigned(hello.uid[1]), unsigned(hello.uid[2]));
}

void CanPort::to_host(sim::Time t, const sim::CanWireFrame& f) {
    if (pty_) pty_->bus_frame(canlink::from_wire(f), t / kNsPerMs);
}

void CanPort::to_peers(sim::Time t, const sim::CanWireFrame& f) {
    if (!socket_ || !socket_->has_peers()) return;
    BusPacket p;
    p.frame = f;
    // The reverse of the conversion in service: a frame that completed 3 ms of virtual time ago is
    // stamped 3 ms before the current monotonic time.
    p.mono_ns = monotonic_ns() - int64_t(runner_.now() - t);
    socket_->send(p);
}

void CanPort::log(sim::Time t, const sim::CanWireFrame& f) {
    // Several nodes can report the same frame, each with the same completion time. Frames on one
    // bus complete one after another, so an equal time marks a repeat and the frame is logged
    // once.
    if (!log_ || t == last_logged_) return;
    last_logged_ = t;
    ++stats_.frames_logged;
    if (!log_->write(canlink::from_wire(f), uint64_t(wall_origin_us_) + t / kNsPerUs)) stats_.log_failed = true;
}

CanPortStats CanPort::stats() const {
    // Counters owned by the pty and the socket are read at the time of the call; the copy leaves
    // stats_ unchanged, so repeated calls do not add the dropped packets twice.
    CanPortStats s = stats_;
    if (pty_) {
        s.frames_to_host_dropped = pty_->stats().frames_dropped;
        s.frames_refused = pty_->adapter().frames_refused();
    }
    if (socket_) s.packets_dropped += socket_->dropped();
    return s;
}

}  // namespace blsim
