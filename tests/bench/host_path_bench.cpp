// The path users take, in real time: bl_sim (the release build) on its
// pseudo-terminals with the host tools against it, as in the README.
//
//   host_path_bench [RELEASE_DIR [TARGET_DIR [ROW...]]]
//
// Rows (all by default):
//   fps      a host writing 8-byte extended frames to `bl_sim --can` as fast
//            as the pty takes them for 3 s: frames written, taken (Z),
//            refused (BEL), on the bus per second, against what 1 Mbit/s
//            carries; and one burst of 300 frames written at once.
//   serial   bl_upload of a 200 KiB image at 921600 bit/s through
//            `bl_sim --serial`, for the release bl_sim and the sanitised one
//            of the host build beside this program: wall time and the times
//            bl_sim fell behind real time (pacing_behind).
//   can      bl_can update of a 200 KiB image through `bl_sim --can`: wall
//            time, the board's clock from the first erase to the start,
//            file.Read requests asked twice, frames the adapter refused.
//   fleet    N boards (1, 2, 4, 8, 16; `fleet=1,8` picks) on one --can-bus,
//            the first with the adapter, `bl_can update --all`: wall time
//            against the bus bound N x 4.41 s, images started, bus load,
//            pacing_behind over all boards.
//   alloc    N anonymous boards (as fleet) and `bl_can list`: when the
//            last was granted its node ID, against N x 1.5 s.
//   listen=S gives the fleet rows after it `bl_can update --all --time S`
//            (the seconds it listens before choosing the nodes), and the
//            wall time less S against the bound.
// Wall-clock figures vary from run to run and with the machine's load; the
// program exits non-zero only when a run fails outright (a tool fails, no
// image starts, a frame is refused).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_image.h"
#include "board/board_config.h"
#include "can_bus.h"
#include "candump_log.h"
#include "host_process.h"
#include "slcan.h"
#include "tools/imagelib/imagelib.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::json_field;
using testsupport::lines_of;
using testsupport::spawn;
using testsupport::text_of;

constexpr uint32_t kImageBytes = 200 * 1024;
constexpr double kBusBitRate = 1e6;
// The bus bound of one 200 KiB update: 800 replies of 5,508 bits.
constexpr double kUpdateBusBoundS = 4.41;
constexpr double kUsPerS = 1e6;
constexpr double kPercent = 100.0;
constexpr auto kStartPatience = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(5);
// Resident with node ID 42 for 10 s (the loader's boot magic), as the demo.
constexpr char kNode42Magic[] = "0xb008002a";
constexpr char kStayResident[] = "0xb0070001";
constexpr uint32_t kNodeId = 42;
// uavcan.protocol.file.Read, and the fields of a UAVCAN v0 service frame.
constexpr uint32_t kFileReadType = 48;
constexpr uint32_t kServiceFlag = 1u << 7, kRequestFlag = 1u << 15;
constexpr unsigned kTypeShift = 16;
constexpr uint32_t kTypeMask = 0xFF;
constexpr uint8_t kStartOfTransfer = 0x80, kEndOfTransfer = 0x40;
constexpr size_t kOffsetBytes = 5, kCrcBytes = 2;

struct Paths {
    std::string release, target, host, work;
    std::string listen;  // bl_can's --time for the fleet rows, "" for its default
    std::string sim() const { return release + "/tools/bl_sim/bl_sim"; }
    std::string loader() const { return target + "/bootloader.bin"; }
    std::string image() const { return work + "/app.bin"; }
};

uint64_t wall_us() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

template <typename Done>
bool wait_for(Done done, std::chrono::milliseconds patience) {
    const auto end = Clock::now() + patience;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

uint64_t number_of(const std::string& json, const std::string& key) {
    std::string text = json_field(json, key);
    if (!text.empty() && text.front() == '"') text = text.substr(1, text.size() - 2);
    return std::strtoull(text.c_str(), nullptr, 0);
}

// Lines of an events file with the given kind.
std::vector<std::string> events_named(const std::string& path, const std::string& kind) {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(path)) {
        if (json_field(line, "event") == "\"" + kind + "\"") out.push_back(line);
    }
    return out;
}

