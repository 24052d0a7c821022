// A local bus socket that joins the modelled buses of several bl_sim
// processes, so that boards in different processes share one CAN bus.
//
// The socket is a Unix SOCK_SEQPACKET socket at a path. The first process
// to join binds it and is the hub; the others connect to it. The hub hands
// every packet it gets to all other members, in the order it got them, and
// takes its own in; a member sends its packets to the hub. When the hub
// leaves, the members see the connection end and join again at their next
// service: one binds the path afresh and the bus goes on. Joining is
// serialised by a lock on PATH.lock.
//
// A packet is one frame with the CLOCK_MONOTONIC time, in ns, at which it
// completed on its sender's bus (the clock all processes on the machine
// share). Packets travel in batches, one message per connection and
// service, so a full bus costs each process about one system call a
// millisecond. Nothing is lost and nothing blocks: what a connection cannot
// take now waits, in order, in a queue of its own until it can, and only a
// member that stops reading for good (its queue past kMaxQueuedPackets)
// loses packets, counted.
//
// Each process also announces itself (its pid and its board's unique ID)
// when it joins, and answers the announcements of those that join after
// it, so every member learns who else is on the bus (on_hello).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "can_bus.h"

namespace blsim {

struct BusPacket {
    int64_t mono_ns = 0;
    sim::CanWireFrame frame;  // classic: at most 8 data bytes travel
};

// Another process on the bus: its pid and its board's 96-bit unique ID.
struct BusHello {
    uint32_t pid = 0;
    std::array<uint32_t, 3> uid = {};
};

class BusSocket {
public:
    // Per connection: some 3 s of a full bus. A member further behind than
    // this has stopped; what does not fit is dropped and counted.
    static constexpr size_t kMaxQueuedPackets = 1u << 15;

    // Joins the bus at `path` (binds it, or connects to the process that
    // did). A file there that is no socket is refused; a socket nobody
    // listens on (its bl_sim is gone) is replaced. nullptr with `error`.
    static std::unique_ptr<BusSocket> join(const std::string& path, std::string& error);
    // Leaves: a hub removes the path it bound, so a member can bind it anew.
    ~BusSocket();
    BusSocket(const BusSocket&) = delete;
    BusSocket& operator=(const BusSocket&) = delete;

    // Takes new members (hub), reads every packet waiting and appends the
    // ones from other processes to `in`, in the order they were sent, sends
    // what is queued, and joins again after the hub left. Never blocks.
    void service(std::vector<BusPacket>& in);
    // Queues `packet` for every other process on the bus (sent at the next
    // service).
    void send(const BusPacket& packet);

    // This process's board, announced at every join and to every newcomer.
    void announce(const std::array<uint32_t, 3>& uid);
    // Another process announced itself (it may come again after a rejoin).
    std::function<void(const BusHello&)> on_hello;

    // Another process is on the bus now.
    bool has_peers() const;
    bool is_hub() const { return listen_ >= 0; }
    uint64_t dropped() const { return dropped_; }

private:
    struct Link {
        int fd = -1;
        std::string out;  // whole records waiting to be sent
        size_t sent = 0;  // bytes of `out` already sent
    };
    explicit BusSocket(std::string path) : path_(std::move(path)) {}
    bool join_now(std::string& error);
    void leave();
    void accept_members();
    void read_from(Link& link, std::vector<BusPacket>& in);
    void take_record(const Link& from, const uint8_t* record, std::vector<BusPacket>& in);
    void queue_to(Link& link, const uint8_t* record);
    void queue_to_all(const uint8_t* record, const Link* except);
    void flush(Link& link);
    void say_hello(bool reply_wanted);
    static void close_link(Link& link);

    std::string path_;
    int listen_ = -1;            // the hub's listening socket
    Link hub_;                   // a member's connection to the hub
    std::vector<Link> members_;  // the hub's connections
    bool announced_ = false;
    std::array<uint32_t, 3> uid_ = {};
    uint64_t dropped_ = 0;
};

}  // namespace blsim
