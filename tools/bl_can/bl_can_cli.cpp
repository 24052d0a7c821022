#include "bl_can_cli.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "begin_firmware_update_client.h"
#include "cli.h"
#include "file_server.h"
#include "imagelib.h"
#include "node_id_allocator.h"
#include "node_monitor.h"
#include "node_update.h"
#include "peer_node.h"
#include "slcan_transport.h"
#include "socketcan_transport.h"
#include "transport_link.h"

namespace bl_can {

namespace {

constexpr uint64_t kUsPerMs = 1000;
constexpr uint64_t kUsPerSecond = 1000000;
constexpr double kSecondsPerUs = 1e-6;
constexpr uint32_t kDefaultListenSeconds = 2;
constexpr uint32_t kDefaultWaitSeconds = 10;
constexpr uint32_t kPumpStepMs = 20;
// After the listen window, how long to wait for GetNodeInfo answers still due.
constexpr uint64_t kInfoGraceUs = 1500000;
constexpr uint64_t kMaxNodeId = 127;
constexpr int kBarWidth = 30;
constexpr double kPercent = 100.0;
constexpr double kBytesPerKiB = 1024.0;
constexpr uint32_t kBoardTypeShift = 8;
constexpr size_t kLogQuarters = 4;

const char kUsage[] =
    "usage: bl_can list   (--port DEV | --iface IF) [--host-id N] [--time S] [--quiet]\n"
    "       bl_can update (--port DEV | --iface IF) (--node N ... | --all) [--host-id N]\n"
    "                     [--time S] [--wait S] [--force] [--quiet] FILE\n"
    "       bl_can --help | --version\n"
    "\n"
    "Talks UAVCAN v0 on a 1 Mbit/s CAN bus. `list` shows the nodes it hears:\n"
    "node ID, mode, status code, board type, name and unique ID (from\n"
    "NodeStatus and GetNodeInfo). `update` loads the application image FILE\n"
    "(the raw .bin) into loaders on the bus: this host allocates node IDs to\n"
    "anonymous loaders, serves FILE under its file name, asks each node to\n"
    "fetch it (BeginFirmwareUpdate) and follows its progress (mode 3, status\n"
    "code = KiB written + 1) until it has left the loader after the last\n"
    "block, or reports why it refused the image.\n"
    "\n"
    "  --port DEV     an SLCAN (Lawicel) adapter on a serial device: a USB-CAN\n"
    "                 adapter with SLCAN firmware, or bl_sim --can PATH\n"
    "  --iface IF     a SocketCAN interface (can0), where the kernel has AF_CAN\n"
    "  --host-id N    this host's node ID, 1..127 (default 126)\n"
    "  --time S       seconds to listen before listing, or before choosing the\n"
    "                 nodes for --all (default 2)\n"
    "  --node N       update node N (may be given more than once)\n"
    "  --all          update every node in maintenance mode (mode 2)\n"
    "  --wait S       seconds to wait for a --node to be heard (default 10)\n"
    "  --force        update a node even when its loader would not start the\n"
    "                 image (another board type, a bad CRC, no descriptor);\n"
    "                 never an image larger than the application area\n"
    "  --quiet        print only errors and the summary line\n"
    "  --help, --version\n"
    "\n"
    "Progress bars (one per node, with the throughput) are drawn only on a\n"
    "terminal; a log gets one line a step. The last line is for scripts:\n"
    "  summary command=list result=ok nodes=N ids=A,B seconds=S\n"
    "  summary command=update result=updated|failed nodes=N updated=A,B\n"
    "          failed=C refused=D bytes=N board_type=0xT seconds=S\n"
    "\n"
    "Exit status: 0 when every node was listed or updated; 1 when a node\n"
    "failed or was refused, no node was found, the bus cannot be opened or\n"
    "FILE cannot be used; 2 for wrong arguments; 130 when stopped with Ctrl-C\n"
    "(the message says what state each node may be in).\n";

enum class Command { List, Update };

struct Options {
    Command command = Command::List;
    BusChoice bus;
    uint8_t host_id = kDefaultHostNodeId;
    uint32_t time_s = kDefaultListenSeconds;
    uint32_t wait_s = kDefaultWaitSeconds;
    std::vector<uint8_t> nodes;
    bool all = false;
    bool force = false;
    bool quiet = false;
    std::string file;
};

std::string parse_args(int argc, char** argv, Options& o) {
    cli::ArgCursor args(argc, argv);
    if (args.done()) return "no command given (list or update)";
    const std::string command = args.next();
    if (command == "list") o.command = Command::List;
    else if (command == "update") o.command = Command::Update;
    else return "unknown command " + command + " (list or update)";
    while (!args.done()) {
        const std::string a = args.next();
        auto number = [&](uint64_t min, uint64_t max, uint64_t& out) -> std::string {
            uint64_t v = 0;
            if (!cli::parse_number(args.value(), max, &v) || v < min) {
                return a + " needs a number from " + std::to_string(min) + " to " + std::to_string(max);
            }
            out = v;
            return {};
        };
        uint64_t v = 0;
        std::string err;
        if (a == "--port" || a == "--iface") {
            const char* value = args.value();
            if (!value || !*value) return a + " needs a " + (a == "--port" ? "device" : "interface name");
            (a == "--port" ? o.bus.port : o.bus.iface) = value;
        } else if (a == "--host-id") {
            err = number(1, kMaxNodeId, v);
            o.host_id = uint8_t(v);
        } else if (a == "--time" || a == "--wait") {
            err = number(1, UINT32_MAX / kUsPerSecond, v);
            (a == "--time" ? o.time_s : o.wait_s) = uint32_t(v);
        } else if (a == "--node" && o.command == Command::Update) {
            err = number(1, kMaxNodeId, v);
            if (err.empty() && std::find(o.nodes.begin(), o.nodes.end(), uint8_t(v)) == o.nodes.end())
                o.nodes.push_back(uint8_t(v));
        } else if (a == "--all" && o.command == Command::Update) {
            o.all = true;
        } else if (a == "--force" && o.command == Command::Update) {
            o.force = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return "unknown option " + a + " for " + command;
        } else if (o.command == Command::Update && o.file.empty()) {
            o.file = a;
        } else {
            return "unexpected argument " + a;
        }
        if (!err.empty()) return err;
    }
    if (o.bus.port.empty() == o.bus.iface.empty()) return "give exactly one of --port DEV and --iface IF";
    if (o.command == Command::List) return {};
    if (o.nodes.empty() == !o.all) return "give --node N or --all (not both)";
    if (o.file.empty()) return "no image file given";
    if (std::find(o.nodes.begin(), o.nodes.end(), o.host_id) != o.nodes.end())
        return "--node " + std::to_string(o.host_id) + " is this host's own node ID (--host-id)";
    return {};
}

std::string hex(const uint8_t* bytes, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[bytes[i] >> 4];
        s += kDigits[bytes[i] & 0xF];
    }
    return s;
}

uint16_t board_type_of(const uavcan_peers::NodeRecord& r) {
    return uint16_t(r.hardware_major << kBoardTypeShift | r.hardware_minor);
}

std::string id_list(const std::vector<uint8_t>& ids) {
    std::string s;
    for (uint8_t id : ids) s += (s.empty() ? "" : ",") + std::to_string(id);
    return s.empty() ? "-" : s;
}

std::string file_name(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- output ----

class Console {
public:
    Console(Environment& env, bool quiet) : env_(env), quiet_(quiet) {}

    void line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (quiet_) return;
        clear_bars();
        va_list args;
        va_start(args, format);
        std::vfprintf(env_.out, format, args);
        va_end(args);
        std::fputc('\n', env_.out);
        std::fflush(env_.out);
    }
    int fail(const std::string& text) {
        clear_bars();
        std::fprintf(env_.err, "%s: %s\n", kProgram, text.c_str());
        std::fflush(env_.err);
        return cli::kExitFailure;
    }
    void warn(const std::string& text) {
        clear_bars();
        std::fprintf(env_.err, "%s: warning: %s\n", kProgram, text.c_str());
        std::fflush(env_.err);
    }
    void summary(const std::string& text) {
        clear_bars();
        std::fprintf(env_.out, "summary %s\n", text.c_str());
        std::fflush(env_.out);
    }
    // Draws `bars` in place of the ones drawn last (terminal only).
    void bars(const std::vector<std::string>& lines) {
        if (quiet_ || !env_.terminal) return;
        if (drawn_ > 0) std::fprintf(env_.out, "\x1b[%zuA", drawn_);
        for (const std::string& l : lines) std::fprintf(env_.out, "\r\x1b[K%s\n", l.c_str());
        drawn_ = lines.size();
        std::fflush(env_.out);
    }
    // Leaves the bars on screen; the next output starts below them.
    void clear_bars() { drawn_ = 0; }
    bool terminal() const { return env_.terminal && !quiet_; }

private:
    Environment& env_;
    bool quiet_;
    size_t drawn_ = 0;
};

// ---- the host node on the bus ----

class Session {
public:
    Session(Environment& env, canlink::FrameTransport& bus, uint8_t host_id) : env_(env), bus_(bus), node_(host_id) {
        allocator_.reserve(host_id);
        node_.attach(&allocator_);
        node_.attach(&monitor_);
        node_.attach(&files_);
        node_.attach(&begin_);
        uavcan_peers::attach_transport(node_, bus_);
    }