// CPU seconds (user and system) a process has used so far.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // After the command: state is field 3; utime and stime are 14 and 15.
    constexpr int kUtimeAfterState = 11;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < kUtimeAfterState; ++i) fields >> skip;
    unsigned long long utime = 0, stime = 0;
    fields >> skip >> utime >> stime;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Processes of one row, stopped (SIGTERM) when it ends.
class Sims {
public:
    double cpu_seconds_all() const {
        double sum = 0;
        for (pid_t p : pids_) sum += cpu_seconds(p);
        return sum;
    }
    ~Sims() { stop_all(); }
    pid_t start(const std::vector<std::string>& args, const std::string& err) {
        pids_.push_back(spawn(args, "", err));
        return pids_.back();
    }
    void stop_all() {
        for (pid_t p : pids_) testsupport::stop(p);
        pids_.clear();
    }

private:
    std::vector<pid_t> pids_;
};

bool wait_for_link(const std::string& path) {
    return wait_for([&] {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0;
    }, kStartPatience);
}

// A tool run to its end: exit status and wall time.
struct ToolRun {
    int status = -1;
    double seconds = 0;
};

ToolRun run_tool(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
    const auto t0 = Clock::now();
    const pid_t pid = spawn(args, out, err);
    ToolRun r;
    r.status = testsupport::exit_status(pid);
    r.seconds = since(t0);
    return r;
}

std::string summary_line(const std::string& out) {
    for (const std::string& line : lines_of(out)) {
        if (line.rfind("summary ", 0) == 0) return line;
    }
    return "(no summary line)";
}

// ---- fps -------------------------------------------------------------

canlink::Frame numbered_frame(uint32_t id, uint32_t n) {
    canlink::Frame f;
    f.id = id;
    f.extended = true;
    f.dlc = 8;
    for (size_t b = 0; b < 4; ++b) f.data[b] = uint8_t(n >> (8 * b));
    return f;
}

uint32_t frame_bits(const canlink::Frame& f) {
    sim::CanWireFrame w;
    w.id = f.id;
    w.extended = f.extended;
    w.dlc = f.dlc;
    std::memcpy(w.data, f.data.data(), canlink::kMaxDlc);
    return sim::can_frame_bits(w) + sim::kCanIntermissionBits;
}

// Answers of the adapter counted as they come.
struct AnswerCount {
    std::atomic<uint64_t> taken{0}, refused{0};
    void count(const char* data, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (data[i] == 'Z' || data[i] == 'z') ++taken;
            if (data[i] == canlink::slcan::kRefused) ++refused;
        }
    }
};

void read_answers(int fd, AnswerCount& count, const std::atomic<bool>& stop) {
    char buf[4096];
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) count.count(buf, size_t(n));
    }
}

