/*
 * Turns bytes into timed frames on a wire and turns the wire's level back into bytes, with no
 * stepping from bit to bit. UartPeer::send() queues frames on to_board, each starting where the
 * one before ends. In the other direction, on_time() lets the sampler decode from_board: it finds
 * a falling edge, checks the middle of the start bit, then reads the level in the middle of each
 * later bit. The wire's version number ties the two halves together, telling a sampler when its
 * cached start edge is out of date.
 */
#include "uart_line.h"

#include <algorithm>

namespace sim {

namespace {
constexpr uint64_t kPsPerSecond = 1000000000000ull;
constexpr uint64_t kPsPerNs = 1000;
constexpr uint32_t kDefaultPeerBaud = 57600;
constexpr uint8_t kPeerDataBits = 8;
constexpr uint8_t kPeerStopBits = 1;

// Rounded up, so a bit boundary is the first nanosecond inside the bit.
Time ps_to_ns_ceil(uint64_t ps) { return (ps + kPsPerNs - 1) / kPsPerNs; }
}  // namespace

// Truncated to whole picoseconds: 57600 baud gives 17361111. A rate of 0 gives 0, which the
// sampler takes as never receiving.
uint64_t bit_time_ps(uint64_t baud) { return baud ? kPsPerSecond / baud : 0; }

// ------------------------------------------------------------------ frames

Time UartFrame::bit_start(unsigned i) const { return start + ps_to_ns_ceil(uint64_t(i) * bit_ps); }

// With 8 data bits and 1 stop bit this is the start of bit 10: at 57600 baud, 173611110 ps,
// rounded up to 173612 ns after the start.
Time UartFrame::end() const { return bit_start(1u + data_bits + stop_bits); }

// Level of bit i of a frame: start bit low, data LSB first, stop bits high.
static bool frame_bit(const UartFrame& f, unsigned i) {
    if (i == 0) return false;
    if (i <= f.data_bits) return (f.value >> (i - 1)) & 1u;
    return true;
}

// ------------------------------------------------------------------ wire

void UartWire::put(const UartFrame& f) {
    // Frames must be put in time order without overlap, because the searches below stop at the
    // first frame that fits.
    frames_.push_back(f);
    ++version_;
}

void UartWire::clear() {
    frames_.clear();
    ++version_;
}

void UartWire::cut(Time t) {
    while (!frames_.empty() && frames_.back().start >= t) frames_.pop_back();
    // The minimum keeps an earlier cut, so a second call cannot lengthen a frame already stopped.
    if (!frames_.empty() && frames_.back().end() > t) frames_.back().cut = std::min(frames_.back().cut, t);
    ++version_;
}

Time UartWire::busy_until() const {
    if (frames_.empty()) return 0;
    return std::min(frames_.back().end(), frames_.back().cut);
}

// version_ stays the same: a frame that ended by t cannot affect a hunt starting at t or later, so
// cached edges remain valid.
void UartWire::prune(Time t) {
    while (!frames_.empty() && frames_.front().end() <= t) frames_.pop_front();
}

bool UartWire::level(Time t) const {
    for (const UartFrame& f : frames_) {
        if (t < f.start) return true;
        // Moves on instead of returning high, since after a cut the next frame may begin before
        // this one's nominal end.
        if (t >= f.end() || t >= f.cut) continue;
        // The largest i with bit_start(i) <= t (bit_start rounds up).
        const unsigned i = unsigned(((t - f.start) * kPsPerNs) / f.bit_ps);
        return frame_bit(f, i);
    }
    return true;
}

Time UartWire::next_falling_edge(Time t) const {
    for (const UartFrame& f : frames_) {
        if (f.end() <= t || f.start >= f.cut) continue;
        // Frames never overlap and end high, so each start bit is an edge;
        // inside a frame an edge is a 1 followed by a 0.
        for (unsigned i = 0; i <= f.data_bits; ++i) {
            const Time edge = f.bit_start(i);
            if (edge >= f.cut) break;
            if (edge < t || frame_bit(f, i)) continue;
            // For value 0x01 the edges are bit 0 (the start bit) and bit 2, the first low bit
            // after the high bit 1.
            if (i == 0 || frame_bit(f, i - 1)) return edge;
        }
    }
    return kNever;
}

// ------------------------------------------------------------------ sampler

void UartSampler::set_format(uint64_t bit_ps, uint8_t data_bits) {
    bit_ps_ = bit_ps;
    data_bits_ = data_bits;
    // Forces a new search, as the glitch check in find_start() depends on the bit time.
    cached_version_ = ~0ull;
}

void UartSampler::restart(Time t) {
    enabled_ = true;
    hunt_from_ = t;
    cached_version_ = ~0ull;
}

Time UartSampler::sample_time(Time edge, unsigned bit) const {
    // Measured from the edge each time, so rounding does not add up over a frame. At 57600 baud
    // bit 0 is sampled 8680 ns after the edge and bit 9 at 164930 ns.
    return edge + (uint64_t(bit) * bit_ps_ + bit_ps_ / 2) / kPsPerNs;
}

Time UartSampler::find_start(const UartWire& wire) const {
    // The key does not identify the wire, so a sampler must stay with one wire.
    if (cached_version_ == wire.version() && cached_hunt_ == hunt_from_) return cached_edge_;
    Time edge = wire.next_falling_edge(hunt_from_);
    // A start bit that reads high in its middle was a glitch: hunt on.
    while (edge != kNever && wire.level(sample_time(edge, 0))) edge = wire.next_falling_edge(sample_time(edge, 0));
    cached_version_ = wire.version();
    cached_hunt_ = hunt_from_;
    cached_edge_ = edge;
    return edge;
}

Time UartSampler::next_event(const UartWire& wire) const {
    if (!enabled_ || bit_ps_ == 0) return kNever;
    const Time edge = find_start(wire);
    // Bit 1 + data_bits_ is the first stop bit; a second one is not checked.
    return edge == kNever ? kNever : sample_time(edge, 1u + data_bits_);
}

bool UartSampler::take(const UartWire& wire, Time now, Byte* out) {
    const Time done = next_event(wire);
    if (done == kNever || done > now) return false;
    const Time edge = find_start(wire);
    uint16_t value = 0;
    for (unsigned i = 0; i < data_bits_; ++i) {
        if (wire.level(sample_time(edge, i + 1))) value |= uint16_t(1u << i);
    }
    *out = Byte{done, edge, value, !wire.level(done)};
    // Resuming in the middle of the stop bit leaves half a bit of margin to catch a start bit that
    // follows at once, even from a slightly faster sender.
    hunt_from_ = done;
    return true;
}

bool UartSampler::busy(const UartWire& wire, Time t) const {
    if (!enabled_ || bit_ps_ == 0) return false;
    const Time edge = find_start(wire);
    return edge != kNever && edge <= t && t < sample_time(edge, 1u + data_bits_);
}

// ------------------------------------------------------------------ peer

UartPeer::UartPeer(ModelContext& ctx, UartLine& line) : ctx_(ctx), line_(line) { clear(); }

// The constructor relies on this to enable the sampler, which starts out disabled.
void UartPeer::clear() {
    baud_ = kDefaultPeerBaud;
    line_.to_board.clear();
    line_.from_board.clear();
    rx_.clear();
    history_.clear();
    drop_ = corrupt_ = 0;
    corrupt_mask_ = 0;
    rx_sampler_.set_format(bit_time_ps(baud_), kPeerDataBits);
    rx_sampler_.restart(ctx_.now());
}

void UartPeer::set_baud(uint32_t baud) {
    baud_ = baud;
    rx_sampler_.set_format(bit_time_ps(baud_), kPeerDataBits);
    // A byte partly received at this moment is abandoned, and a later falling edge inside it may
    // be taken for a start bit.
    rx_sampler_.restart(ctx_.now());
}

void UartPeer::send(const uint8_t* data, size_t n) {
    // A bit time of 0 must not reach the wire, because level() divides by it.
    if (baud_ == 0) return;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = data[i];
        // Dropping comes first and uses up no corruption count: with one of each set, the first
        // byte vanishes and the second is altered. A dropped byte leaves no gap on the line.
        if (drop_) {
            --drop_;
            continue;
        }
        if (corrupt_) {
            --corrupt_;
            b ^= corrupt_mask_;
        }
        UartFrame f{};
        f.start = std::max(ctx_.now(), line_.to_board.busy_until());
        f.bit_ps = bit_time_ps(baud_);
        f.value = b;
        f.data_bits = kPeerDataBits;
        f.stop_bits = kPeerStopBits;
        line_.to_board.put(f);
    }
}

