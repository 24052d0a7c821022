// NodeUpdates: how the update of each node stands, decided from what the
// host sees on the bus: the BeginFirmwareUpdate answer, the node's
// NodeStatus (mode 3 with KiB + 1 as status code while it downloads, mode 2
// with the image check result once it has given up or refused the image)
// and the file reads this host served it. A node whose last block has been
// served and which then goes silent, or comes back operational, has left
// the loader. No I/O and no clock: every call takes the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "file_server.h"
#include "node_monitor.h"

namespace bl_can {

enum class Phase : uint8_t { Asking, Downloading, Done, Failed };
const char* phase_name(Phase p);

struct NodeUpdate {
    uint8_t node_id = 0;
    Phase phase = Phase::Asking;
    std::string outcome;           // how it ended (why, for a failure)
    size_t bytes = 0;              // progress the node reported
    uint64_t started_us = 0;       // BeginFirmwareUpdate accepted
    uint64_t ended_us = 0;
    uint64_t last_status_us = 0;
    uint64_t last_activity_us = 0;  // a read served or progress reported
    bool last_block_served = false;
    bool seen_downloading = false;  // a NodeStatus in mode 3 since the start
    uint8_t begin_attempts = 0;
    // Found downloading (mode 3) from this host's node ID, left so by an
    // earlier run: it is served without BeginFirmwareUpdate once its reads
    // show it asks for this file.
    bool resumed = false;
    bool confirmed = false;  // resumed, and a read for this file came
    // The part this run served, for the throughput: from the first block
    // it answered (a resumed download's earlier part came from another run).
    bool served_any = false;
    size_t resumed_at = 0;   // offset of that first block
    uint64_t first_read_us = 0;
    uint32_t repeated_reads = 0;  // blocks it asked for again (lost frames, late answers)
    bool status_heard = false;    // a NodeStatus came; a node may fetch a small file in less than a beat
};

// NodeStatus modes (uavcan.protocol.NodeStatus).
constexpr uint8_t kModeOperational = 0;
constexpr uint8_t kModeMaintenance = 2;
constexpr uint8_t kModeSoftwareUpdate = 3;
const char* mode_name(uint8_t mode);

// The status code a loader reports after a watchdog reset.
constexpr uint16_t kStatusWatchdogReset = 15;
// The codes of a download the loader ended before its image could be
// checked (maintenance mode; in mode 3 the same numbers are progress).
constexpr uint16_t kStatusFlashWriteFailed = 17;
constexpr uint16_t kStatusFileReadError = 18;

// What a loader's status code in maintenance mode says, in words: "valid
// image", a named image check result with its reason, the watchdog, or
// the download's own ending.
std::string status_meaning(uint16_t code);

// The status code with its name for a table, read by the mode it came
// with: in mode 3 the progress ("17 (16 KiB written)"); in maintenance the
// image check result as bl_image names it ("10 NoDescriptor"), the
// watchdog (15 WatchdogReset), the download's endings (17
// FlashWriteFailed, 18 FileReadError), or, for any other value, the
// progress where a download stopped ("20 (download ended at 19 KiB)");
// in other modes the number.
std::string status_label(uint8_t mode, uint16_t code);

class NodeUpdates {
public:
    // A loader sends NodeStatus at its first service pass 1 s after the
    // last (some 1.03 s apart at most), so this long without a word after
    // its last block was served means it started the image: 1.03 s and
    // room for the delivery of one status through an idle bus and link.
    static constexpr uint64_t kLeftSilenceUs = 1500000;
    // The same while this host still serves other nodes: the bus is then
    // busy with their reads (priority 8), which win over NodeStatus
    // (priority 24), and a status the loader could not send within its
    // 1 s transmit deadline is dropped, so the next one may come 2 s late.
    static constexpr uint64_t kLeftSilenceBusyUs = 2500000;
    // No read served and no progress for this long ends the node's update.
    static constexpr uint64_t kStallUs = 20000000;
    // BeginFirmwareUpdate calls that went unanswered before giving up.
    static constexpr uint8_t kBeginAttempts = 3;
    // A node found in mode 3 has this long to ask for a block of this
    // file (its loader asks again every 510 ms when unanswered).
    static constexpr uint64_t kResumeWaitUs = 3000000;

    NodeUpdates(size_t image_size, std::string remote_path, uint8_t host_id)
        : image_size_(image_size), remote_path_(std::move(remote_path)), host_id_(host_id) {}

    // The command line that serves `path` to `node_id`, for the hint to a
    // node found downloading another file from this host.
    using RerunCommand = std::function<std::string(uint8_t node_id, const std::string& path)>;
    void set_rerun_command(RerunCommand command) { rerun_ = std::move(command); }

    // A node to update; `resuming` for one found downloading already, with
    // `status_code` its last progress in mode 3; `heard` false for one known
    // only by its reads of this file.
    void add(uint8_t node_id, uint64_t now_us, bool resuming = false, uint16_t status_code = 0, bool heard = true);
    // Nodes not followed (yet) that have read this file from this host: a
    // loader handed the file name by its application may fetch it before
    // this host hears its NodeStatus.
    std::vector<uint8_t> fetching() const;
    bool fetched(uint8_t node_id) const { return early_reads_.count(node_id) != 0; }
    // The node to ask next (Asking, fewest attempts first), or 0.
    uint8_t next_to_ask() const;
    void asked(uint8_t node_id);
    // The answer of the BeginFirmwareUpdate call, or its time-out.
    void answered(uint8_t node_id, uint8_t error, const std::string& message, uint64_t now_us);
    void timed_out(uint8_t node_id, uint64_t now_us);

    void on_status(const uavcan_peers::NodeRecord& record, uint64_t now_us);
    void on_read(const uavcan_peers::FileReadEvent& read, uint64_t now_us);
    // Ends the updates that silence or a stall decide.
    void poll(uint64_t now_us);
    // Ends every update still open with `why` (the bus went away, the run
    // was stopped).
    void end_all(const std::string& why, uint64_t now_us);

    bool finished() const;
    const std::vector<NodeUpdate>& nodes() const { return nodes_; }
    const NodeUpdate* find(uint8_t node_id) const;

private:
    NodeUpdate* entry(uint8_t node_id);
    // Another node still downloads from this host (the bus is busy).
    bool serving_other_than(const NodeUpdate& node) const;
    void end(NodeUpdate& n, Phase phase, std::string outcome, uint64_t now_us);
    size_t last_block_offset() const { return image_size_ - image_size_ % uavcan_peers::FileServer::kBlockSize; }

    // Reads of this file served to nodes not (yet) followed: a node found
    // in mode 3 may be served before it is taken in.
    struct EarlyReads {
        bool last_block = false;
        uint64_t first_offset = 0;
        uint64_t first_us = 0;
        uint64_t last_us = 0;
    };
    void served(NodeUpdate& n, const uavcan_peers::FileReadEvent& read, uint64_t now_us);

    size_t image_size_;
    std::string remote_path_;
    uint8_t host_id_;
    std::vector<NodeUpdate> nodes_;
    std::map<uint8_t, EarlyReads> early_reads_;
    RerunCommand rerun_;
};

}  // namespace bl_can