bool row_fps(const Paths& p) {
    constexpr uint32_t kId = 0x1F000001;  // a message of node 1 the board ignores
    constexpr auto kFlood = std::chrono::seconds(3);
    constexpr size_t kFramesPerWrite = 64;
    constexpr uint32_t kBurst = 300;
    const std::string tty = p.work + "/fps.tty", log = p.work + "/fps.log";
    Sims sims;
    sims.start({p.sim(), "--flash", p.work + "/fps.bin", "--loader", p.loader(), "--boot-magic", kStayResident,
                "--can", tty, "--can-log", log, "--uavcan-peers", "--quiet"},
               p.work + "/fps.err");
    if (!wait_for_link(tty)) return std::fprintf(stderr, "fps: bl_sim did not start\n"), false;
    const int fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return false;
    const std::string open_cmd = canlink::slcan::cmd_bit_rate(canlink::slcan::kBitRate1M) + canlink::slcan::cmd_open();
    if (::write(fd, open_cmd.data(), open_cmd.size()) != ssize_t(open_cmd.size())) return false;

    AnswerCount answers;
    std::atomic<bool> stop{false};
    std::thread reader(read_answers, fd, std::ref(answers), std::cref(stop));
    uint32_t written = 0;
    const double cpu0 = sims.cpu_seconds_all();
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < kFlood) {
        std::string chunk;
        for (size_t i = 0; i < kFramesPerWrite; ++i) chunk += canlink::slcan::encode_frame(numbered_frame(kId, written++));
        if (::write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size())) break;
    }
    const double write_s = since(t0);
    wait_for([&] { return answers.taken + answers.refused >= written; }, std::chrono::seconds(10));
    const double answered_s = since(t0);
    const double cpu_pct = kPercent * (sims.cpu_seconds_all() - cpu0) / answered_s;
    const uint64_t taken = answers.taken, refused = answers.refused;

    // The burst: written at once, far less than the pty buffers.
    answers.taken = 0;
    answers.refused = 0;
    std::string burst;
    for (uint32_t i = 0; i < kBurst; ++i) burst += canlink::slcan::encode_frame(numbered_frame(kId + 1, i));
    const bool burst_written = ::write(fd, burst.data(), burst.size()) == ssize_t(burst.size());
    wait_for([&] { return answers.taken + answers.refused >= kBurst; }, std::chrono::seconds(10));
    stop = true;
    reader.join();
    ::close(fd);
    sims.stop_all();

    uint64_t on_bus = 0, first_us = 0, last_us = 0, bits = 0;
    for (const std::string& line : lines_of(log)) {
        const auto e = canlink::parse_candump_line(line);
        if (!e || e->frame.id != kId) continue;
        if (on_bus++ == 0) first_us = e->time_us;
        last_us = e->time_us;
        bits += frame_bits(e->frame);
    }
    const double bus_s = double(last_us - first_us) / kUsPerS;
    // What the bus carries of these frames back to back (their own stuff bits).
    const double bound_fps = on_bus ? kBusBitRate * double(on_bus) / double(bits) : 0.0;
    std::printf("\n## A host writing 8-byte extended frames as fast as it can (3 s)\n\n");
    std::printf("| written | written/s (until written) | taken (Z) | refused (BEL) | on the bus | on the bus/s | bus bound/s | burst of %u: taken / refused |\n",
                kBurst);
    std::printf("|--------:|---------:|---------:|------:|--------:|-------:|-------:|:------|\n");
    std::printf("| %u | %.0f | %llu | %llu | %llu | %.0f | %.0f | %llu / %llu%s |\n", written, written / write_s,
                static_cast<unsigned long long>(taken), static_cast<unsigned long long>(refused),
                static_cast<unsigned long long>(on_bus), bus_s > 0 ? double(on_bus - 1) / bus_s : 0.0, bound_fps,
                static_cast<unsigned long long>(answers.taken.load()),
                static_cast<unsigned long long>(answers.refused.load()), burst_written ? "" : " (not written whole)");
    std::printf("\nall answered after %.2f s of wall time (the writer was done at %.2f s); bl_sim used %.0f %% of a core\n",
                answered_s, write_s, cpu_pct);
    return refused == 0 && taken == written;
}

// ---- serial ----------------------------------------------------------

bool row_serial(const Paths& p) {
    constexpr char kFastBaud[] = "921600";
    std::printf("\n## bl_upload of 200 KiB at 921600 bit/s through bl_sim --serial\n\n");
    std::printf("| bl_sim build | exit | wall s | pacing_behind events |\n|---|---:|---:|---:|\n");
    bool ok = true;
    for (const auto& [name, dir] : {std::pair<std::string, std::string>{"release", p.release}, {"host (sanitised)", p.host}}) {
        const std::string sim = dir + "/tools/bl_sim/bl_sim", upload = p.release + "/tools/bl_upload/bl_upload";
        if (access(sim.c_str(), X_OK) != 0) continue;
        const std::string tty = p.work + "/serial.tty", events = p.work + "/serial.json";
        Sims sims;
        sims.start({sim, "--flash", p.work + "/serial.bin", "--loader", p.loader(), "--serial", tty, "--boot-magic",
                    kStayResident, "--events", events, "--events-filter", "pacing_behind,app_start", "--quiet"},
                   p.work + "/serial.err");
        if (!wait_for_link(tty)) return false;
        const ToolRun r = run_tool({upload, "--port", tty, "--fast-baud", kFastBaud, "--wait", "10", p.image()},
                                   p.work + "/serial.out", p.work + "/serial.uerr");
        wait_for([&] { return !events_named(events, "app_start").empty(); }, std::chrono::seconds(5));
        sims.stop_all();
        std::printf("| %s | %d | %.2f | %zu |\n", name.c_str(), r.status, r.seconds,
                    events_named(events, "pacing_behind").size());
        ok = ok && r.status == 0;
        ::unlink((p.work + "/serial.bin").c_str());
    }
    return ok;
}

