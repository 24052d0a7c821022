// bl_can run in-process: its command line, `list` against the loader on the
// modelled bus, and `update` against scripted loaders that download as the
// loader does (BeginFirmwareUpdate answered, file.Read block by block,
// NodeStatus in mode 3 with KiB + 1, then silence for an image they would
// start, or maintenance mode with the check result for one they refuse).
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bl_can_cli.h"
#include "loader_contract.h"
#include "node_update.h"
#include "host_process.h"
#include "refusing_slcan_adapter.h"
#include "slcan_transport.h"
#include "app_image.h"
#include "board/board_config.h"
#include "board_fixture.h"
#include "bootloader/dsdl/uavcan_protocol_GetNodeInfoResponse.h"
#include "bootloader/dsdl/uavcan_protocol_NodeStatus.h"
#include "iwdg.h"
#include "lockstep.h"
#include "sim_can_transport.h"
#include "socketcan_transport.h"
#include "tamp.h"
#include "tools/imagelib/imagelib.h"
#include "uavcan_test_peer.h"

namespace {

using sim::ms;
using sim::Time;
using sim::us;
using testsupport::PeerTransfer;

// Written to backup register 0 before a software reset. The loader then stays resident without a
// node ID, so the host has to allocate it one.
constexpr uint32_t kStayResident = 0xb0070001;
using loader_contract::kCanNodeBase;
constexpr uint8_t kGetNodeInfo = 1;
constexpr uint8_t kBeginFirmwareUpdate = 40;
constexpr uint8_t kFileRead = 48;
constexpr uint16_t kNodeStatus = 341;
// Shares the value 1 with kGetNodeInfo without a clash, because UAVCAN v0 numbers services and
// messages separately.
constexpr uint16_t kAllocation = 1;  // uavcan.protocol.dynamic_node_id.Allocation
constexpr uint8_t kModeOperational = 0;  // NodeStatus mode of a running application
// Differs from the board type of the images built for this board, so an image and a node can be
// made to disagree.
constexpr uint16_t kOtherBoardType = 0x0222;
// A file.Read answer with this many data bytes means more may follow; a shorter one, even an empty
// one, ends the file. A 3000-byte image takes 12 reads (11 x 256 + 184), and a 2048-byte one takes
// 9, the last of them empty.
constexpr size_t kBlock = 256;
constexpr size_t kOffsetBytes = 5;  // file.Read offset: 40 bits
// A lower number wins the bus. Calls to a node must use this value or a smaller one to get through
// while other nodes are reading.
constexpr uint8_t kReadPriority = 8;
// Transfer IDs are 5 bits wide, so the counters wrap from 31 to 0.
constexpr uint8_t kTransferIdMask = 31;
// The modelled clock counts nanoseconds, while bl_can's clock hook returns microseconds.
constexpr uint64_t kNsPerUs = 1000;
constexpr Time kAnswerDelay = us(200);
constexpr Time kStatusPeriod = ms(1000);
// Upper bound in modelled time for one board run. It ends the endless loops of the boards that
// only idle.
constexpr Time kBoardBudget = ms(120000);
constexpr uint32_t kIwdgKr = 0x00;  // IWDG_KR: a running application reloads it
constexpr uint32_t kIwdgReload = 0xAAAA;
constexpr Time kAppStep = ms(100);

// What one run of the command line left behind. `rc` stays -1 if the run never got as far as
// returning an exit code.
struct Outcome {
    int rc = -1;
    std::string out, err;
    std::string state;  // the last word for Ctrl-C
};

// Runs the command line with `env`, its output captured.
Outcome run_cli(const std::vector<std::string>& args, bl_can::Environment env) {
    // The first word stands in for the program name, which a real argv carries at index 0.
    std::vector<std::string> words = {"bl_can"};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers refer into `words`, so `words` must not grow or change from here until the run
    // has returned.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    char* out_buf = nullptr;
    char* err_buf = nullptr;
    size_t out_len = 0, err_len = 0;
    // open_memstream allocates the buffer itself and sets pointer and length only on a flush or
    // close. That is why the text is copied after fclose, and why the buffers are then freed here.
    env.out = open_memstream(&out_buf, &out_len);
    env.err = open_memstream(&err_buf, &err_len);
    Outcome o;
    std::string state;
    // A test's own set_state hook is kept, and in that case Outcome::state stays empty. The
    // default hook refers to a local variable, which is fine because `env` is this function's own
    // copy and ends with it.
    if (!env.set_state) env.set_state = [&state](const std::string& text) { state = text; };
    o.rc = bl_can::run(int(argv.size()), argv.data(), env);
    std::fclose(env.out);
    std::fclose(env.err);
    o.out.assign(out_buf, out_len);
    o.err.assign(err_buf, err_len);
    std::free(out_buf);
    std::free(err_buf);
    o.state = state;
    return o;
}

// Runs the command line as a lockstep peer of `board`, on the modelled bus.
Outcome run_on_bus(const std::function<sim::BootEnd()>& board, const std::vector<std::string>& args) {
    Outcome o;
    // The board and the command line advance together on modelled time. The board function
    // supplies the other end of the bus, and the lambda is bl_can's side.
    sim::run_with_peer(sim::machine(), board, [&](sim::PeerApi& api) {
        bl_can::Environment env;
        // The bus choice is ignored, so the value given to --port only has to satisfy the argument
        // parser.
        env.open = [&api](const bl_can::BusChoice&, std::string&) -> std::unique_ptr<canlink::FrameTransport> {
            return std::make_unique<testsupport::SimCanTransport>(api, "bl_can", sim::machine());
        };
        // Every timeout of bl_can therefore runs on modelled time, and a wait of several seconds
        // does not depend on how fast the host is.
        env.now_us = [&api] { return uint64_t(api.now() / kNsPerUs); };
        o = run_cli(args, env);
    });
    return o;
}

// ctest runs each test as a process of its own, many at a time, and the
// images keep the file names the tests expect bl_can to serve them under:
// each process writes them in a folder of its own.
const std::string& image_dir() {
    // The constructor makes the folder on first use, and the destructor of the static object
    // removes it with all images when the process exits normally.
    struct Dir {
        std::string path = ::testing::TempDir() + "bl_can_test_images." + std::to_string(getpid()) + "/";
        Dir() { mkdir(path.c_str(), 0700); }
        ~Dir() { std::system(("rm -rf " + path).c_str()); }
    };
    static const Dir dir;
    return dir.path;
}

// Writes the bytes under `name` and returns the full path; a second call with the same name
// replaces the file. The stream is a temporary, so it is flushed and closed at the end of its
// statement, before anyone can open the path.
std::string write_image(const std::string& name, const imagelib::Bytes& bytes) {
    const std::string path = image_dir() + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

// Two lower-case digits per byte, in byte order, to compare with the ID that `list` prints. The
// buffer holds the two digits and the terminating zero.
std::string uid_hex(const std::vector<uint8_t>& id) {
    std::string s;
    char b[3];
    for (uint8_t v : id) {
        std::snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

// ---------------------------------------------------------------- command line

TEST(BlCanCommandLine, WrongArgumentsExitTwoAndHelpVersionZero) {
    // Each row gives the words after the program name, the exit code and a piece of text expected
    // on either stream. The 201-character names are one over the limit, while "fw/" plus 197
    // characters is exactly 200 and gets past the check, so that row fails later, on the missing
    // image, with 1 instead of 2. Node 126 is refused because it is the host's default ID, and
    // --help wins even over an unknown option before it.
    struct Row {
        std::vector<std::string> args;
        int rc;
        const char* says;
    } rows[] = {
        {{}, 2, "no command given"},
        {{"flash", "--port", "/dev/x"}, 2, "unknown command flash"},
        {{"list"}, 2, "exactly one of --port"},
        {{"list", "--port", "/dev/x", "--iface", "can0"}, 2, "exactly one of --port"},
        {{"list", "--port"}, 2, "--port needs a device"},
        {{"list", "--port", "/dev/x", "--time", "0"}, 2, "--time needs a number of seconds above 0"},
        {{"list", "--port", "/dev/x", "--node", "5"}, 2, "unknown option --node"},
        {{"list", "--port", "/dev/x", "extra"}, 2, "unexpected argument extra"},
        {{"update", "--port", "/dev/x", "a.bin"}, 2, "--node N or --all"},
        {{"update", "--port", "/dev/x", "--node", "5", "--all", "a.bin"}, 2, "--node N or --all"},
        {{"update", "--port", "/dev/x", "--node", "5"}, 2, "no image file"},
        {{"update", "--port", "/dev/x", "--node", "128", "a.bin"}, 2, "--node needs a number from 1 to 127"},
        {{"update", "--port", "/dev/x", "--node", "0x10", "--host-id", "0", "a.bin"}, 2, "--host-id needs"},
        {{"update", "--port", "/dev/x", "--node", "126", "a.bin"}, 2, "this host's own node ID"},
        {{"update", "--port", "/dev/x", "--node", "5", "a.bin", "b.bin"}, 2, "unexpected argument b.bin"},
        {{"update", "--port", "/dev/x", "--node", "5", "a.bin", "--serve-as"}, 2, "--serve-as needs the path"},
        {{"update", "--port", "/dev/x", "--node", "5", "--serve-as", std::string(201, 'p'), "a.bin"}, 2,
         "(--serve-as) has 201 characters; a node takes at most 200"},
        {{"update", "--port", "/dev/x", "--node", "5", "dir/" + std::string(201, 'f')}, 2,
         "(its file name) has 201 characters; a node takes at most 200 (--serve-as PATH)"},
        {{"update", "--port", "/dev/x", "--node", "5", "--serve-as", "fw/" + std::string(197, 'p'), "/none/a.bin"}, 1,
         "read image"},
        {{"list", "--bogus", "--help"}, 0, "usage: bl_can list"},
        {{"update", "--version"}, 0, "bl_can 1.1.0"},
    };
    for (const Row& row : rows) {
        std::string line;
        for (const std::string& a : row.args) line += a + " ";
        SCOPED_TRACE(line);
        bl_can::Environment env;
        // A row that wrongly got as far as the bus would end with this error instead of the text
        // it expects.
        env.open = [](const bl_can::BusChoice&, std::string& e) -> std::unique_ptr<canlink::FrameTransport> {
            e = "no bus in this test";
            return nullptr;
        };
        env.now_us = [] { return uint64_t(0); };
        const Outcome o = run_cli(row.args, env);
        EXPECT_EQ(o.rc, row.rc);
        EXPECT_NE((o.out + o.err).find(row.says), std::string::npos) << o.out << o.err;
    }
}

// The same number means progress in mode 3 and a named result in
// maintenance mode.
TEST(BlCanStatus, CodesAreNamedByTheirMode) {
    // A code in mode 3 is the KiB written plus one, so 17 reads as 16 KiB. In maintenance mode 17
    // is a result with a name, and 40, which has none, is read as a download that ended at 39 KiB.
    // In mode 0 the number stands alone.
    const struct {
        uint8_t mode;
        uint16_t code;
        const char* label;
    } rows[] = {
        {2, 0, "0 ImageValid"},         {2, 10, "10 NoDescriptor"},    {2, 13, "13 CrcMismatch"},
        {2, 15, "15 WatchdogReset"},    {2, 17, "17 FlashWriteFailed"}, {2, 18, "18 FileReadError"},
        {2, 40, "40 (download ended at 39 KiB)"},
        {3, 17, "17 (16 KiB written)"}, {3, 18, "18 (17 KiB written)"}, {0, 17, "17"},
    };
    for (const auto& r : rows) EXPECT_EQ(bl_can::status_label(r.mode, r.code), r.label);
}

// A loader that starts its image just goes silent. Once nothing else is
// served, the bus carries its NodeStatus at once and 1.5 s of silence says
// it left; while another node still downloads, reads outrank NodeStatus and
// a late status must not count as the start.
TEST(BlCanSilence, LeftTheLoaderAfterLessSilenceOnceNothingElseIsServed) {
    constexpr size_t kImage = 1024;
    // One millisecond in the microseconds that NodeUpdates counts in.
    constexpr uint64_t kMs = 1000;
    bl_can::NodeUpdates u(kImage, "app.bin", 127);
    // Takes a node through the calls that precede a download: added, asked to update, and answered
    // with error 0, all at time 0.
    auto downloading = [&](uint8_t id) {
        u.add(id, 0);
        u.asked(id);
        u.answered(id, 0, "", 0);
    };
    // Reports a read whose offset equals the image size. A node asks for that only when it already
    // holds all 1024 bytes, so it marks the end of its download.
    auto last_block = [&](uint8_t id, uint64_t at_us) {
        uavcan_peers::FileReadEvent r;
        r.client_node_id = id;
        r.path = "app.bin";
        r.offset = kImage;
        u.on_read(r, at_us);
    };
    downloading(50);
    downloading(51);
    last_block(50, 0);
    // 1.6 s of silence would be enough on a quiet bus, but node 51 has not finished and keeps the
    // longer limit in force.
    u.poll(1600 * kMs);
    EXPECT_EQ(u.find(50)->phase, bl_can::Phase::Downloading) << "51 still downloads: the bus is busy";
    // After 2.5 s the longer limit has passed too, so node 50 counts as done although 51 is still
    // downloading.
    u.poll(2500 * kMs);
    EXPECT_EQ(u.find(50)->phase, bl_can::Phase::Done);
    last_block(51, 3000 * kMs);
    // With nothing else being served the limit is 1.5 s. Node 51 read last at 3000 ms, so at 4400
    // ms it is still downloading and at 4500 ms exactly it is done.
    u.poll(4400 * kMs);
    EXPECT_EQ(u.find(51)->phase, bl_can::Phase::Downloading);
    u.poll(4500 * kMs);
    EXPECT_EQ(u.find(51)->phase, bl_can::Phase::Done);
    EXPECT_EQ(u.find(51)->ended_us, 3000 * kMs) << "the time excludes the wait";
}

// Only SLCAN can be exercised here; SocketCAN is opened for real and must
// fail with a clear word whatever the kernel lacks (AF_CAN, or the
// interface).
TEST(BlCanCommandLine, SocketCanThatCannotBeOpenedIsAClearFailure) {
    // Asks the kernel the same question the tool will face, so that the test knows which of the
    // two failures to expect on this machine. Other errors, such as a missing permission, do not
    // count as lacking AF_CAN.
    const int probe = socket(PF_CAN, SOCK_RAW, 1 /* CAN_RAW */);
    const bool no_af_can = probe < 0 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT);
    if (probe >= 0) ::close(probe);
    bl_can::Environment env;
    env.open = bl_can::open_system_bus;
    env.now_us = [] { return uint64_t(0); };
    // `update` reads its image before it opens the bus, so a readable file is needed for the run
    // to reach the failure under test.
    const std::string image = write_image("socketcan.bin", imagelib::build_image({}));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list", "--iface", "blcan_none0"},
                                                 {"update", "--iface", "blcan_none0", "--all", image}}) {
        const Outcome o = run_cli(args, env);
        EXPECT_EQ(o.rc, 1);
        const std::string expected = no_af_can ? canlink::kNoSocketCan : "no CAN interface blcan_none0";
        EXPECT_NE(o.err.find("cannot open the bus: " + expected), std::string::npos) << o.err;
    }
}

// ---------------------------------------------------------------- scripted loader

// A node that behaves on the bus as the loader does during a download.
class ScriptedLoader {
public:
    // In mode 0 it is a running application instead: it answers
    // BeginFirmwareUpdate, falls silent as it resets, and comes back as its
    // loader at the same node ID (new uptime, mode 3) fetching the file.
    // `uid` is its unique ID's first byte; `uptime_s` what its uptime
    // starts from; its first NodeStatus comes `first_beat` after now.
    ScriptedLoader(uint8_t node_id, uint16_t board_type, uint8_t mode, uint8_t uid = 0, uint32_t uptime_s = 0,
                   Time first_beat = ms(100))
        : node_id_(node_id), board_type_(board_type), mode_(mode), uid_(uid ? uid : node_id), uptime_s_(uptime_s),
          peer_("loader " + std::to_string(node_id), node_id, sim::machine()),
          heartbeat_([this](Time t) { beat(t); }, sim::machine()) {
        // Uptime is counted from here on top of `uptime_s_`, so a node can claim to have been
        // running before the test began.
        boot_t_ = sim::machine().now();
        // The node ID adds a few microseconds so that nodes created together do not send at the
        // same instant: node 50 starts at 100.050 ms and node 51 at 100.051 ms.
        heartbeat_.at = sim::machine().now() + first_beat + us(node_id);
        // Both callbacks hold `this`, so a loader must stay at the address where it was
        // constructed.
        peer_.on_transfer = [this](testsupport::UavcanTestPeer&, const PeerTransfer& t) { take(t); };
        // A running application reports version 3.1 and code 0, where a loader reports 2.0 and a
        // result code. The tests tell from this which of the two was seen.
        if (mode == kModeOperational) {
            software_ = {3, 1};
            code_ = 0;
        }
        // Two nodes that share a node ID start at different transfer IDs: unique ID bytes 0xA1 and
        // 0xB2 give 1 and 18.
        status_tid_ = uid_ & kTransferIdMask;
    }