    // Runs the node until `done()` holds or `until_us` passes; true when done.
    bool run_until(uint64_t until_us, const std::function<bool()>& done = {}) {
        for (;;) {
            if (done && done()) return true;
            const uint64_t now = env_.now_us();
            if (now >= until_us) return false;
            const uint64_t left_ms = (until_us - now + kUsPerMs - 1) / kUsPerMs;
            uavcan_peers::pump_transport(node_, bus_, env_.now_us, uint32_t(std::min<uint64_t>(left_ms, kPumpStepMs)));
        }
    }

    uavcan_peers::PeerNode& node() { return node_; }
    uavcan_peers::NodeMonitor& monitor() { return monitor_; }
    uavcan_peers::FileServer& files() { return files_; }
    uavcan_peers::BeginFirmwareUpdateClient& begin() { return begin_; }
    uint64_t now_us() const { return env_.now_us(); }

    // Nodes heard, with or without GetNodeInfo answers.
    bool info_pending() const {
        for (uint8_t id : monitor_.nodes()) {
            const uavcan_peers::NodeRecord* r = monitor_.find(id);
            if (!r->info_valid && r->info_attempts < uavcan_peers::NodeMonitor::kDefaultInfoAttempts) return true;
        }
        return false;
    }

private:
    Environment& env_;
    canlink::FrameTransport& bus_;
    uavcan_peers::PeerNode node_;
    uavcan_peers::NodeIdAllocator allocator_;
    uavcan_peers::NodeMonitor monitor_;
    uavcan_peers::FileServer files_;
    uavcan_peers::BeginFirmwareUpdateClient begin_;
};

std::unique_ptr<canlink::FrameTransport> open_bus(const Options& o, Environment& env, Console& out) {
    std::string error;
    auto bus = env.open(o.bus, error);
    if (!bus) out.fail("cannot open the bus: " + error);
    return bus;
}

// ---- list ----

int list(const Options& o, Environment& env) {
    Console out(env, o.quiet);
    const uint64_t start = env.now_us();
    auto bus = open_bus(o, env, out);
    if (!bus) {
        out.summary("command=list result=failed nodes=0 ids=- seconds=0.00");
        return cli::kExitFailure;
    }
    Session s(env, *bus, o.host_id);
    out.line("listening on %s for %u s (host node ID %u)", bus->name().c_str(), o.time_s, o.host_id);
    s.run_until(start + o.time_s * kUsPerSecond);
    s.run_until(s.now_us() + kInfoGraceUs, [&] { return !s.info_pending(); });

    const std::vector<uint8_t> ids = s.monitor().nodes();
    if (!ids.empty()) out.line("%4s  %-15s  %6s  %-6s  %-24s  %s", "node", "mode", "status", "board", "name", "unique id");
    for (uint8_t id : ids) {
        const uavcan_peers::NodeRecord& r = *s.monitor().find(id);
        char board[8] = "-";
        if (r.info_valid) std::snprintf(board, sizeof board, "0x%04x", board_type_of(r));
        out.line("%4u  %-15s  %6u  %-6s  %-24s  %s", id, mode_name(r.status.mode), r.status.vendor_specific_status_code,
                 board, r.info_valid ? r.name.c_str() : "(no GetNodeInfo answer)",
                 r.info_valid ? hex(r.unique_id.data(), r.unique_id.size()).c_str() : "-");
    }
    if (ids.empty()) out.line("no node heard");
    const double secs = double(env.now_us() - start) * kSecondsPerUs;
    out.summary("command=list result=" + std::string(ids.empty() ? "none" : "ok") +
                " nodes=" + std::to_string(ids.size()) + " ids=" + id_list(ids) + " seconds=" + [&] {
                    char b[32];
                    std::snprintf(b, sizeof b, "%.2f", secs);
                    return std::string(b);
                }());
    return ids.empty() ? cli::kExitFailure : cli::kExitOk;
}

// ---- update ----

class Update {
public:
    Update(const Options& o, Environment& env) : o_(o), env_(env), out_(env, o.quiet), start_us_(env.now_us()) {}

