// The bl_can commands, run in-process: `list` (the UAVCAN nodes on a bus)
// and `update` (a firmware image into loaders over the bus). Everything
// outside the commands comes in through Environment: the transport, the
// clock, the output streams and where to leave what Ctrl-C should say, so
// tests run the commands against the modelled bus in virtual time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "frame_transport.h"

namespace bl_can {

constexpr const char* kProgram = "bl_can";
constexpr uint8_t kDefaultHostNodeId = 126;

// Which bus the command line named: an SLCAN serial device or a SocketCAN
// interface (exactly one is set).
struct BusChoice {
    std::string port;
    std::string iface;
};

struct Environment {
    // Opens the bus; nullptr with `error` when it cannot be had.
    std::function<std::unique_ptr<canlink::FrameTransport>(const BusChoice&, std::string& error)> open;
    // Microseconds of a clock that never goes back.
    std::function<uint64_t()> now_us;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    // Progress bars only on a terminal.
    bool terminal = false;
    // Receives, whenever it changes, what the nodes may be in if the run
    // were stopped now (a sentence for the Ctrl-C message). May be empty.
    std::function<void(const std::string&)> set_state;
    // True once the user asked the run to stop (Ctrl-C): the command then
    // winds down, closes the bus, says what state each node may be in,
    // prints its summary and returns kExitInterrupted. May be empty.
    std::function<bool()> interrupted;
    // Where the allocator keeps its unique-ID -> node-ID table when no
    // --alloc-table is given; empty: kept for the run only.
    std::string default_alloc_table;
};

// The default allocation table: $XDG_STATE_HOME/bl_can/alloc-table, or
// ~/.local/state/bl_can/alloc-table; empty when neither can be found.
std::string default_alloc_table_path();

// Runs the command line argv (argv[0] is the program). Returns the exit
// code: 0 done, 1 failed or refused, 2 wrong command line, 130
// interrupted. --help and --version are answered here too.
int run(int argc, char** argv, Environment& env);

// The transports of this system: SlcanTransport for a port, and
// SocketCanTransport for an interface.
std::unique_ptr<canlink::FrameTransport> open_system_bus(const BusChoice& bus, std::string& error);

}  // namespace bl_can