    // Its size is also the download's position: request() uses it as the next offset, and the
    // progress code is computed from it.
    std::vector<uint8_t> file;  // what it downloaded
    // Counts each request received, including those that arrive while a download is already
    // running.
    uint32_t begin_requests = 0;
    uint8_t lowest_call_priority = 0;  // of the GetNodeInfo and BeginFirmwareUpdate calls (0 highest)
    // Set once the downloaded image would start. From then on beat() sends nothing.
    bool left = false;

    // Fetches `path` from `server` from `at` on, as a loader handed the
    // file by its application does: no BeginFirmwareUpdate from the host.
    // It goes on from the end of `file` (what an earlier run served).
    void fetch(uint8_t server, const std::string& path, Time at) {
        // read_answer() accepts data only from this node, so it has to be set before the first
        // request goes out.
        server_ = server;
        path_.assign(path.begin(), path.end());
        mode_ = UAVCAN_PROTOCOL_NODESTATUS_MODE_SOFTWARE_UPDATE;
        // Resuming with 1024 bytes already in `file` reports code 2, which is 1 KiB written plus
        // one.
        code_ = uint16_t(file.size() / 1024 + 1);
        request(at);
    }

private:
    void beat(Time t) {
        // The silence that follows is the only sign of success bl_can gets from a node that has
        // started its image.
        if (left) return;
        // A beat that falls into the reset is moved to the end of the silence. At that moment `t`
        // is no longer smaller than `silent_until_`, so the beat goes on to the handover below.
        if (t < silent_until_) {
            heartbeat_.at = silent_until_;
            return;
        }
        if (handing_over_) {
            // Back as the loader, which takes the download over.
            handing_over_ = false;
            // The uptime restarts at 0 here, so the NodeStatus sent below already shows the reboot
            // along with mode 3.
            boot_t_ = t;
            uptime_s_ = 0;
            software_ = {2, 0};
            mode_ = UAVCAN_PROTOCOL_NODESTATUS_MODE_SOFTWARE_UPDATE;
            code_ = 1;
            // begin() has stored the server and the path and emptied `file`, so this read starts
            // at offset 0.
            request(t);
        }
        uavcan_protocol_NodeStatus s{};
        s.uptime_sec = uptime_s_ + uint32_t((t - boot_t_) / ms(1000));
        s.mode = mode_;
        s.vendor_specific_status_code = code_;
        // NodeStatus has a fixed length, so the whole buffer is sent. The answer in node_info()
        // varies with the name and is cut to its encoded size instead.
        std::vector<uint8_t> p(UAVCAN_PROTOCOL_NODESTATUS_MAX_SIZE);
        uavcan_protocol_NodeStatus_encode(&s, p.data(), true);
        // Priority 24 lies below that of the reads, so on a busy bus a NodeStatus can be held back
        // by downloads.
        peer_.broadcast(t, kNodeStatus, status_tid_++ & kTransferIdMask, 24, p);
        // Schedules the next beat from this one, which keeps the phase chosen by the first beat.
        heartbeat_.at = t + kStatusPeriod;
    }

