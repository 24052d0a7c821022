/*
 * Turns a fuzz input into one boot of the loader with a scripted peer on its CAN bus, then checks
 * what the node sent. The first bytes set up flash, the boot magic and the served file; the rest
 * are records that the board's clock plays as they fall due. Requests from the node are answered
 * as they arrive, file reads according to directives queued by earlier records. Once the input is
 * used up the boot runs on for a tail and is stopped, and the NodeStatus and file.Read traffic is
 * checked against time limits. Script writes the same byte format for seeds.
 */
#include "can_session.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

#include "board/board_config.h"
#include "board/stm32_util.h"
#include "board_oracles.h"
#include "bootloader/dsdl/uavcan_protocol_NodeStatus.h"
#include "bootloader/dsdl/uavcan_protocol_dynamic_node_id_Allocation.h"
#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdate.h"
#include "bootloader/dsdl/uavcan_protocol_file_Read.h"
#include "bootloader/dsdl/uavcan_protocol_GetNodeInfo.h"
#include "bootloader/dsdl/uavcan_protocol_RestartNode.h"
#include "fuzz_check.h"
#include "tools/imagelib/imagelib.h"

namespace fuzz::can {

namespace {

using sim::ms;
using sim::Time;
using testsupport::PeerTransfer;
using testsupport::UavcanTestPeer;
using Bytes = std::vector<uint8_t>;

// Longer than kStatusPeriod plus kStatusSlack (1150 ms), so a node that fell silent before the
// last record is still caught by the final gap check.
constexpr Time kTail = ms(1200);
constexpr Time kLimit = ms(30000);
// A wait record holds one byte, so it spans 0 to 1020 ms.
constexpr Time kWaitUnit = ms(4);
constexpr Time kStatusPeriod = ms(1000);
// The once-a-second step runs in a service pass; the frame then waits
// for the bus, which the peer's own frames may hold for a while.
constexpr Time kStatusSlack = ms(150);
constexpr uint8_t kModeSoftwareUpdate = 3;
constexpr size_t kBlock = 256;
constexpr size_t kPathBytes = 8;
constexpr uint8_t kPriorityMask = 31;
constexpr uint8_t kServerPriority = 8;
constexpr size_t kReadOffsetBytes = 5;

// UAVCAN v0 identifier fields.
constexpr uint32_t kServiceBit = 1u << 7;
constexpr uint32_t kRequestBit = 1u << 15;
// A service ID holds, from bit 0 up, the source (7 bits), the service flag, the destination (7),
// the request flag, the service type (8) and the priority. 0x0830858A is a request for service
// 0x30 from node 10 to node 5.
uint8_t id_source(uint32_t id) { return uint8_t(id & 0x7F); }
uint8_t id_destination(uint32_t id) { return uint8_t((id >> 8) & 0x7F); }
uint8_t id_service(uint32_t id) { return uint8_t((id >> 16) & 0xFF); }

// What the session saw of the node.
struct Status {
    Time t;
    uint8_t mode;
};

class Session {
public:
    // The handler captures this, so a session must stay at one address while its peer is in use.
    Session(Runner& r, Reader in) : r_(r), in_(in), peer_("fuzz", kPeerId, r) {
        peer_.on_transfer = [this](UavcanTestPeer& p, const PeerTransfer& t) { on_transfer(p, t); };
    }

    // Reads the setup flags and the node ID, then the server and path bytes if the ID comes from a
    // handoff. Script's constructor writes the same order; a change to one needs the other.
    void setup() {
        setup_ = in_.u8();
        node_id_ = in_.u8();
        const bool valid = setup_ & kValidImage;
        if (valid) put_image(imagelib::fixture("valid-form-a", board_config::kBoardType).image);
        file_ = imagelib::fixture(setup_ & kBadFile ? "bad-head-crc" : "valid-form-a", board_config::kBoardType).image;
        uint32_t magic = uint32_t(BootMagic::StayResident);
        switch (setup_ & kIdMask) {
            case kPreset:
                // node_id_ is a raw byte, so 0 and values above 127 reach the loader too.
                magic = uint32_t(BootMagic::CanNodeBase) | node_id_;
                break;
            case kFromHandoff:
                write_handoff();
                break;
            default:
                break;
        }
        r_.board().tamp.set_backup(0, magic);
    }

