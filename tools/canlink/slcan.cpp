/*
 * Turns CAN frames and adapter commands into SLCAN text and back, for both ends of the serial
 * line. A host builds its commands with the cmd_ functions and encode_frame(), and gives the bytes
 * that come back to SlcanDecoder, which cuts them into answers. SlcanAdapter plays the device:
 * host_bytes() gathers a line and command() acts on it, while bus_frame() carries frames the other
 * way. Its open, listen-only and bit rate state decides which frames pass. Both classes keep an
 * unfinished line between calls, so input may be split anywhere.
 */
#include "slcan.h"

#include <array>
#include <utility>

#include "hex.h"

namespace canlink::slcan {

namespace {

// Indexed by the digit of the S command: S4 selects 125000 bit/s and S8 1000000.
constexpr std::array<uint32_t, kMaxBitRateCode + 1> kBitRates = {10000,  20000,  50000,  100000, 125000,
                                                                 250000, 500000, 800000, 1000000};

constexpr size_t kStdIdDigits = 3;
constexpr size_t kExtIdDigits = 8;
constexpr size_t kTimestampDigits = 4;
constexpr size_t kByteDigits = 2;
// The longest command a host sends: T, 8 id digits, dlc, 16 data digits.
// Anything longer is junk and is refused as a whole.
constexpr size_t kMaxLine = 1 + kExtIdDigits + 1 + kMaxDlc * kByteDigits;
constexpr char kLineFeed = '\n';

bool is_frame_letter(char c) { return c == 't' || c == 'T' || c == 'r' || c == 'R'; }

// The command letter for a frame's format and kind.
char frame_letter(const Frame& f) {
    if (f.rtr) return f.extended ? 'R' : 'r';
    return f.extended ? 'T' : 't';
}

// Id 0x123 with data DE AD becomes t1232DEAD: letter, id, dlc, data. A remote request with dlc 2
// stops at r1232. The frame must be valid(), which both callers check first, since a dlc above 8
// would read past the data.
std::string frame_text(const Frame& f) {
    std::string s(1, frame_letter(f));
    hex::append(s, f.id, f.extended ? kExtIdDigits : kStdIdDigits);
    hex::append(s, f.dlc, 1);
    if (!f.rtr)
        for (uint8_t i = 0; i < f.dlc; ++i) hex::append(s, f.data[i], kByteDigits);
    return s;
}

std::string line_of(char command) { return std::string(1, command) + kOk; }

}  // namespace

uint32_t bit_rate_of(uint8_t code) { return code <= kMaxBitRateCode ? kBitRates[code] : 0; }

std::string cmd_bit_rate(uint8_t code) {
    std::string s = "S";
    hex::append(s, code, 1);
    return s + kOk;
}
std::string cmd_open() { return line_of('O'); }
std::string cmd_close() { return line_of('C'); }
std::string cmd_status() { return line_of('F'); }
std::string cmd_version() { return line_of('V'); }
std::string cmd_serial_number() { return line_of('N'); }
std::string cmd_timestamps(bool on) { return std::string(on ? "Z1" : "Z0") + kOk; }

std::string encode_frame(const Frame& frame) {
    if (!frame.valid()) return {};
    return frame_text(frame) + kOk;
}

// `frame` is written only on success. For t1232DEAD the data starts at 5 and 4 characters remain,
// just what dlc 2 needs; 8 remaining would mean a timestamp follows. The dlc settles which it is,
// so any other length is refused.
bool decode_frame(const std::string& line, Frame& frame, std::optional<uint16_t>& timestamp_ms) {
    if (line.empty() || !is_frame_letter(line[0])) return false;
    Frame f;
    f.extended = line[0] == 'T' || line[0] == 'R';
    f.rtr = line[0] == 'r' || line[0] == 'R';
    const size_t id_digits = f.extended ? kExtIdDigits : kStdIdDigits;
    uint32_t dlc = 0;
    if (!hex::parse(line, 1, id_digits, f.id) || !hex::parse(line, 1 + id_digits, 1, dlc) || dlc > kMaxDlc)
        return false;
    f.dlc = uint8_t(dlc);
    const size_t data_start = 2 + id_digits;
    const size_t data_digits = f.rtr ? 0 : f.dlc * kByteDigits;
    // Cannot wrap below zero: the two parses above succeeded, so the line holds at least the
    // letter, the id and the dlc.
    const size_t rest = line.size() - data_start;
    if (rest != data_digits && rest != data_digits + kTimestampDigits) return false;
    for (uint8_t i = 0; i < f.dlc && !f.rtr; ++i) {
        uint32_t byte = 0;
        if (!hex::parse(line, data_start + i * kByteDigits, kByteDigits, byte)) return false;
        f.data[i] = uint8_t(byte);
    }
    // The digits can hold more than an id may: three reach 0xFFF against a limit of 0x7FF, and
    // eight exceed 29 bits.
    if (!f.valid()) return false;
    timestamp_ms.reset();
    if (rest != data_digits) {
        uint32_t ts = 0;
        if (!hex::parse(line, data_start + data_digits, kTimestampDigits, ts)) return false;
        timestamp_ms = uint16_t(ts);
    }
    frame = f;
    return true;
}

void SlcanDecoder::feed(const uint8_t* data, size_t n, std::vector<Answer>& out) {
    for (size_t i = 0; i < n; ++i) {
        const char c = char(data[i]);
        // A refusal is complete in this one character, with no kOk after it. Text gathered so far
        // is dropped with it, so that it cannot run into the next answer.
        if (c == kRefused) {
            line_.clear();
            Answer a;
            a.kind = Answer::Kind::Refused;
            out.push_back(a);
            continue;
        }
        if (c == kLineFeed) continue;
        if (c != kOk) {
            line_ += c;
            continue;
        }
        Answer a;
        a.text = std::move(line_);
        // A moved-from string has no guaranteed content, so it is emptied explicitly before the
        // next line is gathered.
        line_.clear();
        if (a.text.empty()) {
            a.kind = Answer::Kind::Ok;
        } else if (a.text == "z" || a.text == "Z") {
            a.kind = Answer::Kind::Sent;
        } else if (is_frame_letter(a.text[0])) {
            a.kind = decode_frame(a.text, a.frame, a.timestamp_ms) ? Answer::Kind::Frame : Answer::Kind::Malformed;
        } else {
            a.kind = Answer::Kind::Text;
        }
        out.push_back(std::move(a));
    }
}

SlcanAdapter::SlcanAdapter(AdapterConfig config, ToBus to_bus, ToHost to_host)
    : config_(std::move(config)),
      to_bus_(std::move(to_bus)),
      to_host_(std::move(to_host)),
      bit_rate_(config_.bus_bit_rate) {}

// Returns how many bytes were consumed. Fewer than `n` means that the bus has no room for the
// frame just gathered: its text stays in line_ and its closing kOk is not consumed, so the caller
// must offer the bytes from that kOk on again later.
size_t SlcanAdapter::host_bytes(const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const char c = char(data[i]);
        if (c == kLineFeed) continue;
        if (c != kOk) {
            // Characters beyond the longest command are dropped but remembered, so the line is
            // refused as a whole rather than obeyed in its shortened form. Its first letter is
            // kept and still picks the kind of refusal.
            if (line_.size() < kMaxLine)
                line_ += c;
            else
                overlong_ = true;
            continue;
        }
        if (!overlong_ && bus_room_ && waits_for_room(line_) && !bus_room_()) return i;
        if (!overlong_)
            command(line_);
        else if (is_frame_letter(line_[0]))
            refuse_frame();
        else
            refuse();
        line_.clear();
        overlong_ = false;
    }
    return n;
}

