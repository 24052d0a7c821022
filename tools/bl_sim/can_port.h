// The board's CAN bus as bl_sim offers it to the host: a USB-CAN adapter
// speaking SLCAN on a pseudo-terminal (--can), a bus socket shared with
// other bl_sim processes (--can-bus), and a candump log of every frame on
// the bus (--can-log), and UAVCAN peers of bl_sim's own (--uavcan-peers,
// BuiltinPeers). Each outside party is a node on the modelled bus at
// 1 Mbit/s (BusNode):
//   - the adapter is on the bus while the host has its channel open at the
//     bus's rate: it acknowledges frames, hands the bus's frames to the
//     host and puts the host's frames on the bus at the virtual time the
//     pacer read them. Its transmit queue holds BusNode::kMaxQueued
//     frames; while it is full the pty is not read, so the host's writes
//     block (see SlcanPty). Only a queue that stays full for kStuckAfter
//     (nobody acknowledges the adapter's frames) refuses frames with BEL;
//     refused frames are reported (slcan_refused event, a warning);
//   - the other processes are one node, on the bus while one is joined:
//     what the other nodes here complete is sent to them, and their frames
//     contend here from their completion time on the sender's bus, in the
//     order the bus socket delivered them (a later frame never overtakes
//     an earlier one, even when the clocks of two slices disagree), with
//     no limit on how many wait: they are already on the other buses. A
//     process that announces this board's unique ID is warned of;
//   - the built-in peers are always on the bus and answer in virtual time;
//   - the application's controller, while the board runs its application
//     (which bl_sim does not execute): it acknowledges frames, as the
//     running application's FDCAN would, and sends nothing.
// The pacer calls service() at every slice, which keeps the slices short.
//
// What the adapter delivered, once a second of virtual time while a host
// has its channel open, as an slcan_stats event and (--can-stats FILE) a
// file holding one JSON object, replaced whole each time:
//   frames_from_host  frames the host sent that the adapter took (Z)
//   frames_on_bus     of those, the ones completed on the bus
//   not_acked         attempts nobody acknowledged (each is retried)
//   refused           frame commands answered BEL
//   frames_to_host    bus frames passed to the host
//   to_host_dropped   bus frames dropped: the host did not read
//   bus_load_pct      the bus's busy time over the last second, in %
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "builtin_peers.h"
#include "bus_faults.h"
#include "bus_node.h"
#include "bus_socket.h"
#include "runner.h"

namespace canlink {
class CandumpLog;
class SlcanPty;
}  // namespace canlink

namespace blsim {

struct CanOptions {
    std::string slcan_path;            // --can: the symlink to the SLCAN pty's slave
    std::string bus_path;              // --can-bus: the bus socket
    std::string log_path;              // --can-log: the candump log
    std::string stats_path;            // --can-stats: the adapter's delivery figures
    uint8_t peers_node_id = 0;         // --uavcan-peers: the host node's ID (0: no peers)
    std::vector<BusFault> faults;      // --can-fault
    std::array<uint32_t, 3> uid = {};  // the board's unique ID, announced on the bus socket
    bool any() const {
        return !slcan_path.empty() || !bus_path.empty() || !log_path.empty() || peers_node_id != 0 || !faults.empty();
    }
};

struct CanPortStats {
    uint64_t frames_logged = 0;
    uint64_t frames_refused = 0;          // host frames the adapter answered BEL
    uint64_t frames_to_host_dropped = 0;  // the host did not read the pty
    uint64_t packets_dropped = 0;         // a bus socket member did not read
    bool log_failed = false;
};

class CanPort {
public:
    // Opens what `options` names and attaches the nodes to the board's bus
    // (call after the machine's power_on_fresh, which empties the bus). The
    // SLCAN path is claimed as --serial claims its path (PATH.lock).
    // nullptr with `error` when something cannot be opened.
    static std::unique_ptr<CanPort> open(sim::Runner& runner, const CanOptions& options, std::string& error);
    // Detaches the nodes; removes the symlink, leaves the bus socket.
    ~CanPort();
    CanPort(const CanPort&) = delete;
    CanPort& operator=(const CanPort&) = delete;

    // A full transmit queue that has not moved for this long takes no more
    // waiting: its frames are refused (BEL) until one completes.
    static constexpr sim::Time kStuckAfter = sim::ms(500);

    // Answers the host, takes its frames and the other processes' frames
    // onto the bus at the current virtual time. Never blocks.
    void service();

    // The CAN side's own events (slcan_refused{frames,total},
    // slcan_stats{...}, can_fault{kind,count}, and can_errors{tx_errors,
    // rx_errors,bus_off} when the board's controller counted an error or
    // went bus-off); may be unset.
    std::function<void(const sim::Event&)> note;

    // While set, the application's controller is on the bus.
    void set_app_running(bool running) { app_running_ = running; }
    // The candump log's times are this (wall-clock µs since the epoch at
    // the start) plus the virtual time, t_us of the events.
    int64_t log_origin_us() const { return wall_origin_us_; }

    const std::string& slave_name() const;
    CanPortStats stats() const;

private:
    explicit CanPort(sim::Runner& runner);
    bool host_on_bus() const;
    bool adapter_has_room();
    void report_refusals(sim::Time now);
    void apply_faults(sim::Time now);
    void report_board_errors(sim::Time now);
    void report_delivery(sim::Time now);
    void log(sim::Time t, const sim::CanWireFrame& f);
    void to_host(sim::Time t, const sim::CanWireFrame& f);
    void to_peers(sim::Time t, const sim::CanWireFrame& f);
    void heard_of(const BusHello& hello);

    sim::Runner& runner_;
    BusNode adapter_node_;
    BusNode peers_node_;
    BusNode app_node_;
    bool app_running_ = false;
    BusFaults faults_;
    uint64_t board_errors_seen_ = 0;  // the board's error and bus-off counts, summed
    std::string stats_path_;
    sim::Time next_stats_ = 0;
    sim::Time last_stats_ = 0;
    sim::Time busy_at_last_stats_ = 0;
    uint64_t frames_on_bus_ = 0;
    std::unique_ptr<canlink::SlcanPty> pty_;
    std::unique_ptr<BusSocket> socket_;
    std::unique_ptr<canlink::CandumpLog> log_;
    std::unique_ptr<BuiltinPeers> builtin_peers_;
    int claim_ = -1;
    std::string claim_path_;
    // The bus completes one frame at a time: several of our nodes hear the
    // same completion, the log takes it once.
    sim::Time last_logged_ = sim::kNever;
    int64_t wall_origin_us_ = 0;
    // When the adapter's queue last moved or had room: how long a full one
    // has been stuck.
    sim::Time adapter_moved_ = 0;
    uint64_t refusals_reported_ = 0;
    bool refusal_warned_ = false;
    CanPortStats stats_;
    std::vector<BusPacket> incoming_;
    // The last frame from the other processes contends no earlier than this.
    sim::Time last_remote_at_ = 0;
    std::array<uint32_t, 3> uid_ = {};
    std::vector<uint32_t> twins_warned_;  // pids with this board's unique ID
};

}  // namespace blsim