    void take(const PeerTransfer& t) {
        if (t.type == CanardTransferTypeRequest && (t.data_type_id == kGetNodeInfo || t.data_type_id == kBeginFirmwareUpdate))
            lowest_call_priority = std::max(lowest_call_priority, t.priority);
        if (t.type == CanardTransferTypeRequest && t.data_type_id == kGetNodeInfo) return node_info(t);
        if (t.type == CanardTransferTypeRequest && t.data_type_id == kBeginFirmwareUpdate) return begin(t);
        // An answer from a node other than the chosen server is dropped.
        if (t.type == CanardTransferTypeResponse && t.data_type_id == kFileRead && t.source == server_) read_answer(t);
    }

    // Answers with the node's present mode and code. The board type travels as the hardware
    // version, high byte first: 0x0131 becomes major 0x01 and minor 0x31.
    void node_info(const PeerTransfer& t) {
        uavcan_protocol_GetNodeInfoResponse r{};
        r.status.mode = mode_;
        r.status.vendor_specific_status_code = code_;
        r.software_version.major = software_[0];
        r.software_version.minor = software_[1];
        r.hardware_version.major = uint8_t(board_type_ >> 8);
        r.hardware_version.minor = uint8_t(board_type_);
        // Only the first byte is set; the other bytes stay zero. It defaults to the node ID, so
        // nodes with different IDs also differ in their unique ID.
        r.hardware_version.unique_id[0] = uid_;
        const std::string name = "org.example.scripted";
        r.name.len = uint8_t(name.size());
        std::copy(name.begin(), name.end(), r.name.data);
        std::vector<uint8_t> p(UAVCAN_PROTOCOL_GETNODEINFO_RESPONSE_MAX_SIZE);
        p.resize(uavcan_protocol_GetNodeInfoResponse_encode(&r, p.data(), true));
        // A response repeats the transfer ID of its request, which is how the caller matches the
        // two. It also goes out at the priority the caller chose.
        peer_.respond(t.t + kAnswerDelay, t.source, kGetNodeInfo, t.transfer_id, t.priority, p);
    }