    int run() {
        const int rc = steps();
        out_.summary(summary(rc));
        return rc;
    }

private:
    int steps() {
        std::string error = imagelib::read_raw_image(o_.file, &image_);
        if (!error.empty()) return out_.fail("read image: " + error);
        if (image_.size() > imagelib::kAppAreaSize) {
            return out_.fail("check image: image of " + std::to_string(image_.size()) +
                             " bytes does not fit the application area of " + std::to_string(imagelib::kAppAreaSize) +
                             " bytes");
        }
        auto bus = open_bus(o_, env_, out_);
        if (!bus) return cli::kExitFailure;
        Session s(env_, *bus, o_.host_id);
        const std::string remote = file_name(o_.file);
        s.files().add_image(remote, image_);

        std::vector<uint8_t> targets;
        const int found = find_targets(s, bus->name(), targets);
        if (found != cli::kExitOk) return found;
        if (targets.empty()) return out_.fail("no node to update");

        updates_ = std::make_unique<NodeUpdates>(image_.size());
        for (uint8_t id : targets) updates_->add(id, s.now_us());
        s.monitor().on_status([this, &s](const uavcan_peers::NodeRecord& r) { updates_->on_status(r, s.now_us()); });
        s.files().on_read([this, &s](const uavcan_peers::FileReadEvent& r) { updates_->on_read(r, s.now_us()); });
        s.begin().on_result([this, &s](const uavcan_peers::BeginFirmwareUpdateClient::Result& r) {
            if (r.state == uavcan_peers::BeginFirmwareUpdateClient::State::Answered)
                updates_->answered(r.target_node_id, r.error, r.message, s.now_us());
            else
                updates_->timed_out(r.target_node_id, s.now_us());
        });
        out_.line("serving %s (%zu bytes) as \"%s\" from node %u", o_.file.c_str(), image_.size(), remote.c_str(),
                  o_.host_id);
        follow(s, remote);
        return report();
    }

