/*
 * Lists the UAVCAN v0 nodes on a CAN bus, or loads an application image into their bootloaders,
 * from the command line. run() turns the arguments into Options and hands them to list() or to an
 * Update object; both open the bus through the Environment and build a Session on it. Bus traffic
 * moves only inside Session::run_until(), and the callbacks it triggers grant node IDs and feed
 * NodeUpdates, which holds the progress of each node being updated. Update::follow() reads that
 * progress between short bus steps to ask the next node, report changes and decide when to end.
 * Callbacks must therefore be set before the first run_until(). After accepted arguments both
 * commands print a summary line, also when they fail.
 */
#include "bl_can_cli.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "allocation_file.h"
#include "board/board_config.h"
#include "begin_firmware_update_client.h"
#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdate.h"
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
constexpr uint64_t kDefaultListenUs = 2 * kUsPerSecond;
constexpr uint64_t kDefaultWaitUs = 10 * kUsPerSecond;
// parse_args() spells this limit out as 4000 in its error text, so the two have to change
// together.
constexpr double kMaxSeconds = 4000;
// The longest single wait in run_until() and the length of one pass of follow(). Ctrl-C, a lost
// bus and a reached condition are noticed at about this interval.
constexpr uint32_t kPumpStepMs = 20;
// The loader erases a flash page when it writes the page's first block and
// serves the bus again only after it (some 37 ms for that pass, 22-25 ms of
// it the erase); its driver queues 127 received frames meanwhile, of any
// node. On a bus busy with other nodes' answers its next blocks would come
// after the queue filled and be lost: they wait, unless the frames sent
// since the erase began leave room for them. It keeps four reads of 256
// bytes in flight.
// The loader's file reads and their answers go at priority 8 and fill a
// fleet's bus; the calls to a loader go at the same priority, where their
// lower data type IDs win, so a busy bus does not starve them (its driver
// drops a frame not sent within 1 s).
constexpr uint8_t kCallPriority = 8;
constexpr uint32_t kLoaderReadsAhead = 4 * uavcan_peers::FileServer::kBlockSize;
constexpr uint32_t kLoaderQueueRoomFrames = 120;
constexpr uint64_t kLoaderErasePassUs = 70000;
constexpr uavcan_peers::ClientErasePause kLoaderErasePause{memory_map::kFlashPageSize, kLoaderReadsAhead,
                                                            kLoaderQueueRoomFrames, kLoaderErasePassUs};
// While the bus still holds frames of ours, the loop comes round this
// often, so the file server sends its next answer as soon as the link has
// taken the last one.
constexpr uint32_t kBusyPumpStepMs = 1;
// --all: no anonymous allocation request for this long, and no node
// granted an ID unheard, means no more loaders are on their way (a loader
// asks every 0.6 to 1 s until it has an ID).
constexpr uint64_t kAllocationQuietUs = 2000000;
// A node granted an ID is expected to send NodeStatus within this time.
constexpr uint64_t kGrantedHeardUs = 3000000;
// Starts with a slash because it is appended straight to a state directory that normally has none
// at its end.
constexpr char kAllocTableName[] = "/bl_can/alloc-table";
// After the listen window, how long to wait for GetNodeInfo answers still due.
constexpr uint64_t kInfoGraceUs = 1500000;
constexpr uint64_t kMaxNodeId = 127;
constexpr int kBarWidth = 30;
constexpr double kPercent = 100.0;
constexpr double kBytesPerKiB = 1024.0;
constexpr uint32_t kBoardTypeShift = 8;
// A log gets a line at 25, 50 and 75 %. The fourth quarter is left to the line that reports the
// end of the update.
constexpr size_t kLogQuarters = 4;

// The defaults and limits are typed out here and not built from the constants, so a change to
// kDefaultListenUs, kDefaultWaitUs or kMaxNodeId needs one here too. Scripts read the summary
// format, which has to match what list() and Update::summary() print.
const char kUsage[] =
    "usage: bl_can list   (--port DEV | --iface IF) [--host-id N] [--time S] [--json]\n"
    "                     [--alloc-table FILE] [--quiet]\n"
    "       bl_can update (--port DEV | --iface IF) (--node N ... | --all) [--host-id N]\n"
    "                     [--time S] [--wait S] [--serve-as PATH] [--force]\n"
    "                     [--alloc-table FILE] [--quiet] FILE\n"
    "       bl_can --help | --version\n"
    "\n"
    "Talks UAVCAN v0 on a 1 Mbit/s CAN bus. `list` shows the nodes it hears:\n"
    "node ID, mode, status code (named: the image check result in\n"
    "maintenance mode, the KiB written in mode 3), software version, board\n"
    "type, name and unique ID (from NodeStatus and GetNodeInfo), and warns of\n"
    "a node ID that two nodes seem to share. `update` loads the application image FILE\n"
    "(the raw .bin) into loaders on the bus: this host allocates node IDs to\n"
    "anonymous loaders, serves FILE under its file name (or --serve-as PATH),\n"
    "asks each node to fetch it (BeginFirmwareUpdate) and follows its\n"
    "progress (mode 3, status code = KiB written + 1) until it has left the\n"
    "loader after the last block, or reports why it refused the image. A\n"
    "node left in mode 3 by an earlier run that was stopped, or sent to its\n"
    "loader by its application, is served to the end without a new request\n"
    "once it asks this host for FILE; one that fetched the whole file and\n"
    "fell silent counts as updated even if its NodeStatus was never heard.\n"
    "A running application (operational) is asked too; the loader it hands\n"
    "over to then downloads FILE.\n"
    "\n"
    "  --port DEV     an SLCAN (Lawicel) adapter on a serial device: a USB-CAN\n"
    "                 adapter with SLCAN firmware, or bl_sim --can PATH\n"
    "  --iface IF     a SocketCAN interface (can0), where the kernel has AF_CAN\n"
    "  --host-id N    this host's node ID, 1..127 (default 126)\n"
    "  --time S       seconds to listen before listing, or before choosing the\n"
    "                 first nodes for --all (default 2; fractions allowed)\n"
    "  --node N       update node N (may be given more than once)\n"
    "  --all          update every loader in maintenance mode (mode 2), and\n"
    "                 those in mode 3 asking this host for FILE; loaders that\n"
    "                 finish allocation meanwhile are taken in too\n"
    "  --wait S       seconds to wait for a --node to be heard, or with --all\n"
    "                 for a first loader (default 10)\n"
    "  --alloc-table FILE\n"
    "                 where the allocator keeps unique ID -> node ID, so a\n"
    "                 board keeps its node ID across runs (default\n"
    "                 $XDG_STATE_HOME/bl_can/alloc-table, else\n"
    "                 ~/.local/state/bl_can/alloc-table)\n"
    "  --json         list: print the nodes as one JSON object (the summary\n"
    "                 line then goes to standard error)\n"
    "  --serve-as PATH\n"
    "                 serve FILE under PATH (at most 200 characters) rather\n"
    "                 than its file name: for a node that already asks for\n"
    "                 PATH, say one its application sent to its loader\n"
    "  --force        update a node even when its loader would not start the\n"
    "                 image (another board type, a bad CRC, no descriptor);\n"
    "                 never an image larger than the application area\n"
    "  --quiet        print only errors and the summary line\n"
    "  --help, --version\n"
    "\n"
    "Progress bars (one per node, with the throughput) are drawn only on a\n"
    "terminal; a log gets one line a step. The last line, on every exit, is\n"
    "for scripts:\n"
    "  summary command=list result=ok|none|failed|interrupted nodes=N ids=A,B seconds=S\n"
    "  summary command=update result=updated|failed|interrupted nodes=N updated=A,B\n"
    "          failed=C refused=D not_found=E bytes=N board_type=0xT|- reads=R\n"
    "          repeated=P seconds=S\n"
    "(board_type: - when no node was asked GetNodeInfo; repeated: reads of a\n"
    "block already answered, a sign of frames lost)\n"
    "\n"
    "Exit status: 0 when every node was listed or updated; 1 when a node\n"
    "failed or was refused, no node was found, the bus cannot be opened or\n"
    "FILE cannot be used; 2 for wrong arguments; 130 when stopped with Ctrl-C\n"
    "(the message says what state each node may be in).\n";