    // Accepts the request with error 0 and then takes one of two ways. A loader in maintenance
    // mode starts reading at once, while an application only notes the server and path, falls
    // silent, and leaves the first read to beat() after the reset.
    void begin(const PeerTransfer& t) {
        ++begin_requests;
        peer_.respond(t.t + kAnswerDelay, t.source, kBeginFirmwareUpdate, t.transfer_id, t.priority, {0});
        // A node already in mode 3 keeps its server, path and position, so a repeated request
        // cannot restart its download.
        if (mode_ == UAVCAN_PROTOCOL_NODESTATUS_MODE_SOFTWARE_UPDATE || t.payload.empty()) return;
        // The first payload byte names the file server, and 0 means the node that sent the
        // request. The rest is the path, without a length in front.
        server_ = t.payload[0] ? t.payload[0] : t.source;
        path_.assign(t.payload.begin() + 1, t.payload.end());
        file.clear();
        if (mode_ == kModeOperational) {
            handing_over_ = true;
            // The heartbeat already scheduled is not cancelled; beat() finds itself before this
            // time and moves on to it.
            silent_until_ = t.t + kResetSilence;
            return;
        }
        mode_ = UAVCAN_PROTOCOL_NODESTATUS_MODE_SOFTWARE_UPDATE;
        // Nothing is written yet, and the code is the KiB written plus one.
        code_ = 1;
        request(t.t + kAnswerDelay);
    }

    // Asks for the block that starts where `file` ends. The offset goes out as five bytes, lowest
    // first, so 1024 becomes 00 04 00 00 00, and the path follows without a length.
    void request(Time at) {
        std::vector<uint8_t> p(kOffsetBytes);
        for (size_t i = 0; i < kOffsetBytes; ++i) p[i] = uint8_t(file.size() >> (8 * i));
        p.insert(p.end(), path_.begin(), path_.end());
        peer_.request(at, server_, kFileRead, read_tid_++ & kTransferIdMask, kReadPriority, p);
    }

    // Appends one block and decides what comes next: another read after a full block, or the
    // verdict on the image after a short one. The data begins after the two bytes of the error
    // field.
    void read_answer(const PeerTransfer& t) {
        if (t.payload.size() < 2) return;
        const size_t len = t.payload.size() - 2;
        file.insert(file.end(), t.payload.begin() + 2, t.payload.end());
        // A file whose size is a multiple of 256 ends with an empty answer: for 2048 bytes the
        // ninth read, at offset 2048, brings no data and leads to the check below.
        if (len == kBlock) {
            code_ = uint16_t(file.size() / 1024 + 1);
            request(t.t + kAnswerDelay);
            return;
        }
        // The verdict depends on this node's own board type, so the same file can start on one
        // scripted node and be refused by another.
        const imagelib::Prediction p = imagelib::predict(file, board_type_);
        if (imagelib::would_start(p)) {
            left = true;  // the image runs: the loader says nothing more
            return;
        }
        // A refused image leaves the node on the bus with the check result as its status code,
        // from which bl_can names the reason.
        mode_ = UAVCAN_PROTOCOL_NODESTATUS_MODE_MAINTENANCE;
        code_ = uint16_t(p.result);
    }

    // Longer than the normal one-second NodeStatus period, so at least one expected beat is
    // missing while the application resets.
    static constexpr Time kResetSilence = ms(1500);