    // Hears the bus and picks the nodes to update; refusals are reported
    // and kept for the summary.
    int find_targets(Session& s, const std::string& bus_name, std::vector<uint8_t>& targets) {
        auto& mon = s.monitor();
        if (o_.all) {
            out_.line("listening on %s for %u s for nodes in maintenance mode", bus_name.c_str(), o_.time_s);
            s.run_until(start_us_ + o_.time_s * kUsPerSecond);
            s.run_until(s.now_us() + kInfoGraceUs, [&] { return !s.info_pending(); });
            for (uint8_t id : mon.nodes())
                if (mon.find(id)->status.mode == kModeMaintenance) consider(*mon.find(id), targets);
            if (targets.empty() && refused_.empty()) return out_.fail("no node in maintenance mode on " + bus_name);
            return cli::kExitOk;
        }
        out_.line("waiting up to %u s for node%s %s on %s", o_.wait_s, o_.nodes.size() > 1 ? "s" : "",
                  id_list(o_.nodes).c_str(), bus_name.c_str());
        auto known = [&] {
            for (uint8_t id : o_.nodes) {
                const uavcan_peers::NodeRecord* r = mon.find(id);
                if (!r || (!r->info_valid && r->info_attempts < uavcan_peers::NodeMonitor::kDefaultInfoAttempts))
                    return false;
            }
            return true;
        };
        s.run_until(start_us_ + o_.wait_s * kUsPerSecond, known);
        for (uint8_t id : o_.nodes) {
            const uavcan_peers::NodeRecord* r = mon.find(id);
            if (!r) {
                out_.fail("node " + std::to_string(id) + " was not heard on " + bus_name + " within " +
                          std::to_string(o_.wait_s) + " s");
                refused_.push_back(id);
                continue;
            }
            consider(*r, targets);
        }
        return cli::kExitOk;
    }