enum class Command { List, Update };

// What parse_args() accepted. On success exactly one of bus.port and bus.iface is set. For update,
// either `all` is true or `nodes` holds distinct IDs that leave out host_id, and `file` is not
// empty.
struct Options {
    Command command = Command::List;
    BusChoice bus;
    uint8_t host_id = kDefaultHostNodeId;
    uint64_t time_us = kDefaultListenUs;
    uint64_t wait_us = kDefaultWaitUs;
    std::string alloc_table;
    bool json = false;
    std::vector<uint8_t> nodes;
    bool all = false;
    bool force = false;
    bool quiet = false;
    std::string file;
    std::string serve_as;  // the path FILE is served under; empty: its file name
};

// "build/app.bin" gives "app.bin"; a path without a slash comes back whole, and one that ends in a
// slash gives an empty string.
std::string file_name(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A word as a POSIX shell reads it back unchanged.
std::string shell_word(const std::string& word) {
    // An empty word must be quoted as well, or the shell would drop the argument altogether.
    const bool plain = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                               "0123456789_./:=+,@%-") == std::string::npos;
    if (plain) return word;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote in the word closes the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Returns an empty string when the arguments are usable, else the message for the user; `o` may
// then be half filled. The command has to come first, because the options that are accepted depend
// on it. Rules that involve several options are checked after the loop, so options may come in any
// order.
std::string parse_args(int argc, char** argv, Options& o) {
    cli::ArgCursor args(argc, argv);
    if (args.done()) return "no command given (list or update)";
    const std::string command = args.next();
    if (command == "list") o.command = Command::List;
    else if (command == "update") o.command = Command::Update;
    else return "unknown command " + command + " (list or update)";
    while (!args.done()) {
        const std::string a = args.next();
        // Reads the option's value as a whole number. parse_number() is given the upper limit and
        // the lower one is tested here; on an error `out` keeps its value and the message is
        // returned.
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
            // After a bad number v is still 0, but that host_id is not used: the error check at
            // the end of the loop body returns first.
            o.host_id = uint8_t(v);
        } else if (a == "--time" || a == "--wait") {
            const char* value = args.value();
            char* end = nullptr;
            const double secs = value ? std::strtod(value, &end) : 0;
            // The order matters: `end` is set only when there is a value. `*end` rejects trailing
            // text such as "2s", and `!(secs > 0)` also rejects NaN, which `secs <= 0` would let
            // through. Infinity fails the upper limit.
            if (!value || !*value || *end || !(secs > 0) || secs > kMaxSeconds)
                return a + " needs a number of seconds above 0 (fractions allowed), at most 4000";
            (a == "--time" ? o.time_us : o.wait_us) = uint64_t(std::llround(secs * double(kUsPerSecond)));
        } else if (a == "--alloc-table") {
            const char* value = args.value();
            if (!value || !*value) return a + " needs a file";
            o.alloc_table = value;
        } else if (a == "--json" && o.command == Command::List) {
            o.json = true;
        } else if (a == "--node" && o.command == Command::Update) {
            err = number(1, kMaxNodeId, v);
            // An ID given twice is kept once, so a node is not added to the update a second time.
            if (err.empty() && std::find(o.nodes.begin(), o.nodes.end(), uint8_t(v)) == o.nodes.end())
                o.nodes.push_back(uint8_t(v));
        } else if (a == "--all" && o.command == Command::Update) {
            o.all = true;
        } else if (a == "--serve-as" && o.command == Command::Update) {
            const char* value = args.value();
            if (!value || !*value) return a + " needs the path to serve FILE under";
            o.serve_as = value;
        } else if (a == "--force" && o.command == Command::Update) {
            o.force = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a.size() > 1 && a[0] == '-') {
            // Options of the other command end up here too, since their branches also test the
            // command: `list --all` is reported as an unknown option for list. A lone "-" is too
            // short for this test and counts as a file name.
            return "unknown option " + a + " for " + command;
        } else if (o.command == Command::Update && o.file.empty()) {
            o.file = a;
        } else {
            // Reached by a second file for update and by any plain word for list, which takes
            // none.
            return "unexpected argument " + a;
        }
        if (!err.empty()) return err;
    }
    // Equal emptiness means both were given or neither was; both cases are errors.
    if (o.bus.port.empty() == o.bus.iface.empty()) return "give exactly one of --port DEV and --iface IF";
    if (o.command == Command::List) return {};
    // True for no node list without --all (true == true) and for a node list with --all (false ==
    // false), so one test covers both mistakes.
    if (o.nodes.empty() == !o.all) return "give --node N or --all (not both)";
    if (o.file.empty()) return "no image file given";
    const std::string served = o.serve_as.empty() ? file_name(o.file) : o.serve_as;
    // Checked before the bus is opened, so a path too long for the request is reported without any
    // node being disturbed.
    if (served.size() > UAVCAN_PROTOCOL_FILE_PATH_MAX) {
        return "the path FILE is served under (" + std::string(o.serve_as.empty() ? "its file name" : "--serve-as") +
               ") has " + std::to_string(served.size()) + " characters; a node takes at most " +
               std::to_string(UAVCAN_PROTOCOL_FILE_PATH_MAX) + (o.serve_as.empty() ? " (--serve-as PATH)" : "");
    }
    // Has to wait until the loop is over, as --host-id may come after --node.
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

// Puts the major hardware version in the high byte and the minor in the low one: 0x12 and 0x34
// give 0x1234. Callers test info_valid first, since the fields are filled by a GetNodeInfo answer.
uint16_t board_type_of(const uavcan_peers::NodeRecord& r) {
    return uint16_t(r.hardware_major << kBoardTypeShift | r.hardware_minor);
}

// {3,12} gives "3,12". An empty list gives "-", so a field of the summary line always has a value
// for scripts to split on.
std::string id_list(const std::vector<uint8_t>& ids) {
    std::string s;
    for (uint8_t id : ids) s += (s.empty() ? "" : ",") + std::to_string(id);
    return s.empty() ? "-" : s;
}

// ---- output ----

class Console {
public:
    // Keeps a reference to the environment, which has to outlive the console. Quiet silences
    // line() and bars(), but not fail(), warn(), summary() or print().
    Console(Environment& env, bool quiet) : env_(env), quiet_(quiet) {}

    // The attribute counts the hidden `this` as argument 1, so the format is argument 2 and the
    // values start at 3.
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
    // Returns the failure status so that a caller can print and leave in one statement. The
    // trailing newline is added here.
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
        std::FILE* to = summary_to_err_ ? env_.err : env_.out;
        std::fprintf(to, "summary %s\n", text.c_str());
        std::fflush(to);
    }
    // Raw text for standard output, whatever --quiet says (--json).
    void print(const std::string& text) {
        std::fputs(text.c_str(), env_.out);
        std::fflush(env_.out);
    }
    void summary_to_err() { summary_to_err_ = true; }
    // Draws `bars` in place of the ones drawn last (terminal only).
    void bars(const std::vector<std::string>& lines) {
        if (quiet_ || !env_.terminal) return;
        // Moves the cursor up over the rows drawn last, and each row is then cleared and
        // rewritten. This holds only while a bar fits one terminal row and the list does not get
        // shorter; otherwise old rows would be left behind.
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
    // Rows the next bars() call moves up over. Text output sets it to 0, because after other text
    // has been printed the old bars are no longer directly above the cursor.
    size_t drawn_ = 0;
    bool summary_to_err_ = false;
};

// ---- the host node on the bus ----

std::string seconds_text(uint64_t us) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", double(us) * kSecondsPerUs);
    return b;
}

