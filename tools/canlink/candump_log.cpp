/*
 * Converts CAN frames to and from candump text lines and appends them to a log file.
 * candump_line() and parse_candump_line() mirror each other and share the digit counts below, so a
 * change to the format must be made in both. The parser cuts the line at its separators, hands the
 * pieces to the small helpers, and accepts the result only if the frame is valid().
 * CandumpLog::write() formats through candump_line() and flushes after each line.
 */
#include "candump_log.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "hex.h"

namespace canlink {

namespace {

constexpr uint64_t kMicrosPerSecond = 1000000;
constexpr size_t kMicroDigits = 6;
constexpr size_t kStdIdDigits = 3;
constexpr size_t kExtIdDigits = 8;
constexpr size_t kByteDigits = 2;
constexpr uint32_t kDecimalBase = 10;

bool parse_hex(const std::string& s, uint32_t& value) { return !s.empty() && hex::parse(s, 0, s.size(), value); }

bool parse_decimal(const std::string& s, uint64_t& value) {
    value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * kDecimalBase + uint64_t(c - '0');
    }
    return !s.empty();
}

// "1700000000.123456" -> microseconds.
bool parse_time(const std::string& s, uint64_t& time_us) {
    const size_t dot = s.find('.');
    uint64_t seconds = 0, micros = 0;
    // Exactly six digits are required because the fraction is read as a whole number of
    // microseconds: "12.000345" gives 12 * 1000000 + 345 = 12000345, while ".5" would count as 5
    // rather than 500000.
    if (dot == std::string::npos || s.size() - dot - 1 != kMicroDigits) return false;
    if (!parse_decimal(s.substr(0, dot), seconds) || !parse_decimal(s.substr(dot + 1), micros)) return false;
    time_us = seconds * kMicrosPerSecond + micros;
    return true;
}

// "DEADBEEF", "DE.AD.BE.EF", "R", "R3" -> the frame's payload part.
bool parse_payload(const std::string& s, Frame& f) {
    if (!s.empty() && (s[0] == 'R' || s[0] == 'r')) {
        f.rtr = true;
        if (s.size() == 1) return true;
        const int dlc = s.size() == 2 ? hex::digit_value(s[1]) : -1;
        if (dlc < 0 || dlc > kMaxDlc) return false;
        f.dlc = uint8_t(dlc);
        return true;
    }
    size_t pos = 0;
    while (pos < s.size()) {
        // One dot is skipped, and only after a byte, so ".DE", "DE..AD" and "DE." all fail at the
        // digit check below.
        if (f.dlc > 0 && s[pos] == '.') ++pos;
        uint32_t byte = 0;
        // The dlc test comes before the store and keeps a ninth byte from being written past the
        // end of data.
        if (f.dlc == kMaxDlc || pos + kByteDigits > s.size() || !parse_hex(s.substr(pos, kByteDigits), byte))
            return false;
        f.data[f.dlc++] = uint8_t(byte);
        pos += kByteDigits;
    }
    return true;
}

}  // namespace

std::string candump_line(const CandumpEntry& e) {
    const Frame& f = e.frame;
    if (!f.valid()) return {};
    // Sized from the widest 64-bit number plus six decimals; sizeof also counts the terminating
    // null.
    char time[sizeof "(18446744073709551615.999999)"];
    std::snprintf(time, sizeof time, "(%" PRIu64 ".%06" PRIu64 ")", e.time_us / kMicrosPerSecond,
                  e.time_us % kMicrosPerSecond);
    std::string s = std::string(time) + " " + e.iface + " ";
    hex::append(s, f.id, f.extended ? kExtIdDigits : kStdIdDigits);
    s += '#';
    if (f.rtr) {
        s += 'R';
        if (f.dlc > 0) hex::append(s, f.dlc, 1);
        return s;
    }
    for (uint8_t i = 0; i < f.dlc; ++i) hex::append(s, f.data[i], kByteDigits);
    return s;
}

std::optional<CandumpEntry> parse_candump_line(const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // In "(1700000000.123456) can0 123#DEADBEEF" close is 18, space 24 and hash 28, so the time is
    // characters 1 to 17, the interface 20 to 23 and the id 25 to 27.
    const size_t close = line.find(") ");
    if (line.empty() || line[0] != '(' || close == std::string::npos) return std::nullopt;
    const size_t space = line.find(' ', close + 2);
    if (space == std::string::npos) return std::nullopt;
    const size_t hash = line.find('#', space + 1);
    if (hash == std::string::npos) return std::nullopt;

    CandumpEntry e;
    e.iface = line.substr(close + 2, space - close - 2);
    const std::string id = line.substr(space + 1, hash - space - 1);
    if (e.iface.empty() || !parse_time(line.substr(1, close - 1), e.time_us)) return std::nullopt;
    if (id.size() != kStdIdDigits && id.size() != kExtIdDigits) return std::nullopt;
    // The number of digits decides the format, not the value: "00000123" is extended, "123"
    // standard. "FFF" has the right length but exceeds 11 bits, so valid() refuses it.
    e.frame.extended = id.size() == kExtIdDigits;
    if (!parse_hex(id, e.frame.id) || !parse_payload(line.substr(hash + 1), e.frame) || !e.frame.valid())
        return std::nullopt;
    return e;
}

std::unique_ptr<CandumpLog> CandumpLog::open(const std::string& path, std::string iface, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // The constructor is private, which rules out std::make_unique here. The object takes over the
    // open file, and its destructor closes it.
    return std::unique_ptr<CandumpLog>(new CandumpLog(file, std::move(iface)));
}

CandumpLog::~CandumpLog() { std::fclose(file_); }

bool CandumpLog::write(const Frame& frame, uint64_t time_us) {
    const std::string line = candump_line({time_us, iface_, frame});
    if (line.empty()) return false;
    return std::fprintf(file_, "%s\n", line.c_str()) > 0 && std::fflush(file_) == 0;
}

}  // namespace canlink