// ---- can -------------------------------------------------------------

// file.Read requests in a candump log: offsets asked, and those asked again.
struct Reads {
    uint64_t asked = 0, asked_again = 0;
};

Reads file_reads(const std::string& log) {
    Reads r;
    std::set<uint64_t> seen;
    for (const std::string& line : lines_of(log)) {
        const auto e = canlink::parse_candump_line(line);
        if (!e || !e->frame.extended || e->frame.dlc == 0) continue;
        const canlink::Frame& f = e->frame;
        if (!(f.id & kServiceFlag) || !(f.id & kRequestFlag) || ((f.id >> kTypeShift) & kTypeMask) != kFileReadType)
            continue;
        const uint8_t tail = f.data[f.dlc - 1];
        if (!(tail & kStartOfTransfer)) continue;
        const size_t at = (tail & kEndOfTransfer) ? 0 : kCrcBytes;
        if (at + kOffsetBytes > size_t(f.dlc - 1)) continue;
        uint64_t offset = 0;
        for (size_t b = 0; b < kOffsetBytes; ++b) offset |= uint64_t(f.data[at + b]) << (8 * b);
        ++r.asked;
        if (!seen.insert(offset).second) ++r.asked_again;
    }
    return r;
}

uint64_t refused_total(const std::string& events) {
    const auto lines = events_named(events, "slcan_refused");
    return lines.empty() ? 0 : number_of(lines.back(), "total");
}

// Whether `tool --help` mentions `word` (an older tool lacks an option).
std::string help_of(const Paths& p, const std::string& tool) {
    const std::string help = p.work + "/help.txt";
    std::system((tool + " --help >" + help).c_str());
    return text_of(help);
}

// bl_can's options that keep a run to itself: its allocation table in the
// scratch folder, not the user's.
std::vector<std::string> bl_can_scratch_options(const Paths& p) {
    if (help_of(p, p.release + "/tools/bl_can/bl_can").find("--alloc-table") == std::string::npos) return {};
    return {"--alloc-table", p.work + "/alloc-" + std::to_string(std::rand()) + ".table"};
}

// The event kinds of `kinds` this bl_sim knows (an older one lacks the
// adapter's own), as an --events-filter list.
std::string known_kinds(const Paths& p, const std::vector<std::string>& kinds) {
    const std::string text = help_of(p, p.sim());
    std::string list;
    for (const std::string& k : kinds) {
        if (text.find(k) != std::string::npos) list += (list.empty() ? "" : ",") + k;
    }
    return list;
}