// A duration as a user typed it: "2", "1.5", "0.25".
std::string duration_text(uint64_t us) {
    char b[32];
    // %g drops trailing zeros, so 1500000 us reads "1.5" and 2000000 us reads "2".
    std::snprintf(b, sizeof b, "%g", double(us) * kSecondsPerUs);
    return b;
}

std::string json_string(const std::string& text) {
    std::string s = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') s += '\\';
        // Where char is signed, a byte above 0x7F would be negative and count as a control
        // character without this cast.
        if (uint8_t(c) < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", unsigned(uint8_t(c)));
            s += b;
            continue;
        }
        s += c;
    }
    return s + "\"";
}

std::string version_text(const uavcan_peers::NodeRecord& r) {
    if (!r.info_valid) return "-";
    return std::to_string(r.software_version.major) + "." + std::to_string(r.software_version.minor);
}

// Why a node ID looks shared by two nodes, or empty.
std::string sharing_warning(const uavcan_peers::NodeRecord& r) {
    // More than one unique ID is the stronger sign and is reported first; the uptime check serves
    // when the GetNodeInfo answers do not show the clash.
    if (r.unique_ids.size() > 1) {
        std::string ids;
        for (const uavcan_peers::UniqueId& u : r.unique_ids) ids += (ids.empty() ? "" : " and ") + hex(u.data(), u.size());
        return "node " + std::to_string(r.node_id) + " answered with " + std::to_string(r.unique_ids.size()) +
               " unique IDs (" + ids + "): two nodes use this node ID";
    }
    // A node's uptime only grows; going back more than once while heard is
    // two NodeStatus streams mixed, not restarts.
    if (r.restarts >= 2) {
        return "node " + std::to_string(r.node_id) + ": its uptime went back " + std::to_string(r.restarts) +
               " times: two nodes seem to send NodeStatus as node " + std::to_string(r.node_id);
    }
    return {};
}

// The defaults with one change: the monitor's calls go at the priority explained at kCallPriority,
// so they too get through while file data fills the bus.
uavcan_peers::NodeMonitor::Config monitor_config() {
    uavcan_peers::NodeMonitor::Config c;
    c.priority = kCallPriority;
    return c;
}

// This host's node on one open bus, with the ID allocator, node monitor, file server and update
// client attached to it. The callbacks set in the constructor capture `this` and the node holds
// pointers to members, so a Session must not be copied or moved. The environment, console and
// transport are references and have to outlive it.
class Session {
public:
    Session(Environment& env, Console& out, canlink::FrameTransport& bus, uint8_t host_id, std::string table_path)
        : env_(env), out_(out), bus_(bus), node_(host_id), table_path_(std::move(table_path)) {
        // Done before any traffic is handled, so the allocator does not give this host's own ID to
        // a loader.
        allocator_.reserve(host_id);
        node_.attach(&allocator_);
        node_.attach(&monitor_);
        node_.attach(&files_);
        node_.attach(&begin_);
        // Tells the file server whether the link has taken all the frames sent so far. run_until()
        // uses shorter steps while it has not, so the next answer is not held up for a full step.
        files_.set_link_ready([this] { return bus_.backlog() == 0; });
        files_.set_erase_pause(kLoaderErasePause);
        // The loader takes any error answer as the end of the file: a node
        // downloading another file from this node ID is left waiting for a
        // run that serves it.
        files_.set_answer_unknown(false);
        allocator_.on_allocated([this](const uavcan_peers::AllocationEntry& e) { granted(e); });
        uavcan_peers::attach_transport(node_, bus_);
    }

    // Restores the allocation table; false (with the message printed) when
    // the file is there but unusable.
    bool load_table() {
        // No path means the allocations live for this run only; granted() skips saving on the same
        // condition.
        if (table_path_.empty()) return true;
        std::vector<uavcan_peers::AllocationEntry> entries;
        std::string error;
        if (!uavcan_peers::load_allocation_file(table_path_, entries, error)) {
            out_.fail("allocation table: " + error);
            return false;
        }
        for (const uavcan_peers::AllocationEntry& e : entries) allocator_.restore(e.unique_id, e.node_id);
        // The starting point for granted(), which writes the file only once the number of entries
        // differs from the last one loaded or saved.
        saved_entries_ = allocated_entries();
        return true;
    }

    // Runs the node until `done()` holds, `until_us` passes, the user stops
    // the run or the bus goes away; true when done.
    bool run_until(uint64_t until_us, const std::function<bool()>& done = {}) {
        for (;;) {
            // Tested before the stop and the deadline, so a condition that already holds gives
            // true without touching the bus, even when until_us has passed. Without `done` the
            // result is always false, and callers look at halted() or the reason for it.
            if (done && done()) return true;
            if (halted()) return false;
            const uint64_t now = env_.now_us();
            if (now >= until_us) return false;
            // Rounds up: 1500 us left gives 2 ms, and 1 us gives 1 ms. Rounding down would end in
            // waits of 0 ms that spin until the deadline.
            const uint64_t left_ms = (until_us - now + kUsPerMs - 1) / kUsPerMs;
            const uint32_t step = bus_.backlog() > 0 ? kBusyPumpStepMs : kPumpStepMs;
            uavcan_peers::pump_transport(node_, bus_, env_.now_us, uint32_t(std::min<uint64_t>(left_ms, step)));
            // Taken after each step, so a remark from the transport reaches the user once and
            // while it still matters. It does not end the run.
            const std::string notice = bus_.take_notice();
            if (!notice.empty()) out_.warn(notice);
        }
    }

    // The hook is optional; without one the run cannot be interrupted this way.
    bool interrupted() const { return env_.interrupted && env_.interrupted(); }
    std::string bus_failure() const { return bus_.failure(); }
    // An empty failure text means that the bus still works.
    bool halted() const { return interrupted() || !bus_.failure().empty(); }