    uint8_t node_id_;
    uint16_t board_type_;
    uint8_t mode_;
    uint8_t uid_;
    uint32_t uptime_s_;
    Time boot_t_ = 0;
    // beat() sends nothing before this time. The initial 0 means there is no silence to keep.
    Time silent_until_ = 0;
    // Set by begin() in an application and cleared by the first beat after the silence, which
    // turns the node into its loader.
    bool handing_over_ = false;
    std::array<uint8_t, 2> software_ = {2, 0};
    // The status a loader in maintenance mode shows when its application area holds no image; the
    // constructor replaces it with 0 for a running application.
    uint16_t code_ = uint16_t(imagelib::Result::NoDescriptor);
    testsupport::UavcanTestPeer peer_;
    testsupport::TimedAction heartbeat_;
    uint8_t status_tid_ = 0;
    uint8_t read_tid_ = 0;
    uint8_t server_ = 0;
    std::vector<uint8_t> path_;
};

// Puts scripted nodes and bl_can on the modelled bus. Tests that run several cases call SetUp()
// again for each one, because the framework calls it only once per test.
class BlCanBus : public BoardTest {
protected:
    // An image of the given length that carries the board type of this board, so a scripted node
    // of the same type would start it.
    static imagelib::Bytes app_image(uint32_t length) {
        imagelib::ImageRecipe recipe;
        recipe.length = length;
        recipe.board_type = board_config::kBoardType;
        return imagelib::build_image(recipe);
    }
    // Node 42 downloading, whose first NodeStatus is a minute away.
    static ScriptedLoader unheard_loader() {
        // Returned directly from the constructor call, without a named local, so that it is built
        // in the caller's variable. Its callbacks hold `this` and would not survive a move.
        return ScriptedLoader(42, board_config::kBoardType, UAVCAN_PROTOCOL_NODESTATUS_MODE_SOFTWARE_UPDATE, 0, 0,
                              ms(60000));
    }
    // A board that runs no firmware: only the scripted nodes are on the bus.
    sim::BootEnd idle_board() {
        // The loop never returns by itself. The time limit passed as the second argument bounds
        // the run.
        return m().run([] {
            for (;;) sim::machine().wait_for_interrupt();
        }, m().now() + kBoardBudget);
    }
};

TEST_F(BlCanBus, ListShowsTheLoaderWithAnAllocatedOrPresetNodeId) {
    const std::string uid = uid_hex(testsupport::node_unique_id(sim::dbgmcu::kDefaultUid));
    // `node` includes the leading spaces of its table column, so that the digits cannot match in
    // the middle of a longer number.
    struct Row {
        const char* name;
        uint32_t magic;
        const char* node;  // as the table shows it
        const char* ids;
    } rows[] = {
        {"anonymous: this host allocates the highest free ID", kStayResident, " 125  maintenance", "ids=125"},
        {"node ID preset by the boot magic", kCanNodeBase + 42, "  42  maintenance", "ids=42"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Gives each row a fresh board, so that the register contents and node ID of the row
        // before do not carry over.
        SetUp();
        sim::tamp_set_backup(0, row.magic);
        // A software reset keeps the backup register (a power-on clears it).
        const Outcome o = run_on_bus([&] { return m().boot(sim::ResetCause::Software, m().now() + kBoardBudget); },
                                     {"list", "--port", "sim", "--time", "4"});
        EXPECT_EQ(o.rc, 0) << o.err;
        // Keeps the text from the node's row to the end, so that the parts checked below must
        // appear at or after it. If the row is missing, the whole output is used, because substr
        // would throw on npos.
        const std::string line = o.out.substr(o.out.find(row.node) == std::string::npos ? 0 : o.out.find(row.node));
        EXPECT_NE(o.out.find(row.node), std::string::npos) << o.out;
        // Status code 10: the blank application area has no descriptor.
        for (const std::string& part : {std::string("10 NoDescriptor"), std::string("0x0131  ") + board_config::kNodeName, uid})
            EXPECT_NE(line.find(part), std::string::npos) << o.out;
        // The summary's list of IDs has to begin with the expected one, and the count says it is
        // the only node.
        EXPECT_NE(o.out.find(std::string("summary command=list result=ok nodes=1 ") + row.ids), std::string::npos)
            << o.out;
    }
}

TEST_F(BlCanBus, UpdateFollowsEachLoaderToItsEnd) {
    struct Loader {
        uint8_t id;
        uint16_t board_type;
        uint8_t mode;
        // Also decides whether the node may be asked at all: where it is false, no
        // BeginFirmwareUpdate may have arrived.
        bool downloads;  // the whole image reaches it
    };
    // `args` holds only what selects the nodes; the command, the port and the image path are added
    // in the loop. In the first row 3000 bytes make 12 reads, the last of 184 bytes, and none is
    // asked for twice.
    struct Row {
        const char* name;
        uint32_t image_length;
        uint16_t image_board_type;
        std::vector<std::string> args;
        std::vector<Loader> loaders;
        int rc;
        std::vector<const char*> says;
    } rows[] = {
        {"an image the node starts: silence after the last block",
         3000, board_config::kBoardType, {"--node", "50"}, {{50, board_config::kBoardType, 2, true}}, 0,
         {"node 50: updated, 3000 bytes", "left the loader after the last block",
          "summary command=update result=updated nodes=1 updated=50 failed=- refused=- not_found=- bytes=3000 "
          "board_type=0x0131 reads=12 repeated=0"}},
        {"another board type is refused before anything is sent",
         3000, kOtherBoardType, {"--node", "50"}, {{50, board_config::kBoardType, 2, false}}, 1,
         {"node 50 (org.example.scripted, board type 0x0131)", "--force updates it anyway",
          "result=failed nodes=0 updated=- failed=- refused=50"}},
        {"forced: the loader's check result is the failure",
         3000, kOtherBoardType, {"--node", "50", "--force"}, {{50, board_config::kBoardType, 2, true}}, 1,
         {"node 50: the loader refused the image: WrongBoardType", "failed=50 refused=-"}},
        {"--all takes maintenance nodes only, each with its own verdict",
         2048, board_config::kBoardType, {"--all"},
         {{50, board_config::kBoardType, 2, true}, {51, kOtherBoardType, 2, false}, {52, board_config::kBoardType, 0, false}},
         1, {"node 50: updated, 2048 bytes", "node 51 (org.example.scripted, board type 0x0222)",
             "nodes=1 updated=50 failed=- refused=51"}},
        {"a node that is not on the bus", 3000, board_config::kBoardType, {"--node", "60", "--wait", "2"},
         {{50, board_config::kBoardType, 2, false}}, 1,
         {"node 60 was not heard on sim:bl_can within 2 s", "refused=- not_found=60 "}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        imagelib::ImageRecipe recipe;
        recipe.length = row.image_length;
        recipe.board_type = row.image_board_type;
        const imagelib::Bytes image = imagelib::build_image(recipe);
        std::vector<std::unique_ptr<ScriptedLoader>> loaders;
        // Held by pointer because the loaders' callbacks refer to their own address, which must
        // not change when the vector grows. They are created after SetUp(), since they attach to
        // the machine it prepares.
        for (const Loader& l : row.loaders) loaders.push_back(std::make_unique<ScriptedLoader>(l.id, l.board_type, l.mode));
        std::vector<std::string> args = {"update", "--port", "sim"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.push_back(write_image("app.bin", image));

        const Outcome o = run_on_bus([&] { return idle_board(); }, args);
        EXPECT_EQ(o.rc, row.rc) << o.out << o.err;
        // Uses the second argument as the node number, so a row that expects exit code 0 must
        // begin with --node and its ID.
        if (row.rc == 0) {
            EXPECT_EQ(o.state, "node " + row.args[1] + ": updated");
        }
        for (const char* s : row.says) EXPECT_NE((o.out + o.err).find(s), std::string::npos) << s << "\n" << o.out << o.err;
        for (size_t i = 0; i < loaders.size(); ++i) {
            SCOPED_TRACE("node " + std::to_string(row.loaders[i].id));
            // Checked in both directions: a node that is to be left alone must not hold the image
            // either.
            EXPECT_EQ(loaders[i]->file == image, row.loaders[i].downloads);
            // A fleet's reads fill the bus at their priority: calls below it starve.
            EXPECT_LE(loaders[i]->lowest_call_priority, kReadPriority);
            // A node refused for its board type, or one --all does not select, must not even be
            // asked to begin.
            if (!row.loaders[i].downloads) {
                EXPECT_EQ(loaders[i]->begin_requests, 0u);
            }
        }
    }
}

// A small file is fetched in less than a NodeStatus period: the reads
// alone tell the node is there and has the whole image.
TEST_F(BlCanBus, ANodeThatFetchedTheWholeFileBeforeItsNodeStatusIsUpdated) {
    // A named node and --all select nodes in different ways, so both must manage with reads as the
    // only sign of the node.
    for (const std::vector<std::string>& pick : {std::vector<std::string>{"--node", "42"}, {"--all"}}) {
        SCOPED_TRACE(pick[0]);
        SetUp();
        // 900 bytes take four reads (3 x 256 + 132), which are over long before the node's first
        // NodeStatus a minute later.
        const imagelib::Bytes image = app_image(900);
        ScriptedLoader loader = unheard_loader();
        // The node asks this host for the very name the image is written under below; a different
        // name would not be served.
        loader.fetch(bl_can::kDefaultHostNodeId, "fetched.bin", m().now() + ms(300));
        std::vector<std::string> args = {"update", "--port", "sim", "--wait", "3"};
        args.insert(args.end(), pick.begin(), pick.end());
        args.push_back(write_image("fetched.bin", image));
        const Outcome o = run_on_bus([&] { return idle_board(); }, args);
        EXPECT_EQ(o.rc, 0) << o.out << o.err;
        EXPECT_EQ(loader.file, image);
        // The node was already downloading, so asking it to begin would have been wrong.
        EXPECT_EQ(loader.begin_requests, 0u);
        EXPECT_NE(o.out.find("node 42: updated, 900 bytes"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("its NodeStatus was never heard"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("result=updated nodes=1 updated=42 failed=- refused=- not_found=- "), std::string::npos)
            << o.out;
    }
}

// --all listens before it takes nodes in: the rest of a download begun
// earlier may be served in full meanwhile. The throughput covers what this
// run served, over the time it took; no GetNodeInfo was asked.
TEST_F(BlCanBus, ADownloadTakenOverIsMeasuredOverThePartThisRunServed) {
    // 4096 bytes, of which the node already holds the first 1024. This run therefore serves 3072
    // bytes, and the last read, at offset 4096, is answered empty.
    const imagelib::Bytes image = app_image(4096);
    ScriptedLoader loader = unheard_loader();
    loader.file.assign(image.begin(), image.begin() + 1024);
    loader.fetch(bl_can::kDefaultHostNodeId, "taken_over.bin", m().now() + ms(300));
    const Outcome o =
        run_on_bus([&] { return idle_board(); }, {"update", "--port", "sim", "--all", write_image("taken_over.bin", image)});
    EXPECT_EQ(o.rc, 0) << o.out << o.err;
    EXPECT_EQ(loader.file, image);
    // An array and not a pointer, so that sizeof gives its length; one is taken off for the
    // terminating zero to reach the number behind the text.
    const char kLine[] = "node 42: updated, 3072 bytes in ";
    const size_t at = o.out.find(kLine);
    ASSERT_NE(at, std::string::npos) << o.out;
    double secs = 0, kib_per_s = 0;
    ASSERT_EQ(std::sscanf(o.out.c_str() + at + sizeof kLine - 1, "%lf s (%lf KiB/s", &secs, &kib_per_s), 2) << o.out;
    EXPECT_GT(secs, 0.0);
    EXPECT_LT(secs, 1.0);  // the listen window alone is 2 s
    // 3072 bytes are 3 KiB, so 3 divided by the printed rate gives the time back. Rounding to 0.1
    // s can be off by 0.05, and the rest of the tolerance covers the rounding of the rate.
    EXPECT_NEAR(3.0 / kib_per_s, secs, 0.051);  // the seconds are printed to 0.1
    // The summary gives the size of the whole image, unlike the node's own line, and a dash for
    // the board type nobody asked about.
    EXPECT_NE(o.out.find(" bytes=4096 board_type=- "), std::string::npos) << o.out;
}

TEST_F(BlCanBus, ListShowsARunningApplicationAndUpdateFollowsItsLoader) {
    {
        // The inner scope ends this node before SetUp() renews the machine it is attached to.
        ScriptedLoader app(50, board_config::kBoardType, kModeOperational);
        const Outcome o = run_on_bus([&] { return idle_board(); }, {"list", "--port", "sim", "--time", "1.5"});
        EXPECT_EQ(o.rc, 0) << o.err;
        EXPECT_NE(o.out.find("  50  operational      0  "), std::string::npos) << o.out;
        EXPECT_NE(o.out.find(" 3.1      0x0131  org.example.scripted"), std::string::npos) << o.out;
    }
    SetUp();
    const imagelib::Bytes image = testsupport::board_image(3000);
    ScriptedLoader app(50, board_config::kBoardType, kModeOperational);
    const Outcome o = run_on_bus([&] { return idle_board(); },
                                 {"update", "--port", "sim", "--node", "50", write_image("handover.bin", image)});
    EXPECT_EQ(o.rc, 0) << o.out << o.err;
    // The node vanishes and returns in mode 3 under the same ID. bl_can has to follow it through
    // that and must not ask a second time.
    EXPECT_EQ(app.begin_requests, 1u);
    EXPECT_EQ(app.file, image);
    // Version 3.1 belongs to the application, so this line was made from what the node said before
    // its reset.
    EXPECT_NE(o.out.find("node 50: org.example.scripted 3.1, board type 0x0131, operational"), std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("updated=50 failed=- refused=-"), std::string::npos) << o.out;
}

TEST_F(BlCanBus, AllTakesInALoaderHeardWhileAnotherUpdates) {
    const imagelib::Bytes image = testsupport::board_image(3000);
    ScriptedLoader early(50, board_config::kBoardType, UAVCAN_PROTOCOL_NODESTATUS_MODE_MAINTENANCE);
    // Its first NodeStatus comes after 1.5 s, well past the 0.5 s that --all listens, so it can
    // only be found while node 50 is being followed.
    ScriptedLoader late(51, board_config::kBoardType, UAVCAN_PROTOCOL_NODESTATUS_MODE_MAINTENANCE, 0, 0, ms(1500));
    const Outcome o = run_on_bus([&] { return idle_board(); },
                                 {"update", "--port", "sim", "--all", "--time", "0.5", write_image("late.bin", image)});
    EXPECT_EQ(o.rc, 0) << o.out << o.err;
    EXPECT_EQ(early.file, image);
    EXPECT_EQ(late.file, image);
    EXPECT_NE(o.out.find("node 51: heard while updating (maintenance), taken in"), std::string::npos) << o.out;
    // Both nodes must be listed, the one found by listening and the one that joined later.
    EXPECT_NE(o.out.find("--all saw nodes 50,51"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("nodes=2 updated=50,51 failed=-"), std::string::npos) << o.out;
}

TEST_F(BlCanBus, AllDoesNotWaitForeverForANodeThatNeverGetsAnId) {
    ScriptedLoader loader(50, board_config::kBoardType, UAVCAN_PROTOCOL_NODESTATUS_MODE_MAINTENANCE);
    // An anonymous node that keeps sending allocation requests the
    // allocator never takes (a second part with no first).
    testsupport::UavcanTestPeer stuck("stuck allocatee", 0, m());
    // Counts up with each request, so that a repeat is a new transfer and not a duplicate of the
    // one before.
    uint8_t tid = 0;
    testsupport::TimedAction ask([&](Time t) {
        stuck.broadcast(t, kAllocation, tid++ & kTransferIdMask, 30, {0, 1, 2, 3, 4, 5, 6});
        // Repeats every 0.8 s, well within the 3 s of --wait. The requests never pause long enough
        // to look finished, so only the limit after the last loader can end the run.
        ask.at = t + ms(800);
    }, m());
    ask.at = m().now() + ms(300);
    const Outcome o = run_on_bus([&] { return idle_board(); },
                                 {"update", "--port", "sim", "--all", "--time", "0.5", "--wait", "3",
                                  write_image("stuck.bin", testsupport::board_image(3000))});
    // Giving up on the stuck node is a warning on standard error. The loader that was found is
    // updated, and the exit code is 0.
    EXPECT_EQ(o.rc, 0) << o.out << o.err;
    EXPECT_NE(o.err.find("allocation requests still heard 3 s after the last loader"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("nodes=1 updated=50 failed=-"), std::string::npos) << o.out;
}

TEST_F(BlCanBus, ListWarnsOfANodeIdThatTwoNodesUse) {
    // The same node ID from two boards: other unique IDs, other uptimes,
    // their NodeStatus half a second apart.
    ScriptedLoader a(50, board_config::kBoardType, UAVCAN_PROTOCOL_NODESTATUS_MODE_MAINTENANCE, 0xA1);
    // The NodeStatus of both nodes interleave, with uptimes such as 0, 100, 1, 101, so the uptime
    // seen for node 50 keeps going back.
    ScriptedLoader b(50, board_config::kBoardType, UAVCAN_PROTOCOL_NODESTATUS_MODE_MAINTENANCE, 0xB2, 100, ms(600));
    const Outcome o = run_on_bus([&] { return idle_board(); }, {"list", "--port", "sim", "--time", "4"});
    EXPECT_EQ(o.rc, 0) << o.err;
    EXPECT_NE(o.err.find("warning: node 50"), std::string::npos) << o.out << o.err;
    // Either sign proves the conflict, and the test does not fix which of them bl_can reports.
    EXPECT_TRUE(o.err.find("unique IDs") != std::string::npos || o.err.find("uptime went back") != std::string::npos)
        << o.err;
}

TEST_F(BlCanBus, ListJsonIsOneObjectWithTheSummaryOnStandardError) {
    ScriptedLoader loader(50, board_config::kBoardType, UAVCAN_PROTOCOL_NODESTATUS_MODE_MAINTENANCE);
    const Outcome o = run_on_bus([&] { return idle_board(); }, {"list", "--port", "sim", "--time", "1.5", "--json"});
    EXPECT_EQ(o.rc, 0) << o.err;
    // Position 0 is required, so nothing may be printed ahead of the object.
    EXPECT_EQ(o.out.find("{\"bus\":\"sim:bl_can\",\"host_node_id\":126,\"nodes\":[{\"node_id\":50,\"mode\":2,"), 0u)
        << o.out;
    for (const char* part : {"\"status\":\"10 NoDescriptor\"", "\"software_version\":\"2.0\"",
                             "\"board_type\":\"0x0131\"", "\"warning\":null}]}\n"})
        EXPECT_NE(o.out.find(part), std::string::npos) << part << "\n" << o.out;
    // With --json the summary moves to standard error, which leaves standard output for a JSON
    // parser.
    EXPECT_NE(o.err.find("summary command=list result=ok nodes=1 ids=50"), std::string::npos) << o.err;
}

// The loader on the modelled board; once it starts the image the board
// idles as a running application would, so bl_can sees it fall silent.
class BlCanLoader : public BlCanBus {
protected:
    sim::BootEnd loader_board(uint32_t magic) {
        sim::tamp_set_backup(0, magic);
        // Taken before the boot, so that the loader and the application that follows share one
        // time budget.
        const Time limit = m().now() + kBoardBudget;
        const sim::BootEnd end = m().boot(sim::ResetCause::Software, limit);
        // Any other end, such as running out of time in the loader, goes back to the caller
        // unchanged and leaves `app_started` false.
        if (end.kind != sim::BootEnd::AppStarted) return end;
        app_started = true;
        // Stands in for the application: it sends nothing on the bus and reloads the watchdog
        // every 100 ms, since an independent watchdog cannot be stopped once it runs and would
        // reset the board.
        return m().run([] {
            for (;;) {
                sim::machine().reg_write(sim::kIwdgBase + kIwdgKr, kIwdgReload);
                sim::machine().stall(kAppStep);
            }
        }, limit);
    }
    bool app_started = false;
};

TEST_F(BlCanLoader, AllocationTableKeepsEachBoardsNodeIdAcrossRuns) {
    const std::string table = ::testing::TempDir() + "bl_can_alloc_table";
    // A table left by an earlier run of the test would already hold IDs and change the ones given
    // out here.
    std::remove(table.c_str());
    // Board A, then board B in a later run: B must not get A's ID, which
    // only the table remembers; then A again.
    const struct {
        uint32_t uid0;
        const char* ids;
    } runs[] = {{0xA, "ids=125 "}, {0xB, "ids=124 "}, {0xA, "ids=125 "}};
    for (const auto& run : runs) {
        SetUp();
        sim::set_unique_id(run.uid0, 0, 0);
        const Outcome o = run_on_bus([&] { return loader_board(kStayResident); },
                                     {"list", "--port", "sim", "--time", "4", "--alloc-table", table});
        EXPECT_NE(o.out.find(run.ids), std::string::npos) << run.ids << "\n" << o.out << o.err;
    }
    const std::string kept = testsupport::text_of(table);
    // The ID's first word is stored lowest byte first, so 0xA shows as 0a000000. The three words
    // make 12 bytes, and zeros fill the entry up to 16.
    EXPECT_NE(kept.find("0a000000000000000000000000000000 125\n"), std::string::npos) << kept;
    EXPECT_NE(kept.find("0b000000000000000000000000000000 124\n"), std::string::npos) << kept;
}

TEST_F(BlCanLoader, AllTakesInALoaderThatIsAllocatedWhileItRuns) {
    // --time far shorter than the allocation: the board is anonymous when
    // the listening ends.
    const Outcome o = run_on_bus([&] { return loader_board(kStayResident); },
                                 {"update", "--port", "sim", "--all", "--time", "0.2",
                                  write_image("all.bin", testsupport::board_image(2048))});
    EXPECT_EQ(o.rc, 0) << o.out << o.err;
    // bl_can infers the start from silence alone; this confirms that the modelled loader really
    // started the image.
    EXPECT_TRUE(app_started);
    EXPECT_NE(o.out.find("--all saw node 125"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("result=updated nodes=1 updated=125"), std::string::npos) << o.out;
}

// ---------------------------------------------------------------- in real time, through bl_sim's adapter

class BlCanOnBlSim : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name into this array, so it cannot be a string literal.
        char tmpl[] = "/tmp/bl_can_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        port = dir + "/can";
        const std::string err = dir + "/sim.err";
        std::vector<std::string> sim = {testsupport::build_dir() + "/tools/bl_sim/bl_sim", "--flash", dir + "/f.bin",
                                        "--can", port, "--events", dir + "/events.json"};
        // Called from SetUp() and not from a constructor, so a derived fixture's boot arguments
        // take effect.
        const std::vector<std::string> boot = boot_args();
        sim.insert(sim.end(), boot.begin(), boot.end());
        sim_pid = testsupport::spawn(sim, "", err);
        // Waits up to 10 s (2000 x 5 ms) for the simulator to say that its adapter is up. Opening
        // the port earlier could find nothing there. If the line never comes, the assertion below
        // shows what the simulator wrote.
        for (int i = 0; i < 2000 && testsupport::text_of(err).find("CAN adapter (SLCAN) on") == std::string::npos; ++i)
            usleep(5000);
        ASSERT_NE(testsupport::text_of(err).find("CAN adapter (SLCAN) on"), std::string::npos)
            << testsupport::text_of(err);
        // Long enough for the first NodeStatus in mode 3 (once a second) to
        // come while blocks are still due.
        image = app_of_kib(64);
    }
    // Resident with node ID 42 (no allocation needed).
    virtual std::vector<std::string> boot_args() const { return {"--boot-magic", "0xb008002a"}; }
    // The size is part of the file name, so 64 KiB gives realtime64.bin, the name that the handoff
    // path of the derived fixture ends in.
    static std::string app_of_kib(uint32_t kib) {
        return write_image("realtime" + std::to_string(kib) + ".bin", testsupport::board_image(kib * 1024));
    }
    void TearDown() override {
        // Also runs when SetUp() failed before the spawn. A value of -1 says that there is no
        // process left to stop.
        if (sim_pid > 0) testsupport::stop(sim_pid);
        std::system(("rm -rf " + dir).c_str());
    }
    bl_can::Environment real_env() {
        bl_can::Environment env;
        env.open = bl_can::open_system_bus;
        // A steady clock, so that setting the system time cannot stretch or cut short a timeout.
        env.now_us = [] {
            return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
        };
        return env;
    }
    // The command line shared by the tests below; only the port differs. Node 42 matches the ID
    // that the boot arguments give the loader.
    std::vector<std::string> update(const std::string& via) {
        return {"update", "--port", via, "--node", "42", "--alloc-table", dir + "/table", image};
    }
    // Reads the simulator's event file, which is evidence from the board's side, independent of
    // what bl_can prints.
    bool app_started() const { return testsupport::text_of(dir + "/events.json").find("\"app_start\"") != std::string::npos; }

    std::string dir, port, image;
    pid_t sim_pid = -1;
};

TEST_F(BlCanOnBlSim, AnAdapterThatRefusesEveryThirdFrameLosesNoReply) {
    // The refusing adapter forwards what it takes to bl_sim's adapter.
    std::string error;
    // Declared before the refusing adapter, whose callbacks use it, so it is destroyed after it.
    auto upstream = canlink::SlcanTransport::open(port, {}, error);
    ASSERT_TRUE(upstream) << error;
    // Refuses every third frame and hands the others on. The second callback polls with a timeout
    // of 0, so it does not hold up the adapter.
    testsupport::RefusingSlcanAdapter refusing(
        3, [&](const canlink::Frame& f) { upstream->send(f); }, [&] { return upstream->receive(0); });
    ASSERT_TRUE(refusing.open(dir + "/refusing", error)) << error;
    image = app_of_kib(24);
    const Outcome o = run_cli(update(dir + "/refusing"), real_env());
    refusing.stop();
    EXPECT_EQ(o.rc, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("updated=42"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(" repeated=0 "), std::string::npos) << o.out;
    // A full block travels as 260 bytes (256 of data, 2 of error field, 2 of CRC) at 7 per frame,
    // which makes 38 frames. 24 KiB are 96 blocks or 3648 frames, and a third of those is 1216.
    EXPECT_GT(refusing.refused(), 24u * 4 * 38 / 3);  // a third of the replies' frames at least
    EXPECT_TRUE(app_started());
}

TEST_F(BlCanOnBlSim, AStoppedUpdateIsFinishedByTheNextRun) {
    bl_can::Environment env = real_env();
    bool stop = false;
    // Once set, `stop` stays set, whatever later states say. The run is thus interrupted only
    // after the node has really begun to download.
    env.set_state = [&](const std::string& text) { stop = stop || text.find("downloading, ") != std::string::npos; };
    env.interrupted = [&] { return stop; };
    const Outcome first = run_cli(update(port), env);
    // 130 is the usual exit code of a command ended by Ctrl-C, 128 plus signal 2.
    EXPECT_EQ(first.rc, 130) << first.out << first.err;
    EXPECT_NE(first.err.find("interrupted; node 42: downloading, "), std::string::npos) << first.err;
    EXPECT_NE(first.err.find("run bl_can update again with the same --host-id"), std::string::npos) << first.err;
    EXPECT_NE(first.out.find("summary command=update result=interrupted nodes=1 updated=- failed=42"),
              std::string::npos) << first.out;
    EXPECT_FALSE(app_started());

    // The simulator has kept running, so its loader is still in mode 3 and asking node 126 for the
    // file. The second run answers under the same host ID and can carry on.
    const Outcome second = run_cli(update(port), real_env());
    EXPECT_EQ(second.rc, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("serving the download it has begun"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("result=updated nodes=1 updated=42"), std::string::npos) << second.out;
    EXPECT_TRUE(app_started());
}

TEST_F(BlCanOnBlSim, AnAdapterWhoseProcessIsKilledIsNamedAsTheCause) {
    bl_can::Environment env = real_env();
    env.set_state = [&](const std::string& text) {
        // The pid check makes this happen once, although the state is reported again and again.
        if (text.find("downloading, ") != std::string::npos && sim_pid > 0) {
            kill(sim_pid, SIGKILL);
            // Collects the dead process. Setting the pid to -1 afterwards keeps TearDown() from
            // signalling a number that may belong to another process by then.
            testsupport::exit_status(sim_pid);
            sim_pid = -1;
        }
    };
    const Outcome o = run_cli(update(port), env);
    EXPECT_EQ(o.rc, 1);
    EXPECT_NE(o.err.find("the adapter on " + port + " went away"), std::string::npos) << o.err;
    // The lost adapter also stops the download, but the report must give the cause and not the
    // stall that follows from it.
    EXPECT_EQ(o.err.find("no progress"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("result=failed nodes=1 updated=- failed=42"), std::string::npos) << o.out;
}

// An application hands its loader a path with a folder. The run that
// serves the file under its bare name leaves the reads unanswered and
// names the command that serves that path; that command then works.
class BlCanOnBlSimHandoff : public BlCanOnBlSim {
protected:
    std::vector<std::string> boot_args() const override { return {"--handoff", "126:42:fw/realtime64.bin"}; }
};

TEST_F(BlCanOnBlSimHandoff, TheHintForAnotherPathIsACommandThatServesIt) {
    const Outcome first = run_cli(update(port), real_env());
    EXPECT_EQ(first.rc, 1) << first.out << first.err;
    const std::string hint = "to serve it, run ";
    const size_t at = first.err.find(hint);
    ASSERT_NE(at, std::string::npos) << first.err;
    // Cuts the command out of the message, from behind the hint to the end of that line.
    const std::string command = first.err.substr(at + hint.size(), first.err.find('\n', at) - at - hint.size());
    // The whole command is compared, so it must repeat the port, the table and the image of the
    // first run and add only --serve-as with the path the node asked for.
    EXPECT_EQ(command, "bl_can update --port " + port + " --alloc-table " + dir +
                           "/table --node 42 --serve-as fw/realtime64.bin " + image);
    EXPECT_FALSE(app_started());

    std::vector<std::string> words;
    // Splits at single spaces, which works only while no path in the command contains one. For the
    // last word `space` is npos, so substr takes the rest and the loop ends.
    for (size_t from = 0, space = 0; space != std::string::npos; from = space + 1) {
        space = command.find(' ', from);
        words.push_back(command.substr(from, space - from));
    }
    // The first word, bl_can, is left out because run_cli() puts the program name in front itself.
    const Outcome second = run_cli({words.begin() + 1, words.end()}, real_env());
    EXPECT_EQ(second.rc, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("as \"fw/realtime64.bin\" from node 126"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("result=updated nodes=1 updated=42"), std::string::npos) << second.out;
    EXPECT_TRUE(app_started());
}

}  // namespace