    void consider(const uavcan_peers::NodeRecord& r, std::vector<uint8_t>& targets) {
        const std::string node = "node " + std::to_string(r.node_id);
        if (r.status.mode == kModeSoftwareUpdate) {
            out_.fail(node + " is already downloading an image (mode 3); let it finish or restart it");
            refused_.push_back(r.node_id);
            return;
        }
        if (!r.info_valid) {
            if (!o_.force) {
                out_.fail(node + " did not answer GetNodeInfo, so its board type is unknown (--force updates it anyway)");
                refused_.push_back(r.node_id);
                return;
            }
            out_.warn(node + ": board type unknown, updating anyway (--force)");
            targets.push_back(r.node_id);
            return;
        }
        const uint16_t board = board_type_of(r);
        board_type_ = board;
        const imagelib::Prediction p = imagelib::predict(image_, board);
        if (!imagelib::would_start(p)) {
            const std::string why = imagelib::verdict(p, image_.size(), board);
            if (!o_.force) {
                out_.fail(node + " (" + r.name + ", board type " + hex16(board) + "): " + why +
                          " (--force updates it anyway)");
                refused_.push_back(r.node_id);
                return;
            }
            out_.warn(node + ": updating anyway (--force): " + why);
        }
        out_.line("%s: %s, board type %s, %s, status code %u", node.c_str(), r.name.c_str(), hex16(board).c_str(),
                  mode_name(r.status.mode), r.status.vendor_specific_status_code);
        targets.push_back(r.node_id);
    }

    static std::string hex16(uint16_t v) {
        char b[8];
        std::snprintf(b, sizeof b, "0x%04x", v);
        return b;
    }

    void follow(Session& s, const std::string& remote) {
        std::vector<Phase> shown(updates_->nodes().size(), Phase::Asking);
        std::vector<size_t> quarter(updates_->nodes().size(), 0);
        uint64_t last_state = UINT64_MAX;
        while (!updates_->finished()) {
            if (s.begin().result().state != uavcan_peers::BeginFirmwareUpdateClient::State::Waiting) {
                if (const uint8_t id = updates_->next_to_ask()) {
                    updates_->asked(id);
                    // A call the node cannot queue counts as one that went unanswered.
                    if (!s.begin().call(s.node(), id, 0, remote)) updates_->timed_out(id, s.now_us());
                }
            }
            s.run_until(s.now_us() + kPumpStepMs * kUsPerMs);
            updates_->poll(s.now_us());
            log_changes(shown, quarter);
            draw();
            const uint64_t fingerprint = state_fingerprint();
            if (fingerprint != last_state && env_.set_state) env_.set_state(state_text());
            last_state = fingerprint;
        }
        draw();
        out_.clear_bars();
    }

    uint64_t state_fingerprint() const {
        uint64_t f = 0;
        for (const NodeUpdate& n : updates_->nodes())
            f = f * 31 + uint64_t(n.phase) * 7 + (n.last_block_served ? 1 : 0) + n.bytes / 1024 * 11;
        return f;
    }

    std::string state_text() const {
        std::string text;
        for (const NodeUpdate& n : updates_->nodes()) {
            std::string s = "node " + std::to_string(n.node_id) + ": ";
            switch (n.phase) {
                case Phase::Asking:
                    s += "may have been asked to update; if it took the request it is erasing or downloading, "
                         "stays in its loader and keeps asking node " + std::to_string(o_.host_id) +
                         " for the file: run bl_can update again with the same --host-id";
                    break;
                case Phase::Downloading:
                    s += n.last_block_served
                             ? "has the whole image and is checking or starting it"
                             : "downloading, " + std::to_string(n.bytes / 1024) +
                                   " KiB written: its application area is partly written, so its loader stays "
                                   "resident and keeps asking node " + std::to_string(o_.host_id) +
                                   " for the file: run bl_can update again with the same --host-id";
                    break;
                case Phase::Done: s += "updated"; break;
                case Phase::Failed: s += "failed: " + n.outcome; break;
            }
            text += (text.empty() ? "" : "; ") + s;
        }
        return text;
    }