    uavcan_peers::PeerNode& node() { return node_; }
    uavcan_peers::NodeMonitor& monitor() { return monitor_; }
    uavcan_peers::FileServer& files() { return files_; }
    uavcan_peers::BeginFirmwareUpdateClient& begin() { return begin_; }
    const uavcan_peers::NodeIdAllocator& allocator() const { return allocator_; }
    uint64_t now_us() const { return env_.now_us(); }
    // Node IDs granted during this run, in order.
    const std::vector<uint8_t>& grants() const { return grants_; }

    // Nodes heard, with or without GetNodeInfo answers.
    bool info_pending() const {
        // True as long as one of the heard nodes still owes an answer.
        for (uint8_t id : monitor_.nodes()) {
            if (info_pending(id)) return true;
        }
        return false;
    }
    // A node counts as pending when it was heard, has not answered GetNodeInfo and has attempts
    // left. A node that was not heard is not pending, and one that stays silent stops being so
    // after the last attempt, so it cannot hold up a caller for good.
    bool info_pending(uint8_t id) const {
        const uavcan_peers::NodeRecord* r = monitor_.find(id);
        return r && !r->info_valid && r->info_attempts < uavcan_peers::NodeMonitor::kDefaultInfoAttempts;
    }

    // A loader is still on its way: an allocation request heard lately, or
    // an ID granted to a node not heard yet.
    bool allocation_active() const {
        const uint64_t now = env_.now_us();
        const uint64_t heard = allocator_.last_request_us();
        // A time of 0 stands for no request heard yet. With one heard at 10.0 s this holds until
        // 12.0 s, longer than the pause between two requests of a loader.
        if (heard != 0 && now - heard < kAllocationQuietUs) return true;
        // A loader stops requesting once it has its ID, so the test above would miss the gap until
        // its first NodeStatus. An ID granted at 10 s keeps this true until the node is heard, or
        // until 13 s.
        for (size_t i = 0; i < grants_.size(); ++i)
            if (!monitor_.find(grants_[i]) && now - grant_us_[i] < kGrantedHeardUs) return true;
        return false;
    }

private:
    // Counts the entries that came from allocation and leaves out those marked static.
    size_t allocated_entries() const {
        size_t n = 0;
        for (const uavcan_peers::AllocationEntry& e : allocator_.table()) n += e.static_node ? 0 : 1;
        return n;
    }

    // Called by the allocator when a node gets an ID. The first grant of an ID in this run is
    // noted with its time; a repeated one keeps that time, so a node that asks again and again
    // does not renew its waiting time in allocation_active().
    void granted(const uavcan_peers::AllocationEntry& e) {
        if (std::find(grants_.begin(), grants_.end(), e.node_id) == grants_.end()) {
            grants_.push_back(e.node_id);
            grant_us_.push_back(env_.now_us());
        }
        // Writes the file only when an entry was added. A known board that gets its old ID back
        // leaves the count alone and causes no write.
        if (table_path_.empty() || allocated_entries() == saved_entries_) return;
        std::string error;
        if (!uavcan_peers::save_allocation_file(table_path_, allocator_.table(), error)) {
            // Only a warning, as the grant itself stands and the update can go on. saved_entries_
            // keeps its old value, so the next grant tries to save again.
            out_.warn("allocation table not kept: " + error);
            return;
        }
        saved_entries_ = allocated_entries();
    }

    Environment& env_;
    Console& out_;
    canlink::FrameTransport& bus_;
    uavcan_peers::PeerNode node_;
    uavcan_peers::NodeIdAllocator allocator_;
    uavcan_peers::NodeMonitor monitor_{monitor_config()};
    uavcan_peers::FileServer files_;
    uavcan_peers::BeginFirmwareUpdateClient begin_;
    std::string table_path_;
    size_t saved_entries_ = 0;
    std::vector<uint8_t> grants_;
    // Runs parallel to grants_: grant_us_[i] is when grants_[i] was first granted.
    std::vector<uint64_t> grant_us_;
};

// Returns null after printing the reason, so a caller only has to choose its exit status.
std::unique_ptr<canlink::FrameTransport> open_bus(const Options& o, Environment& env, Console& out) {
    std::string error;
    auto bus = env.open(o.bus, error);
    if (!bus) out.fail("cannot open the bus: " + error);
    return bus;
}

// The result is empty when no option was given and the environment has no default; the Session
// then keeps no table.
std::string table_path(const Options& o, const Environment& env) {
    return o.alloc_table.empty() ? env.default_alloc_table : o.alloc_table;
}

// ---- list ----

std::string node_json(const uavcan_peers::NodeRecord& r) {
    const uavcan_protocol_NodeStatus& st = r.status;
    std::string j = "{\"node_id\":" + std::to_string(r.node_id) + ",\"mode\":" + std::to_string(st.mode) +
                    ",\"mode_name\":" + json_string(mode_name(st.mode)) +
                    ",\"health\":" + std::to_string(st.health) +
                    ",\"status_code\":" + std::to_string(st.vendor_specific_status_code) +
                    ",\"status\":" + json_string(status_label(st.mode, st.vendor_specific_status_code)) +
                    ",\"uptime_s\":" + std::to_string(st.uptime_sec);
    if (r.info_valid) {
        char board[8];
        std::snprintf(board, sizeof board, "0x%04x", board_type_of(r));
        j += ",\"name\":" + json_string(r.name) + ",\"software_version\":" + json_string(version_text(r)) +
             ",\"board_type\":" + json_string(board) +
             ",\"unique_id\":" + json_string(hex(r.unique_id.data(), r.unique_id.size()));
    } else {
        // Both branches write the same keys, so a reader finds each of them in every node object,
        // with null where no answer came.
        j += ",\"name\":null,\"software_version\":null,\"board_type\":null,\"unique_id\":null";
    }
    const std::string warning = sharing_warning(r);
    j += ",\"warning\":" + (warning.empty() ? std::string("null") : json_string(warning));
    return j + "}";
}