bool row_can(const Paths& p) {
    const std::string tty = p.work + "/can.tty", events = p.work + "/can.json", log = p.work + "/can.log";
    const std::string can = p.release + "/tools/bl_can/bl_can";
    Sims sims;
    sims.start({p.sim(), "--flash", p.work + "/can.bin", "--loader", p.loader(), "--can", tty, "--can-log", log,
                "--boot-magic", kNode42Magic, "--events", events, "--events-filter",
                known_kinds(p, {"flash_erase", "app_start", "pacing_behind", "slcan_refused"}), "--quiet"},
               p.work + "/can.err");
    if (!wait_for_link(tty)) return false;
    std::vector<std::string> update = {can, "update", "--port", tty, "--node", std::to_string(kNodeId), "--quiet"};
    for (const std::string& o : bl_can_scratch_options(p)) update.push_back(o);
    update.push_back(p.image());
    const ToolRun r = run_tool(update, p.work + "/can.out", p.work + "/can.uerr");
    wait_for([&] { return !events_named(events, "app_start").empty(); }, std::chrono::seconds(5));
    sims.stop_all();
    const auto erases = events_named(events, "flash_erase"), starts = events_named(events, "app_start");
    const double board_s = erases.empty() || starts.empty()
                               ? 0.0
                               : double(number_of(starts[0], "t_us") - number_of(erases[0], "t_us")) / kUsPerS;
    const Reads reads = file_reads(log);
    std::printf("\n## bl_can update of 200 KiB through bl_sim --can (one board)\n\n");
    std::printf("| exit | wall s | board s (first erase to start) | reads asked | asked twice | refused by the adapter | pacing_behind |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|\n");
    std::printf("| %d | %.2f | %.3f | %llu | %llu | %llu | %zu |\n", r.status, r.seconds, board_s,
                static_cast<unsigned long long>(reads.asked), static_cast<unsigned long long>(reads.asked_again),
                static_cast<unsigned long long>(refused_total(events)), events_named(events, "pacing_behind").size());
    std::printf("\n%s\n", summary_line(p.work + "/can.out").c_str());
    return r.status == 0 && !starts.empty();
}

// ---- allocation --------------------------------------------------------

// uavcan.protocol.dynamic_node_id.Allocation: a message, data type ID 1; a
// grant echoes the whole 16-byte unique ID after the node ID byte.
constexpr uint32_t kAllocationType = 1;
constexpr unsigned kMessageTypeShift = 8;
constexpr uint32_t kMessageTypeMask = 0xFFFF, kSourceMask = 0x7F;
constexpr size_t kGrantBytes = 1 + 16;

// When each node ID was granted (log time, s) in a candump log.
std::map<unsigned, double> grants_in(const std::string& log) {
    std::map<unsigned, double> grants;
    std::map<uint32_t, std::vector<uint8_t>> transfers;  // by source node
    for (const std::string& line : lines_of(log)) {
        const auto e = canlink::parse_candump_line(line);
        if (!e || !e->frame.extended || e->frame.dlc == 0) continue;
        const canlink::Frame& f = e->frame;
        const uint32_t source = f.id & kSourceMask;
        if ((f.id & kServiceFlag) || source == 0 || ((f.id >> kMessageTypeShift) & kMessageTypeMask) != kAllocationType)
            continue;
        const uint8_t tail = f.data[f.dlc - 1];
        std::vector<uint8_t>& t = transfers[source];
        if (tail & kStartOfTransfer) t.clear();
        t.insert(t.end(), f.data.begin(), f.data.begin() + (f.dlc - 1));
        if (!(tail & kEndOfTransfer)) continue;
        const bool multi = !(tail & kStartOfTransfer);
        const size_t at = multi ? kCrcBytes : 0;
        if (t.size() == at + kGrantBytes) grants.emplace(unsigned(t[at] >> 1), double(e->time_us) / kUsPerS);
    }
    return grants;
}

// Seconds after `from_us` at which the last of the granted nodes got its ID.
double last_grant_after(const std::map<unsigned, double>& grants, uint64_t from_us) {
    double last = 0;
    for (const auto& g : grants) last = std::max(last, g.second - double(from_us) / kUsPerS);
    return last;
}

// Seconds bl_can list may listen: enough for N allocations and a margin.
constexpr double kAllocBoundPerBoardS = 1.5;
constexpr double kAllocListenMarginS = 5;