    sim::BootEnd boot();
    void check(const sim::BootEnd& end) const;
    std::string summary() const {
        return std::to_string(peer_.of(UAVCAN_PROTOCOL_NODESTATUS_ID, CanardTransferTypeBroadcast).size()) +
               " NodeStatus, " + std::to_string(peer_.frames().size()) + " frames from the node";
    }

private:
    // Puts the input on the board's clock: each on_time plays what is due and stores the time of
    // the next event. due_ starts at 0, so the first records play without a wait.
    class Player final : public sim::EventSource {
    public:
        explicit Player(Session& s) : s_(s) {}
        Time next_event() const override { return due_; }
        void on_time(Time now) override { due_ = s_.play(now); }

    private:
        Session& s_;
        Time due_ = 0;
    };

    void put_image(const Bytes& image) { r_.put(kAppBase, image.data(), image.size()); }
    void write_handoff();
    Time play(Time now);
    void record(Time now, uint8_t op);
    void on_transfer(UavcanTestPeer& p, const PeerTransfer& t);
    void allocate(UavcanTestPeer& p, const PeerTransfer& t);
    void serve(UavcanTestPeer& p, const PeerTransfer& t);
    Bytes block_at(uint64_t offset, size_t n) const;

    Runner& r_;
    Reader in_;
    UavcanTestPeer peer_;
    uint8_t setup_ = 0, node_id_ = 0;
    Bytes file_;
    Bytes collected_uid_;
    // Shared by allocation replies and the kBegin and kService requests, so successive ones
    // differ; kTransfer records bring their own transfer ID.
    uint8_t own_tid_ = 0;
    struct Directive {
        uint8_t flags, length, delay;
    };
    // Each file.Read that serve accepts uses up one entry, oldest first; with none left it gets a
    // plain good answer.
    std::deque<Directive> directives_;
    // kNever while records remain, then the time at which the boot is to be stopped.
    Time done_at_ = sim::kNever;
    bool stopped_ = false;
};

void Session::write_handoff() {
    // Zeroed first, so whatever is not set below, any path bytes after the eighth included, reads
    // as 0.
    HandoffRecord rec{};
    rec.magic = kHandoffMagic;
    rec.own_node_id = node_id_;
    rec.file_server_node_id = in_.u8();
    for (size_t i = 0; i < kPathBytes; ++i) rec.file_path[i] = char(in_.u8());
    r_.put(kHandoffRecordAddress, reinterpret_cast<const uint8_t*>(&rec), sizeof rec);
}

// Plays records due at `now`; returns when the next one is due.
Time Session::play(Time now) {
    // The input is used up: ask for the stop once, at done_at_, then report no further events.
    if (done_at_ != sim::kNever) {
        if (!stopped_ && now >= done_at_) {
            stopped_ = true;
            end_boot_at_end_of_input(r_);
        }
        return stopped_ ? sim::kNever : done_at_;
    }
    while (!in_.empty()) {
        // The remainder makes any byte a valid record kind, so no input is rejected. Records
        // between two waits all go out with the same `now`.
        const uint8_t op = uint8_t(in_.u8() % kOps);
        if (op == kWait) return now + kWaitUnit * in_.u8();
        record(now, op);
    }
    done_at_ = now + kTail;
    return done_at_;
}

void Session::record(Time now, uint8_t op) {
    switch (op) {
        case kRawFrame: {
            // The top three bits are flags and the rest is the ID, cut to 29 or 11 bits:
            // 0x80000123 is extended ID 0x123, and 0x00000923 is standard ID 0x123.
            const uint32_t word = in_.u32();
            sim::CanWireFrame f;
            f.extended = word & (1u << 31);
            f.remote = word & (1u << 30);
            f.fdf = word & (1u << 29);
            f.id = word & (f.extended ? 0x1FFFFFFFu : 0x7FFu);
            f.dlc = uint8_t(in_.u8() & 0x0F);
            for (uint8_t& b : f.data) b = 0;
            // Eight data bytes are read whatever the DLC, so a record has a fixed size; any beyond
            // them stay 0, even with a DLC of 15.
            for (size_t i = 0; i < 8; ++i) f.data[i] = in_.u8();
            peer_.wire().send_at(now, f);
            break;
        }
        case kTransfer: {
            const uint8_t kind = uint8_t(in_.u8() % 3);
            const uint16_t type = in_.u16();
            // Declarators are evaluated left to right, so the bytes are read in the order
            // Script::transfer writes them.
            const uint8_t dest = in_.u8(), tid = in_.u8(), prio = uint8_t(in_.u8() & kPriorityMask);
            size_t n = 0;
            // The payload is built from the count in n, not from the length byte, since the input
            // may end early.
            const uint8_t* p = in_.take(in_.u8(), &n);
            const Bytes payload(p, p + n);
            if (kind == 0) peer_.broadcast(now, type, tid, prio, payload);
            if (kind == 1) peer_.request(now, dest, uint8_t(type), tid, prio, payload);
            if (kind == 2) peer_.respond(now, dest, uint8_t(type), tid, prio, payload);
            break;
        }
        case kServe: {
            const uint8_t flags = in_.u8(), length = in_.u8(), delay = in_.u8();
            directives_.push_back({flags, length, delay});
            break;
        }
        case kBegin: {
            // The server the node is told to fetch from; the input may name the node itself, which
            // check() looks for at the end.
            const uint8_t source = in_.u8();
            static const char kPath[] = "fw/a.bin";
            Bytes payload{source};
            const size_t path_length = in_.u8();
            // The path text repeats to the length asked for, without its terminator: 10 gives
            // "fw/a.binfw", 0 an empty path, and 255 is the longest.
            for (size_t i = 0; i < path_length; ++i) payload.push_back(uint8_t(kPath[i % (sizeof kPath - 1)]));
            peer_.request(now, node_id_, UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_ID, own_tid_++, kServerPriority,
                          payload);
            break;
        }
        case kService: {
            const bool restart = in_.u8() & 1;
            const Bytes restart_magic = {0x1E, 0x1B, 0x55, 0xCE, 0xAC};
            peer_.request(now, node_id_, restart ? UAVCAN_PROTOCOL_RESTARTNODE_ID : UAVCAN_PROTOCOL_GETNODEINFO_ID,
                          own_tid_++, kServerPriority, restart ? restart_magic : Bytes{});
            break;
        }
        default:
            break;
    }
}

void Session::on_transfer(UavcanTestPeer& p, const PeerTransfer& t) {
    if (t.type == CanardTransferTypeBroadcast && t.data_type_id == UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_ID) {
        allocate(p, t);
    } else if (t.type == CanardTransferTypeRequest && t.data_type_id == UAVCAN_PROTOCOL_FILE_READ_ID) {
        serve(p, t);
    }
}

// The allocator's side, as simple as the exchange allows: collect the
// parts of the unique ID, echo them, name the node ID once all are in.
void Session::allocate(UavcanTestPeer& p, const PeerTransfer& t) {
    // Requests for an ID come from anonymous nodes, whose source is 0.
    if ((setup_ & kIdMask) != kAllocated || t.source != 0 || t.payload.empty()) return;
    const bool first = t.payload[0] & 1;
    if (first) collected_uid_.clear();
    // A later part with no first part before it has nothing to continue and is ignored.
    if (!first && collected_uid_.empty()) return;
    collected_uid_.insert(collected_uid_.end(), t.payload.begin() + 1, t.payload.end());
    // With parts of 6, 6 and 4 bytes the replies echo 6, 12 and 16 bytes, and only the last one
    // names a node ID.
    const bool whole = collected_uid_.size() >= 16;
    // The node ID sits in the upper 7 bits, so bit 7 of node_id_ drops out: 200 is sent as 72.
    Bytes reply{uint8_t((whole ? node_id_ : 0) << 1)};
    reply.insert(reply.end(), collected_uid_.begin(), collected_uid_.end());
    p.broadcast(t.t + ms(1), UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_ID, own_tid_++, 24, reply);
    if (whole) collected_uid_.clear();
}

// Up to kBlock bytes the answer stops at the end of the file: for a 1000-byte file, offset 768
// gives 232 bytes, and an offset past the end gives none. An overlong request wraps to the start
// of the file instead, so it really is longer than a block.
Bytes Session::block_at(uint64_t offset, size_t n) const {
    Bytes out;
    for (size_t i = 0; i < n && !file_.empty(); ++i) {
        const uint64_t at = offset + i;
        if (at >= file_.size() && n <= kBlock) break;
        out.push_back(file_[at % file_.size()]);
    }
    return out;
}

void Session::serve(UavcanTestPeer& p, const PeerTransfer& t) {
    // Too short to hold the 40-bit offset; it is dropped without using up a directive.
    if (t.payload.size() < kReadOffsetBytes) return;
    uint64_t offset = 0;
    for (size_t i = 0; i < kReadOffsetBytes; ++i) offset |= uint64_t(t.payload[i]) << (8 * i);
    // The answer without a directive: a full block, no error, after 1 ms.
    Directive d{0, 0, 1};
    if (!directives_.empty()) {
        d = directives_.front();
        directives_.pop_front();
    }
    if (d.flags & kServeDrop) return;
    if (d.flags & kServeNextBlock) offset += kBlock;
    size_t length = kBlock;
    if (d.flags & kServeLength) length = d.length;
    // Comes after kServeLength and so wins when both flags are set; d.length then counts the bytes
    // beyond 256.
    if (d.flags & kServeOverlong) length = kBlock + d.length;
    int16_t error = 0;
    // A length of 0 would mean success, so it becomes error 1; other values are taken as signed,
    // 255 giving -1. The data still follows the error code.
    if (d.flags & kServeError) error = int16_t(d.length == 0 ? 1 : int8_t(d.length));
    Bytes payload{uint8_t(error), uint8_t(uint16_t(error) >> 8)};
    const Bytes data = block_at(offset, length);
    payload.insert(payload.end(), data.begin(), data.end());
    const uint8_t tid = uint8_t(t.transfer_id + (d.flags & kServeOtherTid ? 1 : 0));
    const Time at = t.t + ms(d.delay);
    p.respond(at, t.source, UAVCAN_PROTOCOL_FILE_READ_ID, tid, t.priority, payload);
    if (d.flags & kServeTwice) p.respond(at + ms(1), t.source, UAVCAN_PROTOCOL_FILE_READ_ID, tid, t.priority, payload);
}

sim::BootEnd Session::boot() {
    // The player lives on this stack frame, so it must be removed from the runner before
    // returning.
    Player player(*this);
    r_.add_source(&player);
    // The backup register's magic survives a software reset, not a power-on.
    const sim::ResetCause cause = setup_ & kWatchdog ? sim::ResetCause::Watchdog : sim::ResetCause::Software;
    const sim::BootEnd end = r_.boot(cause, kLimit);
    r_.remove_source(&player);
    return end;
}

// Applies two rules: NodeStatus keeps coming about once a second, and a node left in mode 3 has
// asked another node for the file.
void Session::check(const sim::BootEnd& end) const {
    std::vector<Status> statuses;
    uint8_t own_id = 0;
    for (const PeerTransfer& t : peer_.of(UAVCAN_PROTOCOL_NODESTATUS_ID, CanardTransferTypeBroadcast)) {
        if (t.payload.size() < 5) continue;
        // Byte 4 follows the four uptime bytes and holds the mode in bits 3 to 5, so 0x18 is mode
        // 3.
        statuses.push_back({t.t, uint8_t((t.payload[4] >> 3) & 7)});
        own_id = t.source;
    }
    // A node that never sent a status, for example because it got no ID, has nothing to be
    // measured by.
    if (statuses.empty()) return;
    std::vector<Time> flash_ops;
    for (const sim::Event& e : r_.timeline()) {
        if (e.name == "flash_erase" || e.name == "flash_program") flash_ops.push_back(e.t);
    }
    const auto flash_between = [&](Time a, Time b) {
        // The binary search relies on the timeline being in time order; the range includes a and
        // excludes b.
        const auto it = std::lower_bound(flash_ops.begin(), flash_ops.end(), a);
        return it != flash_ops.end() && *it < b;
    };
    const auto check_gap = [&](const Status& from, Time to) {
        // A gap is excused when it starts in mode 3 or has a flash operation in it; otherwise more
        // than 1150 ms fails.
        if (from.mode == kModeSoftwareUpdate || flash_between(from.t, to)) return;
        FUZZ_CHECK(to - from.t <= kStatusPeriod + kStatusSlack, "no NodeStatus from %.3f s to %.3f s (mode %u)",
                   double(from.t) / 1e9, double(to) / 1e9, unsigned(from.mode));
    };
    for (size_t i = 1; i < statuses.size(); ++i) check_gap(statuses[i - 1], statuses[i].t);
    const bool ran_to_end = end.kind == sim::BootEnd::Halted && end.reason == kEndOfInput;
    // The rules below need the full tail, which a boot that ended otherwise did not have.
    if (!ran_to_end) return;
    check_gap(statuses.back(), end.t);

    // In mode 3 at the end: since it entered that mode, the node must have
    // asked some other node for the file.
    if (statuses.back().mode != kModeSoftwareUpdate) return;
    Time entered = statuses.back().t;
    // Walks back over the unbroken run of mode 3 at the end: for modes 0, 3, 0, 3, 3 it stops at
    // the fourth status. The test comes before the decrement takes effect in the body, so index 0
    // is still visited.
    for (size_t i = statuses.size(); i-- > 0 && statuses[i].mode == kModeSoftwareUpdate;) entered = statuses[i].t;
    // Less than one status period in the mode is too short to expect a request.
    if (end.t - entered < kStatusPeriod) return;
    bool asked = false;
    for (const sim::CanPeer::Received& f : peer_.frames()) {
        const uint32_t id = f.frame.id;
        if (!f.frame.extended || !(id & kServiceBit) || !(id & kRequestBit)) continue;
        if (id_service(id) != UAVCAN_PROTOCOL_FILE_READ_ID || id_source(id) != own_id) continue;
        // The mode shows only in the next periodic status, so a request up to one period before it
        // still counts.
        if (f.t + kStatusPeriod < entered) continue;
        FUZZ_CHECK(id_destination(id) != own_id, "the node asks itself for the file");
        asked = true;
    }
    FUZZ_CHECK(asked, "in mode 3 since %.3f s and no file.Read request sent", double(entered) / 1e9);
}

}  // namespace

void run(Runner& r, const uint8_t* data, size_t size) {
    Session s(r, Reader(data, size));
    s.setup();
    // Taken after setup has filled the board's memory and before the loader runs.
    const FlashOutsideArea outside(r);
    const sim::BootEnd end = s.boot();
    // Printed before the checks, as a failing one aborts.
    trace_end(end, s.summary().c_str());
    outside.check(r);
    check_boot_end(r, end);
    s.check(end);
}

// Server and path are written only for a handoff, since setup() reads them only then; otherwise
// they would play as records. The path is cut or padded with zeros to 8 bytes.
Script::Script(uint8_t setup, uint8_t node_id, uint8_t server, const char* path) {
    bytes_ = {setup, node_id};
    if ((setup & kIdMask) != kFromHandoff) return;
    bytes_.push_back(server);
    for (size_t i = 0; i < kPathBytes; ++i) bytes_.push_back(uint8_t(i < std::strlen(path) ? path[i] : 0));
}

// Rounds down to units of 4 ms and splits what one byte can't hold: 2000 ms is 500 units, written
// as 255 and 245, while 3 ms adds no record.
Script& Script::wait_ms(uint32_t ms_) {
    const uint32_t units = ms_ / 4;
    for (uint32_t left = units; left > 0; left -= std::min<uint32_t>(left, 255)) {
        bytes_.insert(bytes_.end(), {kWait, uint8_t(std::min<uint32_t>(left, 255))});
    }
    return *this;
}

// The frame flags travel in bits 29 to 31 of id, so an extended frame needs bit 31 set by the
// caller.
Script& Script::raw(uint32_t id, uint8_t dlc, const std::vector<uint8_t>& data) {
    bytes_.insert(bytes_.end(), {kRawFrame, uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24), dlc});
    for (size_t i = 0; i < 8; ++i) bytes_.push_back(i < data.size() ? data[i] : 0);
    return *this;
}

Script& Script::transfer(uint8_t kind, uint16_t type, uint8_t dest, uint8_t tid, uint8_t prio,
                         const std::vector<uint8_t>& payload) {
    // The length is one byte, so a payload may have at most 255 bytes.
    bytes_.insert(bytes_.end(),
                  {kTransfer, kind, uint8_t(type), uint8_t(type >> 8), dest, tid, prio, uint8_t(payload.size())});
    bytes_.insert(bytes_.end(), payload.begin(), payload.end());
    return *this;
}

// The directive is queued when its record plays, so it has to come before the file.Read it is to
// steer.
Script& Script::serve(uint8_t flags, uint8_t length, uint8_t delay) {
    bytes_.insert(bytes_.end(), {kServe, flags, length, delay});
    return *this;
}

Script& Script::begin(uint8_t source, uint8_t path_length) {
    bytes_.insert(bytes_.end(), {kBegin, source, path_length});
    return *this;
}

// Bit 0 chooses: 1 asks for a restart, 0 for the node info.
Script& Script::service(uint8_t which) {
    bytes_.insert(bytes_.end(), {kService, which});
    return *this;
}

}  // namespace fuzz::can