// Listens, prints what was heard and returns success only when there was at least one node. Every
// return after the summary lambda is set up goes through it, so scripts get their line on failures
// too.
int list(const Options& o, Environment& env) {
    // --json silences the table and the remarks, and the line below moves the summary to standard
    // error, which leaves standard output to the JSON object alone.
    Console out(env, o.quiet || o.json);
    if (o.json) out.summary_to_err();
    const uint64_t start = env.now_us();
    auto summary = [&](const char* result, const std::vector<uint8_t>& ids) {
        out.summary("command=list result=" + std::string(result) + " nodes=" + std::to_string(ids.size()) +
                    " ids=" + id_list(ids) + " seconds=" + seconds_text(env.now_us() - start));
    };
    auto bus = open_bus(o, env, out);
    if (!bus) {
        summary("failed", {});
        return cli::kExitFailure;
    }
    Session s(env, out, *bus, o.host_id, table_path(o, env));
    if (!s.load_table()) {
        summary("failed", {});
        return cli::kExitFailure;
    }
    out.line("listening on %s for %s s (host node ID %u)", bus->name().c_str(), duration_text(o.time_us).c_str(),
             o.host_id);
    // Counted from `start`, so the time taken to open the bus and load the table is part of the
    // listening time.
    s.run_until(start + o.time_us);
    // Ends as soon as no answer is due. With the defaults the listing appears after 2 s at the
    // earliest and about 3.5 s at the latest.
    s.run_until(s.now_us() + kInfoGraceUs, [&] { return !s.info_pending(); });
    const std::vector<uint8_t> ids = s.monitor().nodes();
    // A stopped or failed run prints no JSON object, but the summary still names the nodes heard
    // up to then.
    if (s.interrupted()) {
        out.fail("interrupted");
        summary("interrupted", ids);
        return cli::kExitInterrupted;
    }
    if (!s.bus_failure().empty()) {
        out.fail(s.bus_failure());
        summary("failed", ids);
        return cli::kExitFailure;
    }

    std::string json = "{\"bus\":" + json_string(bus->name()) + ",\"host_node_id\":" + std::to_string(o.host_id) +
                       ",\"nodes\":[";
    if (!ids.empty())
        out.line("%4s  %-15s  %-30s  %-7s  %-6s  %-24s  %s", "node", "mode", "status", "version", "board", "name",
                 "unique id");
    for (uint8_t id : ids) {
        // The result is used without a null check because the ID comes from nodes() and the bus is
        // not run in between.
        const uavcan_peers::NodeRecord& r = *s.monitor().find(id);
        char board[8] = "-";
        if (r.info_valid) std::snprintf(board, sizeof board, "0x%04x", board_type_of(r));
        out.line("%4u  %-15s  %-30s  %-7s  %-6s  %-24s  %s", id, mode_name(r.status.mode),
                 status_label(r.status.mode, r.status.vendor_specific_status_code).c_str(), version_text(r).c_str(),
                 board, r.info_valid ? r.name.c_str() : "(no GetNodeInfo answer)",
                 r.info_valid ? hex(r.unique_id.data(), r.unique_id.size()).c_str() : "-");
        const std::string warning = sharing_warning(r);
        if (!warning.empty()) out.warn(warning);
        // Puts a comma before each object but the first; this relies on each ID being in the list
        // once.
        json += (id == ids.front() ? "" : ",") + node_json(r);
    }
    if (ids.empty()) out.line("no node heard");
    // Printed also when no node was heard: the list is then empty, the summary says "none" and the
    // exit status is the failure one.
    if (o.json) out.print(json + "]}\n");
    summary(ids.empty() ? "none" : "ok", ids);
    return ids.empty() ? cli::kExitFailure : cli::kExitOk;
}

// ---- update ----

class Update {
public:
    // The clock starts here, so reading the image and opening the bus count towards --time, --wait
    // and the seconds in the summary.
    Update(const Options& o, Environment& env) : o_(o), env_(env), out_(env, o.quiet), start_us_(env.now_us()) {}

    // steps() may return from many places, so the summary is printed here, after all of them. The
    // Session is gone by then; what the summary needs from it has been copied to members.
    int run() {
        const int rc = steps();
        out_.summary(summary(rc));
        return rc;
    }

private:
    int steps() {
        // The image is read and measured before the bus is opened, so an unusable file ends the
        // run without a frame being sent.
        std::string error = imagelib::read_raw_image(o_.file, &image_);
        if (!error.empty()) return out_.fail("read image: " + error);
        // Stands apart from the checks in consider(), where --force can override the result; an
        // image that is too large is turned down for all nodes.
        if (image_.size() > imagelib::kAppAreaSize) {
            return out_.fail("check image: image of " + std::to_string(image_.size()) +
                             " bytes does not fit the application area of " + std::to_string(imagelib::kAppAreaSize) +
                             " bytes");
        }
        auto bus = open_bus(o_, env_, out_);
        if (!bus) return cli::kExitFailure;
        Session s(env_, out_, *bus, o_.host_id, table_path(o_, env_));
        if (!s.load_table()) return cli::kExitFailure;
        session_ = &s;
        // Copies the file server's counters for the summary on every way out of steps(). It is
        // declared after the Session, so its destructor runs first, while the server still exists.
        // It also clears session_, which would otherwise point at a destroyed object.
        struct Leave {
            Update& u;
            ~Leave() {
                u.reads_ = u.session_->files().stats().requests;
                u.repeated_ = u.session_->files().stats().repeated;
                u.session_ = nullptr;
            }
        } leave{*this};
        remote_ = o_.serve_as.empty() ? file_name(o_.file) : o_.serve_as;
        const std::string& remote = remote_;
        s.files().add_image(remote, image_);
        updates_ = std::make_unique<NodeUpdates>(image_.size(), remote, o_.host_id);
        // Captures only `this`, because updates_ lives longer than the Session.
        updates_->set_rerun_command([this](uint8_t id, const std::string& path) { return rerun_command(id, path); });
        // The callbacks are in place before find_targets() first runs the bus, so status messages
        // and file reads from the listening time are not lost. They capture the Session by
        // reference, which works because it owns the objects that hold them.
        s.monitor().on_status([this, &s](const uavcan_peers::NodeRecord& r) { updates_->on_status(r, s.now_us()); });
        s.files().on_read([this, &s](const uavcan_peers::FileReadEvent& r) { updates_->on_read(r, s.now_us()); });
        s.begin().on_result([this, &s](const uavcan_peers::BeginFirmwareUpdateClient::Result& r) {
            // Whatever other state the client ends in is treated as a request without an answer.
            if (r.state == uavcan_peers::BeginFirmwareUpdateClient::State::Answered)
                updates_->answered(r.target_node_id, r.error, r.message, s.now_us());
            else
                updates_->timed_out(r.target_node_id, s.now_us());
        });

        find_targets(s, bus->name());
        const int stopped = stop_reason(s);
        if (stopped != cli::kExitOk) return stopped;
        // With --node and nothing to follow, the outcome is settled: each node was refused or not
        // found. With --all the run goes on, because loaders may still turn up.
        if (!o_.all && updates_->nodes().empty()) return report();
        out_.line("serving %s (%zu bytes) as \"%s\" from node %u", o_.file.c_str(), image_.size(), remote.c_str(),
                  o_.host_id);
        follow(s, remote);
        const int halted = stop_reason(s);
        if (halted != cli::kExitOk) return halted;
        if (o_.all) {
            // --all without a single loader is a failure. Nodes that were seen but refused do not
            // come here; report() turns those into a failure.
            if (seen_.empty()) return out_.fail("no node in maintenance mode on " + bus->name());
            out_.line("--all saw node%s %s", seen_.size() > 1 ? "s" : "", id_list(seen_).c_str());
        }
        return report();
    }

    // This run's command narrowed to `node_id`, serving FILE under `path`;
    // FILE is named only when its file name is the one the node asks for.
    std::string rerun_command(uint8_t node_id, const std::string& path) const {
        std::string c = std::string(kProgram) + " update " +
                        (o_.bus.port.empty() ? "--iface " + shell_word(o_.bus.iface) : "--port " + shell_word(o_.bus.port));
        // The host ID matters in the new command because the node keeps asking the ID that it was
        // given. It is left out only when it is the default.
        if (o_.host_id != kDefaultHostNodeId) c += " --host-id " + std::to_string(o_.host_id);
        if (!o_.alloc_table.empty()) c += " --alloc-table " + shell_word(o_.alloc_table);
        c += " --node " + std::to_string(node_id) + " --serve-as " + shell_word(path);
        // With --iface can0, a run on build/app.bin and node 5 asking for fw/app.bin, the command
        // ends in `--iface can0 --node 5 --serve-as fw/app.bin build/app.bin`. For any other file
        // name the user has to supply the right image, so a placeholder is printed.
        if (file_name(o_.file) == file_name(path)) return c + " " + shell_word(o_.file);
        return c + " FILE (FILE: the image it should get)";
    }