// True only for a frame that would really go to the bus. Everything else gets its answer or
// refusal at once, so a full bus does not hold up a close or a status request.
bool SlcanAdapter::waits_for_room(const std::string& line) const {
    if (line.empty() || !is_frame_letter(line[0]) || !open_ || listen_only_ || !rate_matches_bus()) return false;
    Frame f;
    std::optional<uint16_t> timestamp;
    return decode_frame(line, f, timestamp) && !timestamp;
}

void SlcanAdapter::command(const std::string& line) {
    if (line.empty()) return answer("");
    if (is_frame_letter(line[0])) return frame_command(line);
    const std::string args = line.substr(1);
    switch (line[0]) {
        case 'S': {
            const int code = args.size() == 1 ? hex::digit_value(args[0]) : -1;
            // The rate can be changed only while the channel is closed.
            if (open_ || code < 0 || code > kMaxBitRateCode) return refuse();
            bit_rate_ = uint8_t(code);
            return answer("");
        }
        case 'O':
        case 'L':
            if (open_ || !args.empty()) return refuse();
            open_ = true;
            listen_only_ = line[0] == 'L';
            return answer("");
        case 'C':
            if (!args.empty()) return refuse();
            open_ = false;
            listen_only_ = false;
            return answer("");
        case 'F': {
            if (!args.empty()) return refuse();
            std::string reply = "F";
            hex::append(reply, flags_, kByteDigits);
            // Reading the flags clears them, so each report covers the time since the one before.
            flags_ = 0;
            return answer(reply);
        }
        case 'V':
            if (!args.empty()) return refuse();
            return answer(config_.version);
        case 'N':
            if (!args.empty()) return refuse();
            return answer("N" + config_.serial);
        case 'Z':
            if (args != "0" && args != "1") return refuse();
            timestamps_ = args == "1";
            return answer("");
        default:
            return refuse();
    }
}

void SlcanAdapter::frame_command(const std::string& line) {
    Frame f;
    std::optional<uint16_t> timestamp;
    // A host never sends a timestamp: a line of frame plus four digits is
    // as malformed as any other wrong length.
    if (!open_ || listen_only_ || !decode_frame(line, f, timestamp) || timestamp) return refuse_frame();
    // The frame is handed over inside this condition; when the bus does not take it, the host sees
    // a refusal now and the flag in its next F reply.
    if (rate_matches_bus() && !to_bus_(f)) {
        raise_flags(kFlagTxFifoFull);
        return refuse_frame();
    }
    if (rate_matches_bus()) ++frames_taken_;
    // At a wrong rate the frame goes nowhere, as on a real bus: the adapter
    // has taken it and only its error counters would tell.
    answer(f.extended ? "Z" : "z");
}

bool SlcanAdapter::bus_frame(const Frame& frame, uint64_t time_ms) {
    // A listen-only channel still passes frames to the host; only a closed one, a wrong rate or an
    // invalid frame stops them here.
    if (!open_ || !rate_matches_bus() || !frame.valid()) return false;
    std::string s = frame_text(frame);
    // The time is reduced modulo kTimestampWrapMs because the field has only four hex digits;
    // append() would otherwise just keep the low ones.
    if (timestamps_) hex::append(s, uint32_t(time_ms % kTimestampWrapMs), kTimestampDigits);
    to_host_(s + kOk);
    return true;
}

}  // namespace canlink::slcan