bool alloc_of(const Paths& p, unsigned n) {
    const std::string sock = p.work + "/alloc.sock", tty = p.work + "/alloc.tty", log = p.work + "/alloc.log";
    Sims sims;
    for (unsigned i = 0; i < n; ++i) {
        const std::string name = p.work + "/alloc" + std::to_string(i);
        ::unlink((name + ".bin").c_str());
        std::vector<std::string> args = {p.sim(), "--flash", name + ".bin", "--loader", p.loader(), "--can-bus", sock,
                                         "--uid", std::to_string(i + 1), "--quiet"};
        if (i == 0) args.insert(args.end(), {"--can", tty, "--can-log", log});
        sims.start(args, name + ".err");
        if (i == 0 && !wait_for_link(tty)) return false;
    }
    const double bound = n * kAllocBoundPerBoardS;
    char listen[32];
    std::snprintf(listen, sizeof listen, "%.0f", bound + kAllocListenMarginS);
    const std::string table = p.work + "/alloc.table";
    ::unlink(table.c_str());
    const uint64_t from_us = wall_us();
    const ToolRun r = run_tool({p.release + "/tools/bl_can/bl_can", "list", "--port", tty, "--time", listen,
                                "--alloc-table", table, "--quiet"},
                               p.work + "/alloc.out", p.work + "/alloc.uerr");
    sims.stop_all();
    const auto grants = grants_in(log);
    const double last = last_grant_after(grants, from_us);
    std::printf("| %u | %zu of %u | %.2f | %.2f | %s |\n", n, grants.size(), n, last, bound,
                grants.size() == n && last <= bound ? "yes" : "no");
    std::fflush(stdout);
    return r.status == 0 && grants.size() == n;
}

bool row_alloc(const Paths& p, const std::vector<unsigned>& sizes) {
    std::printf("\n## Allocation: N anonymous boards on one --can-bus, bl_can list\n\n");
    std::printf("| N | granted | last grant (s after bl_can started) | bound s (N x 1.5) | within |\n");
    std::printf("|---:|---:|---:|---:|---|\n");
    bool ok = true;
    for (unsigned n : sizes) ok = alloc_of(p, n) && ok;
    return ok;
}

// ---- fleet -----------------------------------------------------------

bool fleet_of(const Paths& p, unsigned n) {
    const std::string sock = p.work + "/fleet.sock", tty = p.work + "/fleet.tty", log = p.work + "/fleet.log";
    const std::string can = p.release + "/tools/bl_can/bl_can";
    Sims sims;
    std::vector<std::string> events;
    for (unsigned i = 0; i < n; ++i) {
        const std::string name = p.work + "/fleet" + std::to_string(i);
        ::unlink((name + ".bin").c_str());
        events.push_back(name + ".json");
        std::vector<std::string> args = {p.sim(), "--flash", name + ".bin", "--loader", p.loader(), "--can-bus", sock,
                                         "--uid", std::to_string(i + 1), "--events", events.back(), "--events-filter",
                                         "app_start,pacing_behind", "--quiet"};
        if (i == 0) args.insert(args.end(), {"--can", tty, "--can-log", log});
        sims.start(args, name + ".err");
        if (i == 0 && !wait_for_link(tty)) return false;
    }
    const double bound = n * kUpdateBusBoundS;
    const uint64_t from_us = wall_us();
    const double cpu0 = sims.cpu_seconds_all();
    std::vector<std::string> update = {can, "update", "--port", tty, "--all", "--quiet"};
    if (!p.listen.empty()) update.insert(update.end(), {"--time", p.listen});
    for (const std::string& o : bl_can_scratch_options(p)) update.push_back(o);
    update.push_back(p.image());
    const ToolRun r = run_tool(update, p.work + "/fleet.out", p.work + "/fleet.uerr");
    const double listened = p.listen.empty() ? 0.0 : std::strtod(p.listen.c_str(), nullptr);
    const double cpu_pct = kPercent * (sims.cpu_seconds_all() - cpu0) / r.seconds;
    unsigned started = 0;
    size_t behind = 0;
    wait_for([&] {
        started = 0;
        for (const std::string& e : events) started += events_named(e, "app_start").empty() ? 0u : 1u;
        return started == n;
    }, std::chrono::seconds(5));
    sims.stop_all();
    for (const std::string& e : events) behind += events_named(e, "pacing_behind").size();
    // Bus load while bl_can ran, from the adapter's process: every frame of
    // the shared bus passes there (its log is stamped with the wall clock).
    const uint64_t to_us = from_us + uint64_t(r.seconds * kUsPerS);
    uint64_t bits = 0;
    for (const std::string& line : lines_of(log)) {
        const auto e = canlink::parse_candump_line(line);
        if (e && e->time_us >= from_us && e->time_us <= to_us) bits += frame_bits(e->frame);
    }
    const double span = r.seconds;
    char ratio[32] = "- (not all updated)";
    if (started == n) std::snprintf(ratio, sizeof ratio, "%.2f", (r.seconds - listened) / bound);
    std::printf("| %u | %d | %.2f | %.2f | %.2f | %s | %u of %u | %.2f | %.0f %% | %zu | %.0f %% | %s |\n", n,
                r.status, r.seconds, r.seconds - listened, bound, ratio, started, n,
                last_grant_after(grants_in(log), from_us), span > 0 ? kPercent * double(bits) / kBusBitRate / span : 0.0,
                behind, cpu_pct, summary_line(p.work + "/fleet.out").c_str());
    if (r.status != 0) {
        for (const std::string& line : lines_of(p.work + "/fleet.uerr")) std::printf("|   | %s |\n", line.c_str());
    }
    std::fflush(stdout);
    // Boards --all did not take in are a shortfall of bl_can's, shown in
    // the table; a failed update or an image that did not start is a fault.
    return r.status == 0 && started > 0;
}