    // kExitOk while the run goes on; else how it ends: stopped by the user,
    // or the bus gone (each open update then ends with that reason).
    int stop_reason(Session& s) {
        // An interrupt is reported in preference to a lost bus when both happened. The state text
        // must be built before end_all(), which ends the open updates; afterwards it could no
        // longer say what state their nodes were left in.
        if (s.interrupted()) {
            std::fprintf(env_.err, "%s: interrupted; %s\n", kProgram,
                         updates_->nodes().empty() ? "no node was asked to update" : state_text().c_str());
            updates_->end_all("interrupted", s.now_us());
            return cli::kExitInterrupted;
        }
        const std::string gone = s.bus_failure();
        if (gone.empty()) return cli::kExitOk;
        // The same order as above: describe the nodes first, then end their updates.
        out_.fail(gone + (updates_->nodes().empty() ? "" : "; " + state_text()));
        updates_->end_all("the bus went away", s.now_us());
        return cli::kExitFailure;
    }

    // Hears the bus and picks the first nodes to update; refusals are
    // reported and kept for the summary. --all takes in later ones in follow().
    void find_targets(Session& s, const std::string& bus_name) {
        auto& mon = s.monitor();
        if (o_.all) {
            out_.line("listening on %s for %s s for loaders (maintenance mode, or mode 3 asking node %u)",
                      bus_name.c_str(), duration_text(o_.time_us).c_str(), o_.host_id);
            s.run_until(start_us_ + o_.time_us);
            // Gives late GetNodeInfo answers up to 1.5 s more, so that the first choice covers the
            // loaders heard near the end of the listening time.
            s.run_until(s.now_us() + kInfoGraceUs, [&] { return !s.info_pending(); });
            take_in_new(s);
            return;
        }
        out_.line("waiting up to %s s for node%s %s on %s", duration_text(o_.wait_us).c_str(),
                  o_.nodes.size() > 1 ? "s" : "", id_list(o_.nodes).c_str(), bus_name.c_str());
        // A node already downloading needs no GetNodeInfo answer: the run
        // that asked it checked the image. Its reads of this file name it
        // as well as its NodeStatus does.
        auto known = [&] {
            // Holds once each requested node can be judged: it has read the file, or it was heard
            // and is either in mode 3 or has no GetNodeInfo answer outstanding. One undecided node
            // keeps the wait going.
            for (uint8_t id : o_.nodes) {
                if (updates_->fetched(id)) continue;
                const uavcan_peers::NodeRecord* r = mon.find(id);
                if (!r || (r->status.mode != kModeSoftwareUpdate && s.info_pending(id))) return false;
            }
            return true;
        };
        s.run_until(start_us_ + o_.wait_us, known);
        // Leaves without blaming nodes for not being heard when the wait was cut short; steps()
        // asks stop_reason() next.
        if (s.halted()) return;
        for (uint8_t id : o_.nodes) {
            const uavcan_peers::NodeRecord* r = mon.find(id);
            // Comes before the test for an unheard node, since a node can have read the file
            // without its NodeStatus having been received.
            if (updates_->fetched(id)) {
                take_fetching(id, r);
                continue;
            }
            if (!r) {
                // The other nodes are still updated, but the entry in not_found_ makes report()
                // return a failure in the end.
                out_.fail("node " + std::to_string(id) + " was not heard on " + bus_name + " within " +
                          duration_text(o_.wait_us) + " s");
                not_found_.push_back(id);
                continue;
            }
            consider(*r);
        }
    }

    // --all: every loader heard that has not been looked at, once its
    // GetNodeInfo answer is in (or will not come).
    void take_in_new(Session& s) {
        // Nodes known by their reads go first and are marked as seen, so the loop below does not
        // consider them again and ask for a download that is already running.
        for (uint8_t id : updates_->fetching()) {
            if (std::find(seen_.begin(), seen_.end(), id) != seen_.end()) continue;
            seen_.push_back(id);
            last_taken_in_us_ = s.now_us();
            take_fetching(id, s.monitor().find(id));
        }
        for (uint8_t id : s.monitor().nodes()) {
            const uavcan_peers::NodeRecord& r = *s.monitor().find(id);
            // A node whose answer is due is skipped without being marked, so a later call looks at
            // it again. One in mode 3 need not wait, as consider() does not use its GetNodeInfo
            // data.
            if (id == o_.host_id || std::find(seen_.begin(), seen_.end(), id) != seen_.end() ||
                (r.status.mode != kModeSoftwareUpdate && s.info_pending(id)))
                continue;
            // Not marked as seen either: a node running its application now is taken in if it
            // enters its loader later in the run.
            if (r.status.mode != kModeMaintenance && r.status.mode != kModeSoftwareUpdate) continue;
            // Says so only when the run already has nodes, which sets late arrivals apart from
            // those of the first listening time.
            if (!updates_->nodes().empty() || !refused_.empty())
                out_.line("node %u: heard while updating (%s), taken in", id, mode_name(r.status.mode));
            // Marked before consider() decides, so a refused loader is reported once and not on
            // each pass.
            seen_.push_back(id);
            last_taken_in_us_ = s.now_us();
            consider(r);
        }
    }

    // Whether --all still has loaders to wait for: none seen yet within
    // --wait, one being allocated, or one heard whose GetNodeInfo is due.
    bool more_may_come(Session& s) {
        if (!o_.all) return false;
        // Until the first loader is seen, the run waits for the whole of --wait, counted from its
        // start.
        if (seen_.empty() && s.now_us() - start_us_ < o_.wait_us) return true;
        // A node that keeps asking for an ID and never gets one (a full
        // pool, a broken allocatee) is waited for --wait after the last
        // loader taken in, no longer.
        if (s.allocation_active()) {
            if (s.now_us() - last_taken_in_us_ < o_.wait_us) return true;
            // Printed once, although follow() comes back here on each pass while the other nodes
            // finish.
            if (!gave_up_on_allocation_)
                out_.warn("allocation requests still heard " + duration_text(o_.wait_us) +
                          " s after the last loader was taken in; not waiting for them (--wait)");
            gave_up_on_allocation_ = true;
        }
        // A loader that was heard but not yet taken in keeps the run open while its GetNodeInfo
        // answer is due. Without this a run could end just before the last loader became ready.
        for (uint8_t id : s.monitor().nodes()) {
            const uavcan_peers::NodeRecord& r = *s.monitor().find(id);
            const bool loader = r.status.mode == kModeMaintenance || r.status.mode == kModeSoftwareUpdate;
            if (loader && s.info_pending(id) && std::find(seen_.begin(), seen_.end(), id) == seen_.end()) return true;
        }
        return false;
    }

    // A node that has read this file from this host already: asking it
    // again would restart a download it may have finished.
    void take_fetching(uint8_t id, const uavcan_peers::NodeRecord* r) {
        // In mode 3 the status code tells how far the download is, so consider() can pass it on.
        // In any other mode the code means something else and the node is added with 0.
        if (r && r->status.mode == kModeSoftwareUpdate) return consider(*r);
        out_.line("node %u: %s, reading \"%s\" from this host: serving the download it has begun", id,
                  r ? mode_name(r->status.mode) : "not heard yet", remote_.c_str());
        add(id, true, 0, r != nullptr);
    }

