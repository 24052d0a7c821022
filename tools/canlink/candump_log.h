// Frames in candump's log format, one a line:
//     (1700000000.123456) can0 123#DEADBEEF
//     (1700000000.123789) can0 1ABCDEF0#0102
//     (1700000000.124000) can0 7FF#R2
// time in seconds with microseconds, the interface, the id (3 hex digits
// standard, 8 extended), '#', the data in hex, or R and the dlc when it is
// not 0 for a remote request. can-utils (canplayer, log2asc...) read it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "frame.h"

namespace canlink {

struct CandumpEntry {
    uint64_t time_us = 0;  // since the epoch, or whatever origin the writer chose
    std::string iface;
    Frame frame;
};

// One log line for `entry`, without the newline; empty when the frame is
// not valid().
std::string candump_line(const CandumpEntry& entry);

// Parses one log line (a trailing newline is allowed; hex in either case,
// data bytes may be separated by '.'). nullopt when it is not a
// well-formed classic CAN line.
std::optional<CandumpEntry> parse_candump_line(const std::string& line);

class CandumpLog {
public:
    // Creates or truncates `path`. nullptr with `error` when it cannot.
    static std::unique_ptr<CandumpLog> open(const std::string& path, std::string iface, std::string& error);
    ~CandumpLog();
    CandumpLog(const CandumpLog&) = delete;
    CandumpLog& operator=(const CandumpLog&) = delete;

    // Appends one line and pushes it to the file, so a reader following the
    // log sees each frame as it comes. False when the write failed.
    bool write(const Frame& frame, uint64_t time_us);

private:
    CandumpLog(std::FILE* file, std::string iface) : file_(file), iface_(std::move(iface)) {}
    std::FILE* file_;
    std::string iface_;
};

}  // namespace canlink