bool row_fleet(const Paths& p, const std::vector<unsigned>& sizes) {
    std::printf("\n## Fleet: N boards on one --can-bus, bl_can update --all%s, 200 KiB each\n\n",
                p.listen.empty() ? "" : (" --time " + p.listen).c_str());
    std::printf("| N | exit | wall s | less the listen | bound s (N x 4.41) | ratio | images started | last grant s | bus load | pacing_behind | bl_sim CPU, all boards (%% of a core) | bl_can summary |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---|\n");
    bool ok = true;
    for (unsigned n : sizes) ok = fleet_of(p, n) && ok;
    return ok;
}

std::vector<unsigned> sizes_of(const std::string& row) {
    std::vector<unsigned> sizes;
    const size_t eq = row.find('=');
    if (eq == std::string::npos) return {1, 2, 4, 8, 16};
    for (size_t at = eq + 1; at < row.size();) {
        const size_t comma = row.find(',', at);
        sizes.push_back(unsigned(std::strtoul(row.substr(at, comma - at).c_str(), nullptr, 10)));
        at = comma == std::string::npos ? row.size() : comma + 1;
    }
    return sizes;
}

bool write_image(const std::string& path) {
    const imagelib::Bytes image = testsupport::board_image(kImageBytes);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
    Paths p;
    p.release = argc > 1 ? argv[1] : "build/release";
    p.target = argc > 2 ? argv[2] : "build/target";
    p.host = testsupport::build_dir();
    std::vector<std::string> rows(argv + std::min(argc, 3), argv + argc);
    if (rows.empty()) rows = {"fps", "serial", "can", "alloc", "fleet"};
    char tmpl[] = "/tmp/host_path_bench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    p.work = tmpl;
    std::signal(SIGPIPE, SIG_IGN);
    for (const std::string& f : {p.sim(), p.loader()}) {
        if (access(f.c_str(), R_OK) != 0) {
            std::fprintf(stderr, "host_path_bench: %s is missing (run: make release target)\n", f.c_str());
            return 1;
        }
    }
    if (!write_image(p.image())) return 1;
    std::printf("# The path users take, in real time (release bl_sim, wall clock)\n");
    bool ok = true;
    for (const std::string& row : rows) {
        bool row_ok = false;
        if (row.rfind("listen=", 0) == 0) {
            p.listen = row.substr(std::strlen("listen="));
            continue;
        }
        if (row == "fps") row_ok = row_fps(p);
        else if (row == "serial") row_ok = row_serial(p);
        else if (row == "can") row_ok = row_can(p);
        else if (row.rfind("fleet", 0) == 0) row_ok = row_fleet(p, sizes_of(row));
        else if (row.rfind("alloc", 0) == 0) row_ok = row_alloc(p, sizes_of(row));
        else std::fprintf(stderr, "host_path_bench: no row %s\n", row.c_str());
        if (!row_ok) std::printf("\n(row %s: FAILED)\n", row.c_str());
        ok = ok && row_ok;
        std::fflush(stdout);
    }
    std::system(("rm -rf " + p.work).c_str());
    return ok ? 0 : 1;
}