    // Decides whether a heard node is updated. One already downloading is taken as it is.
    // Otherwise the board type must be known and the loader expected to start the image, unless
    // --force is given. A refused node goes to refused_ and not to add(), so follow() does not ask
    // it and its application is left alone.
    void consider(const uavcan_peers::NodeRecord& r) {
        const std::string node = "node " + std::to_string(r.node_id);
        const bool downloading = r.status.mode == kModeSoftwareUpdate;
        if (downloading) {
            // Its reads tell whether it fetches this file from this host.
            out_.line("%s: software_update, status %s: serving the download it has begun", node.c_str(),
                      status_label(r.status.mode, r.status.vendor_specific_status_code).c_str());
            add(r, true);
            return;
        }
        if (!r.info_valid) {
            if (!o_.force) {
                out_.fail(node + " did not answer GetNodeInfo, so its board type is unknown (--force updates it anyway)");
                refused_.push_back(r.node_id);
                return;
            }
            out_.warn(node + ": board type unknown, updating anyway (--force)");
            add(r, false);
            return;
        }
        const uint16_t board = board_type_of(r);
        // Set before the verdict, so the summary shows the board type of a refused node as well.
        board_type_ = hex16(board);
        // Works out from the image and the board type what the loader would make of it, before the
        // node is asked to replace its application.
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
        out_.line("%s: %s %s, board type %s, %s, status %s", node.c_str(), r.name.c_str(), version_text(r).c_str(),
                  hex16(board).c_str(), mode_name(r.status.mode),
                  status_label(r.status.mode, r.status.vendor_specific_status_code).c_str());
        add(r, false);
    }

    void add(const uavcan_peers::NodeRecord& r, bool downloading) {
        add(r.node_id, downloading, r.status.vendor_specific_status_code, true);
    }
    // log_changes() finds shown_ and quarter_ by a node's position in updates_->nodes(), so all
    // three must grow together and nothing may be removed. Nodes have to be added through here.
    void add(uint8_t id, bool downloading, uint16_t status_code, bool heard) {
        updates_->add(id, session_->now_us(), downloading, status_code, heard);
        // The starting phase counts as already shown, so a node taken in during its download does
        // not get a second "downloading" line.
        shown_.push_back(downloading ? Phase::Downloading : Phase::Asking);
        quarter_.push_back(0);
    }

    static std::string hex16(uint16_t v) {
        char b[8];
        std::snprintf(b, sizeof b, "0x%04x", v);
        return b;
    }

    // The main loop: take in new loaders, send at most one request, run the bus for one step, then
    // report. With --all it may go round with nothing to update while loaders are still expected.
    void follow(Session& s, const std::string& remote) {
        // A value that the first pass is not expected to produce, so the state is handed to
        // set_state() at the start.
        uint64_t last_state = UINT64_MAX;
        for (;;) {
            if (o_.all) take_in_new(s);
            // Checked right after new loaders were taken in, so one that has just become ready is
            // not left out. A user stop or a lost bus ends the loop at once; steps() then finds
            // the reason.
            if (s.halted() || (updates_->finished() && !more_may_come(s))) break;
            // The client holds the result of one call, so requests go out one at a time. The
            // downloads they start may overlap.
            if (s.begin().result().state != uavcan_peers::BeginFirmwareUpdateClient::State::Waiting) {
                // 0 means that no node is to be asked now; it cannot be mistaken for a node, as
                // IDs start at 1.
                if (const uint8_t id = updates_->next_to_ask()) {
                    // Recorded before the call, so the node already counts as asked when
                    // timed_out() below or an answer is reported for it.
                    updates_->asked(id);
                    // A call the node cannot queue counts as one that went unanswered.
                    if (!s.begin().call(s.node(), id, 0, remote, kCallPriority)) updates_->timed_out(id, s.now_us());
                }
            }
            s.run_until(s.now_us() + kPumpStepMs * kUsPerMs);
            // Runs after the bus step, so the effects of the callbacks and of the time passed are
            // both in place when the lines below read the progress.
            updates_->poll(s.now_us());
            log_changes();
            draw();
            const uint64_t fingerprint = state_fingerprint();
            if (fingerprint != last_state && env_.set_state) env_.set_state(state_text());
            last_state = fingerprint;
        }
        // Brings the bars to their final state; clear_bars() then leaves them on screen and lets
        // later text start below.
        draw();
        out_.clear_bars();
    }

    // A number that changes with what state_text() shows: the node count, phases, the last block
    // and whole KiB. 2048 and 3071 bytes both count as 2, so the text is not rebuilt for each
    // small step. Should two states share a number, set_state() is merely called at the next
    // change.
    uint64_t state_fingerprint() const {
        uint64_t f = updates_->nodes().size();
        for (const NodeUpdate& n : updates_->nodes())
            f = f * 31 + uint64_t(n.phase) * 7 + (n.last_block_served ? 1 : 0) + n.bytes / 1024 * 11;
        return f;
    }

    // Says what state each node is in and what the user can do about it. Used for the message when
    // a run is cut short and, through set_state(), kept up to date while it goes on.
    std::string state_text() const {
        const std::string again = " for the file: run bl_can update again with the same --host-id (it finds the node "
                                  "in mode 3 and serves it to the end)";
        std::string text;
        for (const NodeUpdate& n : updates_->nodes()) {
            std::string s = "node " + std::to_string(n.node_id) + ": ";
            switch (n.phase) {
                case Phase::Asking:
                    // Worded as a possibility because this phase includes nodes still waiting for
                    // their turn and nodes whose answer has not come.
                    s += "may have been asked to update; if it took the request it is erasing or downloading, "
                         "stays in its loader and keeps asking node " + std::to_string(o_.host_id) + again;
                    break;
                case Phase::Downloading:
                    s += n.last_block_served
                             ? "has the whole image and is checking or starting it"
                             : "downloading, " + std::to_string(n.bytes / 1024) +
                                   " KiB written: its application area is partly written, so its loader stays "
                                   "resident and keeps asking node " + std::to_string(o_.host_id) + again;
                    break;
                case Phase::Done: s += "updated"; break;
                case Phase::Failed: s += "failed: " + n.outcome; break;
            }
            text += (text.empty() ? "" : "; ") + s;
        }
        return text;
    }

    // Where the throughput is counted from: the request this run made, or
    // for a download begun earlier the first block this run served.
    static uint64_t served_since(const NodeUpdate& n) {
        // Until this run has served a block of a resumed download there is no first read, and the
        // start time stands in.
        return n.resumed && n.served_any ? n.first_read_us : n.started_us;
    }