    // One line a step for a log (no terminal).
    void log_changes(std::vector<Phase>& shown, std::vector<size_t>& quarter) {
        const auto& nodes = updates_->nodes();
        for (size_t i = 0; i < nodes.size(); ++i) {
            const NodeUpdate& n = nodes[i];
            if (n.phase != shown[i]) {
                shown[i] = n.phase;
                if (n.phase == Phase::Downloading) out_.line("node %u: downloading", n.node_id);
                if (n.phase == Phase::Done) {
                    const double secs = double(n.ended_us - n.started_us) * kSecondsPerUs;
                    out_.line("node %u: updated, %zu bytes in %.1f s (%.1f KiB/s); %s", n.node_id, image_.size(), secs,
                              secs > 0 ? double(image_.size()) / kBytesPerKiB / secs : 0.0, n.outcome.c_str());
                }
                if (n.phase == Phase::Failed) out_.fail("node " + std::to_string(n.node_id) + ": " + n.outcome);
            }
            if (out_.terminal() || n.phase != Phase::Downloading) continue;
            const size_t q = n.bytes * kLogQuarters / image_.size();
            if (q > quarter[i] && q < kLogQuarters) {
                quarter[i] = q;
                out_.line("node %u: %zu%% (%zu KiB)", n.node_id, q * 100 / kLogQuarters, n.bytes / 1024);
            }
        }
    }

    void draw() {
        if (!out_.terminal()) return;
        std::vector<std::string> lines;
        for (const NodeUpdate& n : updates_->nodes()) {
            const double frac = double(n.bytes) / double(image_.size());
            std::string bar(size_t(frac * kBarWidth), '#');
            bar.resize(kBarWidth, '.');
            const uint64_t end = n.ended_us ? n.ended_us : env_.now_us();
            const double secs = n.started_us ? double(end - n.started_us) * kSecondsPerUs : 0;
            char b[160];
            std::snprintf(b, sizeof b, "node %3u [%s] %3.0f%% %6.1f KiB %5.1f KiB/s %s", n.node_id, bar.c_str(),
                          kPercent * frac, double(n.bytes) / kBytesPerKiB,
                          secs > 0 ? double(n.bytes) / kBytesPerKiB / secs : 0.0, phase_name(n.phase));
            lines.push_back(b);
        }
        out_.bars(lines);
    }

    int report() {
        bool all_done = refused_.empty();
        for (const NodeUpdate& n : updates_->nodes()) all_done = all_done && n.phase == Phase::Done;
        return all_done ? cli::kExitOk : cli::kExitFailure;
    }

    std::string summary(int rc) const {
        std::vector<uint8_t> updated, failed;
        if (updates_) {
            for (const NodeUpdate& n : updates_->nodes()) (n.phase == Phase::Done ? updated : failed).push_back(n.node_id);
        }
        char tail[96];
        std::snprintf(tail, sizeof tail, " bytes=%zu board_type=0x%04x seconds=%.2f", image_.size(), board_type_,
                      double(env_.now_us() - start_us_) * kSecondsPerUs);
        return "command=update result=" + std::string(rc == cli::kExitOk ? "updated" : "failed") +
               " nodes=" + std::to_string(updated.size() + failed.size()) + " updated=" + id_list(updated) +
               " failed=" + id_list(failed) + " refused=" + id_list(refused_) + tail;
    }

    const Options& o_;
    Environment& env_;
    Console out_;
    uint64_t start_us_;
    std::vector<uint8_t> image_;
    std::unique_ptr<NodeUpdates> updates_;
    std::vector<uint8_t> refused_;
    uint16_t board_type_ = 0;
};

}  // namespace

std::unique_ptr<canlink::FrameTransport> open_system_bus(const BusChoice& bus, std::string& error) {
    if (!bus.iface.empty()) return canlink::SocketCanTransport::open(bus.iface, error);
    return canlink::SlcanTransport::open(bus.port, canlink::SlcanOptions{}, error);
}

int run(int argc, char** argv, Environment& env) {
    Options o;
    const std::optional<int> ended = cli::prologue(argc, argv, {kProgram, kUsage, env.out, env.err},
                                                   [&] { return parse_args(argc, argv, o); });
    if (ended) return *ended;
    return o.command == Command::List ? list(o, env) : Update(o, env).run();
}

}  // namespace bl_can
