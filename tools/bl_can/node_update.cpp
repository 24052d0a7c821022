/*
 * Keeps one record for a node and moves it from Asking through Downloading to Done or Failed,
 * driven by call answers, NodeStatus messages, file reads and the passing of time. answered() or
 * timed_out() settles the asking phase; then on_status() and on_read() collect evidence, above all
 * whether the last block was served, and poll() decides from silence what no message tells. Reads
 * by nodes without a record wait in early_reads_ until add() takes them in with resuming set.
 * Records end through end(), and the handlers check the phase first, so an ended record is not
 * reopened.
 */
#include "node_update.h"

#include <algorithm>

#include "begin_firmware_update_client.h"
#include "imagelib.h"

namespace bl_can {

namespace {

constexpr size_t kBytesPerKiB = 1024;
constexpr uint8_t kErrorOk = 0;

// ImageValid is left out because both functions that search this table test for it first. A check
// result missing here would be shown by status_label() as the progress of a stopped download.
const imagelib::Result kCheckResults[] = {
    imagelib::Result::NoDescriptor, imagelib::Result::ImageTooLarge, imagelib::Result::WrongBoardType,
    imagelib::Result::CrcMismatch,  imagelib::Result::ImageTooShort,
};

std::string begin_error_name(uint8_t error) {
    switch (error) {
        case uavcan_peers::kBeginUpdateInvalidMode: return "INVALID_MODE";
        case uavcan_peers::kBeginUpdateInProgress: return "IN_PROGRESS";
        case uavcan_peers::kBeginUpdateUnknown: return "UNKNOWN";
        default: return "error " + std::to_string(error);
    }
}

// status_label() must search these before it falls back to progress: 17 would otherwise read as a
// download that ended at 16 KiB.
const struct {
    uint16_t code;
    const char* name;
    const char* meaning;
} kDownloadEndings[] = {
    {kStatusFlashWriteFailed, "FlashWriteFailed", "the download ended: a flash write failed"},
    {kStatusFileReadError, "FileReadError", "the download ended: a read of the file drew an error"},
};

}  // namespace

const char* phase_name(Phase p) {
    switch (p) {
        case Phase::Asking: return "asking";
        case Phase::Downloading: return "downloading";
        case Phase::Done: return "updated";
        case Phase::Failed: return "failed";
    }
    // Reached only by a value outside the enumeration. The switch has no default, which lets a
    // compiler warn about an enumerator without a name.
    return "?";
}

const char* mode_name(uint8_t mode) {
    switch (mode) {
        case kModeOperational: return "operational";
        case 1: return "initialization";
        case kModeMaintenance: return "maintenance";
        case kModeSoftwareUpdate: return "software_update";
        case 7: return "offline";
        default: return "mode?";
    }
}

std::string status_meaning(uint16_t code) {
    if (code == uint16_t(imagelib::Result::ImageValid)) return "valid image";
    if (code == kStatusWatchdogReset) return "the last reset was a watchdog reset";
    for (const auto& e : kDownloadEndings)
        if (code == e.code) return std::string(e.name) + ": " + e.meaning;
    for (imagelib::Result r : kCheckResults) {
        if (code == uint16_t(r)) return std::string(imagelib::result_name(r)) + ": " + imagelib::refusal_reason(r);
    }
    return "status code " + std::to_string(code);
}

// The mode is tested before the code because the same number means progress in mode 3 and a result
// in maintenance. Progress is the code less one, so 1 gives 0 KiB; code 0 is held at 0, as the
// subtraction is done in int and would print -1.
std::string status_label(uint8_t mode, uint16_t code) {
    const std::string number = std::to_string(code);
    if (mode == kModeSoftwareUpdate)
        return number + " (" + std::to_string(code > 0 ? code - 1 : 0) + " KiB written)";
    if (mode != kModeMaintenance) return number;
    if (code == uint16_t(imagelib::Result::ImageValid)) return number + " ImageValid";
    if (code == kStatusWatchdogReset) return number + " WatchdogReset";
    for (imagelib::Result r : kCheckResults)
        if (code == uint16_t(r)) return number + " " + imagelib::result_name(r);
    for (const auto& e : kDownloadEndings)
        if (code == e.code) return number + " " + e.name;
    return number + " (download ended at " + std::to_string(code > 0 ? code - 1 : 0) + " KiB)";
}

// The pointer leads into nodes_, so it holds only until the next add(), whose push_back may move
// the records.
NodeUpdate* NodeUpdates::entry(uint8_t node_id) {
    for (NodeUpdate& n : nodes_)
        if (n.node_id == node_id) return &n;
    return nullptr;
}

const NodeUpdate* NodeUpdates::find(uint8_t node_id) const {
    for (const NodeUpdate& n : nodes_)
        if (n.node_id == node_id) return &n;
    return nullptr;
}

// A second add() for a node changes nothing, so its phase and attempts survive. Without resuming
// the record starts in Asking; with it that phase is skipped, since the node is already
// downloading.
void NodeUpdates::add(uint8_t node_id, uint64_t now_us, bool resuming, uint16_t status_code, bool heard) {
    if (entry(node_id)) return;
    NodeUpdate n;
    n.node_id = node_id;
    n.last_activity_us = now_us;
    n.status_heard = heard;
    if (resuming) {
        n.resumed = true;
        n.phase = Phase::Downloading;
        n.started_us = now_us;
        n.seen_downloading = true;
        // Status code 18 gives 17 * 1024 = 17408 bytes. The cap matters for the last, partly
        // filled KiB: with an image of 17000 bytes the record says 17000.
        n.bytes = std::min(size_t(status_code > 0 ? status_code - 1 : 0) * kBytesPerKiB, image_size_);
        const auto early = early_reads_.find(node_id);
        // on_read() stores early reads only when they ask for remote_path_, so having one confirms
        // the resumed download at once. The last activity becomes the time of that read, not of
        // this call, so poll() counts the silence from when the node was really heard.
        if (early != early_reads_.end()) {
            n.confirmed = true;
            n.served_any = true;
            n.resumed_at = size_t(std::min<uint64_t>(early->second.first_offset, image_size_));
            n.first_read_us = early->second.first_us;
            n.last_block_served = early->second.last_block;
            n.last_activity_us = early->second.last_us;
        }
    }
    nodes_.push_back(n);
}

// add() leaves its entry in early_reads_, so nodes that have a record by now must be filtered out
// here.
std::vector<uint8_t> NodeUpdates::fetching() const {
    std::vector<uint8_t> ids;
    for (const auto& [id, reads] : early_reads_)
        if (!find(id)) ids.push_back(id);
    return ids;
}

uint8_t NodeUpdates::next_to_ask() const {
    const NodeUpdate* best = nullptr;
    for (const NodeUpdate& n : nodes_) {
        if (n.phase != Phase::Asking) continue;
        // The strict comparison keeps the node added first among equals, so two nodes are asked in
        // turn: first, second, first again. One that does not answer cannot hold up the others.
        if (!best || n.begin_attempts < best->begin_attempts) best = &n;
    }
    return best ? best->node_id : 0;
}

// Call this for each request sent: timed_out() gives up by this count, and next_to_ask() orders
// the nodes by it.
void NodeUpdates::asked(uint8_t node_id) {
    if (NodeUpdate* n = entry(node_id)) ++n->begin_attempts;
}

void NodeUpdates::end(NodeUpdate& n, Phase phase, std::string outcome, uint64_t now_us) {
    n.phase = phase;
    n.outcome = std::move(outcome);
    n.ended_us = now_us;
    // The last progress report may lag behind the end of the file, so a finished update is set to
    // the full size.
    if (phase == Phase::Done) n.bytes = image_size_;
}

void NodeUpdates::answered(uint8_t node_id, uint8_t error, const std::string& message, uint64_t now_us) {
    NodeUpdate* n = entry(node_id);
    // A late answer, to a node that is already downloading or has ended, must not restart its
    // clocks or overwrite its outcome.
    if (!n || n->phase != Phase::Asking) return;
    if (error != kErrorOk) {
        std::string why = "refused BeginFirmwareUpdate: " + begin_error_name(error);
        if (!message.empty()) why += " (" + message + ")";
        end(*n, Phase::Failed, why, now_us);
        return;
    }
    n->phase = Phase::Downloading;
    n->started_us = now_us;
    // The stall clock starts at the acceptance; the time spent waiting in Asking since add() does
    // not count.
    n->last_activity_us = now_us;
}

void NodeUpdates::timed_out(uint8_t node_id, uint64_t now_us) {
    NodeUpdate* n = entry(node_id);
    // With three attempts allowed, the first two time-outs leave the node in Asking, where
    // next_to_ask() offers it again; the third ends it.
    if (!n || n->phase != Phase::Asking || n->begin_attempts < kBeginAttempts) return;
    end(*n, Phase::Failed, "did not answer BeginFirmwareUpdate (" + std::to_string(kBeginAttempts) + " calls)",
        now_us);
}

void NodeUpdates::on_status(const uavcan_peers::NodeRecord& record, uint64_t now_us) {
    NodeUpdate* n = entry(record.node_id);
    if (!n || n->phase != Phase::Downloading) return;
    n->last_status_us = now_us;
    n->status_heard = true;
    const uavcan_protocol_NodeStatus& s = record.status;
    if (s.mode == kModeSoftwareUpdate) {
        n->seen_downloading = true;
        // KiB written + 1; the KiB in progress is not counted until written.
        const size_t bytes = s.vendor_specific_status_code > 0
                                 ? size_t(s.vendor_specific_status_code - 1) * kBytesPerKiB
                                 : 0;
        const size_t capped = std::min(bytes, image_size_);
        // Only a changed figure is activity. A loader that repeats the same progress in each
        // status still runs into kStallUs.
        if (capped != n->bytes) n->last_activity_us = now_us;
        n->bytes = capped;
        return;
    }
    // Operational mode before the last block was served proves nothing, as the application may not
    // have entered the loader yet; such a status falls through and is ignored.
    if (s.mode == kModeOperational && n->last_block_served) {
        end(*n, Phase::Done, "came back in operational mode", now_us);
        return;
    }
    // A NodeStatus sent before the node took the request still shows the
    // old mode: only a maintenance status after the download was seen, or
    // after its last block, says the loader has ended it.
    if (s.mode != kModeMaintenance || !(n->seen_downloading || n->last_block_served)) return;
    const uint16_t code = s.vendor_specific_status_code;
    // Whether the last block was served decides how to read the code: before it the download
    // itself broke off, after it the loader had the whole file and the code is its verdict on the
    // image.
    if (!n->last_block_served) {
        end(*n, Phase::Failed,
            "the loader ended the download before the end of the file (" + status_label(s.mode, code) + ")",
            now_us);
    } else if (code == uint16_t(imagelib::Result::ImageValid)) {
        end(*n, Phase::Failed, "the image passed the loader's check but the loader did not start it", now_us);
    } else {
        end(*n, Phase::Failed, "the loader refused the image: " + status_meaning(code), now_us);
    }
}

void NodeUpdates::on_read(const uavcan_peers::FileReadEvent& read, uint64_t now_us) {
    NodeUpdate* n = entry(read.client_node_id);
    if (!n && !read.lost && read.error == uavcan_peers::kFileErrorOk && read.path == remote_path_) {
        // The first read fixes the offset and start time that add() later uses for the throughput;
        // later reads move only last_us and may set last_block, which then stays set.
        if (!early_reads_.count(read.client_node_id))
            early_reads_[read.client_node_id] = {false, read.offset, now_us, now_us};
        EarlyReads& e = early_reads_[read.client_node_id];
        e.last_block = e.last_block || read.offset == last_block_offset();
        e.last_us = now_us;
        return;
    }
    if (!n || n->phase != Phase::Downloading || read.lost) return;
    // An unanswered read is no progress for a node this run asked. For a resumed node it goes on,
    // because its path shows which file the node is after.
    if (read.unanswered && !n->resumed) return;
    if (n->resumed && !n->confirmed) {
        if (read.path != remote_path_) {
            const std::string again = rerun_ ? ": to serve it, run " + rerun_(n->node_id, read.path)
                                             : ": run bl_can update again serving that path (--serve-as)";
            end(*n, Phase::Failed,
                "it is downloading \"" + read.path + "\" from this host, not \"" + remote_path_ +
                    "\" (left unanswered)" + again,
                now_us);
            return;
        }
        n->confirmed = true;
    }
    // A read answered with an error still shows a live node and resets the stall clock, but it
    // does not reach served().
    n->last_activity_us = now_us;
    if (read.repeated) ++n->repeated_reads;
    if (read.error == uavcan_peers::kFileErrorOk) served(*n, read, now_us);
}

void NodeUpdates::served(NodeUpdate& n, const uavcan_peers::FileReadEvent& read, uint64_t now_us) {
    if (!n.served_any) {
        n.served_any = true;
        n.resumed_at = size_t(std::min<uint64_t>(read.offset, image_size_));
        n.first_read_us = now_us;
    }
    // When the image size is an exact multiple of the block size, this offset equals the image
    // size, so the read that counts is the empty one at the end of the file.
    if (read.offset == last_block_offset()) n.last_block_served = true;
}

// A node that has had its last block no longer loads the bus. The node itself is told apart by
// address, so the argument must be an element of nodes_.
bool NodeUpdates::serving_other_than(const NodeUpdate& node) const {
    for (const NodeUpdate& n : nodes_)
        if (&n != &node && n.phase == Phase::Downloading && !n.last_block_served) return true;
    return false;
}

// Times are unsigned, so now_us must not lie before a recorded time: the difference would wrap and
// end the update at once.
void NodeUpdates::poll(uint64_t now_us) {
    for (NodeUpdate& n : nodes_) {
        if (n.phase != Phase::Downloading) continue;
        const uint64_t heard = std::max(n.last_status_us, n.last_activity_us);
        const uint64_t silence = serving_other_than(n) ? kLeftSilenceBusyUs : kLeftSilenceUs;
        // A node last heard at 10.0 s is done at the first poll from 11.5 s on, or from 12.5 s
        // while another node still downloads; ended_us is 10.0 s in both cases. This test comes
        // first so that a node that has everything is not called stalled.
        if (n.last_block_served && now_us - heard >= silence) {
            // The update ended when the node was last heard, not when the
            // wait for its silence did.
            end(n, Phase::Done,
                n.status_heard ? "left the loader after the last block"
                               : "fetched the whole file and fell silent (its NodeStatus was never heard)",
                heard);
        } else if (n.resumed && !n.confirmed && now_us - n.started_us >= kResumeWaitUs) {
            end(n, Phase::Failed,
                "in mode 3 but asked node " + std::to_string(host_id_) + " for no block within " +
                    std::to_string(kResumeWaitUs / 1000000) + " s: it may be downloading from another node ID",
                now_us);
        } else if (now_us - n.last_activity_us >= kStallUs) {
            // Measured from the last activity, not the last status: a node that keeps sending
            // NodeStatus without getting further is ended too.
            end(n, Phase::Failed,
                "no progress for " + std::to_string(kStallUs / 1000000) + " s at " +
                    std::to_string(n.bytes / kBytesPerKiB) + " KiB",
                now_us);
        }
    }
}

void NodeUpdates::end_all(const std::string& why, uint64_t now_us) {
    for (NodeUpdate& n : nodes_)
        if (n.phase == Phase::Asking || n.phase == Phase::Downloading) end(n, Phase::Failed, why, now_us);
}

// True for an empty list as well, so nodes must be added before this is taken as the end of a run.
bool NodeUpdates::finished() const {
    for (const NodeUpdate& n : nodes_)
        if (n.phase == Phase::Asking || n.phase == Phase::Downloading) return false;
    return true;
}

}  // namespace bl_can