    // One line a step for a log (no terminal).
    void log_changes() {
        const auto& nodes = updates_->nodes();
        for (size_t i = 0; i < nodes.size(); ++i) {
            const NodeUpdate& n = nodes[i];
            if (n.phase != shown_[i]) {
                shown_[i] = n.phase;
                if (n.phase == Phase::Downloading) out_.line("node %u: downloading", n.node_id);
                if (n.phase == Phase::Done) {
                    // The time and the bytes both cover this run's share only. A 100 KiB image
                    // resumed at 40 KiB counts as 60 KiB, so the rate is not inflated by what an
                    // earlier run sent.
                    const double secs = double(n.ended_us - served_since(n)) * kSecondsPerUs;
                    const size_t moved = image_.size() - n.resumed_at;
                    const std::string again =
                        n.repeated_reads ? ", " + std::to_string(n.repeated_reads) + " blocks asked again" : "";
                    out_.line("node %u: updated, %zu bytes in %.1f s (%.1f KiB/s%s%s); %s", n.node_id, moved, secs,
                              secs > 0 ? double(moved) / kBytesPerKiB / secs : 0.0,
                              n.resumed ? ", the rest of a download begun earlier" : "", again.c_str(),
                              n.outcome.c_str());
                }
                if (n.phase == Phase::Failed) out_.fail("node " + std::to_string(n.node_id) + ": " + n.outcome);
            }
            // On a terminal the bars show the progress, so the quarter lines are for logs only.
            if (out_.terminal() || n.phase != Phase::Downloading) continue;
            // Whole quarters by integer division: 100000 of 200000 bytes gives 2, printed as 50%.
            // When progress jumps from below 25 % to 80 %, only the 75 % line appears.
            const size_t q = n.bytes * kLogQuarters / image_.size();
            if (q > quarter_[i] && q < kLogQuarters) {
                quarter_[i] = q;
                out_.line("node %u: %zu%% (%zu KiB)", n.node_id, q * 100 / kLogQuarters, n.bytes / 1024);
            }
        }
    }

    void draw() {
        if (!out_.terminal()) return;
        std::vector<std::string> lines;
        for (const NodeUpdate& n : updates_->nodes()) {
            const double frac = double(n.bytes) / double(image_.size());
            // Half an image gives 15 '#' characters, which the resize fills up with dots to the
            // full 30.
            std::string bar(size_t(frac * kBarWidth), '#');
            bar.resize(kBarWidth, '.');
            // ended_us is 0 while the update is open, so the rate runs against the present time;
            // afterwards it stays at its final value.
            const uint64_t end = n.ended_us ? n.ended_us : env_.now_us();
            const uint64_t since = served_since(n);
            // The rate stays 0 until there is something to measure. `end > since` also keeps the
            // unsigned subtraction below from wrapping, and a resumed download counts only after
            // this run has served a block.
            const bool counted = n.started_us && end > since && (n.served_any || !n.resumed);
            const double secs = counted ? double(end - since) * kSecondsPerUs : 0;
            char b[160];
            std::snprintf(b, sizeof b, "node %3u [%s] %3.0f%% %6.1f KiB %5.1f KiB/s %s", n.node_id, bar.c_str(),
                          kPercent * frac, double(n.bytes) / kBytesPerKiB,
                          secs > 0 ? double(n.bytes - std::min(n.bytes, n.resumed_at)) / kBytesPerKiB / secs : 0.0,
                          phase_name(n.phase));
            lines.push_back(b);
        }
        out_.bars(lines);
    }

    int report() {
        // One refused or missing node makes the whole run a failure even if the others were
        // updated, and so does having had no node to update.
        bool all_done = refused_.empty() && not_found_.empty() && !updates_->nodes().empty();
        for (const NodeUpdate& n : updates_->nodes()) all_done = all_done && n.phase == Phase::Done;
        return all_done ? cli::kExitOk : cli::kExitFailure;
    }

    std::string summary(int rc) const {
        std::vector<uint8_t> updated, failed;
        // updates_ is null when the run ended before the image was offered, for example because
        // the file or the bus could not be opened. Both lists are then shown as "-".
        if (updates_) {
            // Whatever is not done counts as failed, including nodes whose update was cut short by
            // an interrupt.
            for (const NodeUpdate& n : updates_->nodes()) (n.phase == Phase::Done ? updated : failed).push_back(n.node_id);
        }
        const char* result = rc == cli::kExitOk ? "updated" : rc == cli::kExitInterrupted ? "interrupted" : "failed";
        const uint64_t reads = reads_, repeated = repeated_;
        char tail[160];
        std::snprintf(tail, sizeof tail, " bytes=%zu board_type=%s reads=%llu repeated=%llu seconds=%s",
                      image_.size(), board_type_.c_str(), static_cast<unsigned long long>(reads),
                      static_cast<unsigned long long>(repeated), seconds_text(env_.now_us() - start_us_).c_str());
        return "command=update result=" + std::string(result) + " nodes=" +
               std::to_string(updated.size() + failed.size()) + " updated=" + id_list(updated) +
               " failed=" + id_list(failed) + " refused=" + id_list(refused_) + " not_found=" + id_list(not_found_) +
               tail;
    }

    const Options& o_;
    Environment& env_;
    Console out_;
    uint64_t start_us_;
    std::vector<uint8_t> image_;
    std::string remote_;  // the path FILE is served under
    Session* session_ = nullptr;  // while steps() runs
    uint64_t reads_ = 0;          // the file server's, once it is gone
    uint64_t repeated_ = 0;
    std::unique_ptr<NodeUpdates> updates_;
    std::vector<Phase> shown_;
    std::vector<size_t> quarter_;
    std::vector<uint8_t> refused_;
    std::vector<uint8_t> not_found_;
    std::vector<uint8_t> seen_;  // --all: loaders looked at
    uint64_t last_taken_in_us_ = 0;
    bool gave_up_on_allocation_ = false;
    std::string board_type_ = "-";  // of the last node GetNodeInfo described
};

}  // namespace

// Opens the real hardware. parse_args() lets through exactly one of the two names, so a set
// interface decides for SocketCAN and the serial port is used otherwise. On failure the reason is
// left in `error`.
std::unique_ptr<canlink::FrameTransport> open_system_bus(const BusChoice& bus, std::string& error) {
    if (!bus.iface.empty()) return canlink::SocketCanTransport::open(bus.iface, error);
    return canlink::SlcanTransport::open(bus.port, canlink::SlcanOptions{}, error);
}

// XDG_STATE_HOME=/var/st gives /var/st/bl_can/alloc-table. A relative value is passed over, as it
// would make the file depend on the directory the tool is started from. With neither variable
// usable the result is empty and no table is kept.
std::string default_alloc_table_path() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state == '/') return std::string(state) + kAllocTableName;
    const char* home = std::getenv("HOME");
    if (home && *home == '/') return std::string(home) + "/.local/state" + kAllocTableName;
    return {};
}

int run(int argc, char** argv, Environment& env) {
    Options o;
    // Holds an exit status when the run is over before a command starts, as after --help or wrong
    // arguments; empty means that `o` is filled and the command can run.
    const std::optional<int> ended = cli::prologue(argc, argv, {kProgram, kUsage, env.out, env.err},
                                                   [&] { return parse_args(argc, argv, o); });
    // An empty optional compares unequal to the status, so this covers wrong arguments alone. The
    // commands have not run yet, so their summary line has to be printed here.
    if (ended == cli::kExitUsage) {
        // Repeats the first argument only when it is a known command; any other text could contain
        // spaces and break up the fields of the line.
        const bool named = argc > 1 && (std::strcmp(argv[1], "list") == 0 || std::strcmp(argv[1], "update") == 0);
        std::fprintf(env.out, "summary command=%s result=usage\n", named ? argv[1] : "-");
    }
    if (ended) return *ended;
    return o.command == Command::List ? list(o, env) : Update(o, env).run();
}

}  // namespace bl_can