void UartPeer::send(std::initializer_list<uint8_t> bytes) { send(bytes.begin(), bytes.size()); }

void UartPeer::send(const std::vector<uint8_t>& bytes) { send(bytes.data(), bytes.size()); }

Time UartPeer::tx_done_time() const { return std::max(ctx_.now(), line_.to_board.busy_until()); }

std::vector<uint8_t> UartPeer::take(size_t max) {
    std::vector<uint8_t> out;
    while (!rx_.empty() && out.size() < max) {
        out.push_back(rx_.front().value);
        rx_.pop_front();
    }
    return out;
}

bool UartPeer::take_byte(RxByte* out) {
    if (rx_.empty()) return false;
    *out = rx_.front();
    rx_.pop_front();
    return true;
}

Time UartPeer::next_event() const { return rx_sampler_.next_event(line_.from_board); }

void UartPeer::on_time(Time now) {
    UartSampler::Byte b;
    // Loops because several bytes may have completed by now.
    while (rx_sampler_.take(line_.from_board, now, &b)) {
        const RxByte r{b.t, uint8_t(b.value), b.framing_error};
        rx_.push_back(r);
        history_.push_back(r);
    }
    // The frame just decoded usually stays until a later call, as hunting resumes before its stop
    // bit ends.
    line_.from_board.prune(rx_sampler_.hunt_from());
}

}  // namespace sim
