// A local bus socket that joins the modelled buses of several bl_sim
// processes, so that boards in different processes share one CAN bus.
//
// The socket is a Unix SOCK_SEQPACKET socket at a path. The first process
// to join binds it and is the hub; the others connect to it. The hub hands
// every packet it gets to all other members and takes its own in; a member
// sends its packets to the hub. When the hub leaves, the members see the
// connection end and join again at their next service: one binds the path
// afresh and the bus goes on. Joining is serialised by a lock on PATH.lock.
//
// A packet is one frame with the CLOCK_MONOTONIC time, in ns, at which it
// completed on its sender's bus (the clock all processes on the machine
// share). Nothing ever blocks: a packet that a member's socket cannot take
// now is dropped and counted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "can_bus.h"

namespace blsim {

struct BusPacket {
    int64_t mono_ns = 0;
    sim::CanWireFrame frame;  // classic: at most 8 data bytes travel
};

class BusSocket {
public:
    // Joins the bus at `path` (binds it, or connects to the process that
    // did). A file there that is no socket is refused; a socket nobody
    // listens on (its bl_sim is gone) is replaced. nullptr with `error`.
    static std::unique_ptr<BusSocket> join(const std::string& path, std::string& error);
    // Leaves: a hub removes the path it bound, so a member can bind it anew.
    ~BusSocket();
    BusSocket(const BusSocket&) = delete;
    BusSocket& operator=(const BusSocket&) = delete;

    // Takes new members (hub), reads every packet waiting and appends the
    // ones from other processes to `in`, and joins again after the hub
    // left. Never blocks.
    void service(std::vector<BusPacket>& in);
    // Hands `packet` to every other process on the bus.
    void send(const BusPacket& packet);

    // Another process is on the bus now.
    bool has_peers() const;
    bool is_hub() const { return listen_ >= 0; }
    uint64_t dropped() const { return dropped_; }

private:
    explicit BusSocket(std::string path) : path_(std::move(path)) {}
    bool join_now(std::string& error);
    void leave();
    void accept_members();
    void read_from(int fd, std::vector<BusPacket>& in, bool forward);
    void send_to(int fd, const uint8_t* bytes, size_t n);

    std::string path_;
    int listen_ = -1;            // the hub's listening socket
    int hub_ = -1;               // a member's connection to the hub
    std::vector<int> members_;   // the hub's connections
    uint64_t dropped_ = 0;
};

}  // namespace blsim
