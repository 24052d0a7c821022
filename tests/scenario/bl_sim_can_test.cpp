// bl_sim's CAN side as host programs see it: the SLCAN adapter on its
// pseudo-terminal answering the open sequences stock drivers send, frames
// crossing between two bl_sim processes joined by a bus socket (host to
// bus, bus to host, none while a channel is closed), the candump log of
// each process's bus, the bus socket outliving the process that created
// it, and the built-in UAVCAN peers allocating the board's node its ID.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board/board_config.h"
#include "bus_socket.h"
#include "can_port.h"
#include "candump_log.h"
#include "machine.h"
#include "host_process.h"
#include "slcan.h"
#include "tools/imagelib/imagelib.h"

namespace {

using testsupport::build_dir;
using testsupport::json_field;
using testsupport::lines_of;
using testsupport::spawn;
using testsupport::stop;
using testsupport::text_of;

// Every wait is bounded by this, so a fault fails the test instead of
// hanging it; nothing is asserted about how long anything takes.
constexpr auto kPatience = std::chrono::seconds(20);

std::string bl_sim() { return build_dir() + "/tools/bl_sim/bl_sim"; }

constexpr size_t kFlashBytes = 256 * 1024;
constexpr size_t kLoaderBytes = 0x9000;

// A number field, written bare or as a quoted hex string ("0x...").
uint64_t number_field(const std::string& json, const std::string& key) {
    std::string text = json_field(json, key);
    if (!text.empty() && text.front() == '"') text = text.substr(1, text.size() - 2);
    return std::strtoull(text.c_str(), nullptr, 0);
}

template <typename Done>
bool wait_until(Done done) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A host program on the adapter's pty, as a driver opens it: no terminal
// settings of its own, so the pty must be raw from the start.
class Host {
public:
    explicit Host(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~Host() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void write(const std::string& s) const { EXPECT_EQ(::write(fd_, s.data(), s.size()), ssize_t(s.size())); }
    ssize_t write_some(const char* data, size_t n) const { return ::write(fd_, data, n); }
    // What arrives until `n` bytes came (or the patience ran out).
    std::string read(size_t n) const {
        std::string got;
        wait_until([&] {
            char buf[256];
            const ssize_t k = ::read(fd_, buf, sizeof buf);
            if (k > 0) got.append(buf, size_t(k));
            return got.size() >= n;
        });
        return got;
    }
    // What is there now, without waiting.
    std::string pending() const {
        char buf[256];
        const ssize_t k = ::read(fd_, buf, sizeof buf);
        return k > 0 ? std::string(buf, size_t(k)) : std::string();
    }
    std::string ask(const std::string& command, size_t answer_bytes) const {
        write(command);
        return read(answer_bytes);
    }

private:
    int fd_;
};

class BlSimCan : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bl_sim_can_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        for (pid_t pid : sims) stop(pid);
        std::system(("rm -rf " + dir).c_str());
    }
    // A resident board (boot magic) with `args`, paced; returns once its
    // SLCAN pty is there (when it has one).
    pid_t start(const std::string& name, std::vector<std::string> args) {
        args.insert(args.begin(), {bl_sim(), "--flash", dir + "/" + name + ".bin", "--boot-magic", "0xb0070001"});
        const std::string err = dir + "/" + name + ".err";
        sims.push_back(spawn(args, "", err));
        const bool has_pty = std::find(args.begin(), args.end(), "--can") != args.end();
        EXPECT_TRUE(wait_until([&] { return !has_pty || text_of(err).find("CAN adapter (SLCAN) on") != std::string::npos; }))
            << text_of(err);
        return sims.back();
    }
    std::string dir;
    std::vector<pid_t> sims;
};

// Each driver's sequence, command by command with the answer it gets; the
// channel is open at 1 Mbit/s after it. Then Z1 adds timestamps to what
// reaches the host, and the host's own frames are taken (z/Z).
TEST_F(BlSimCan, AdapterAnswersTheOpenSequencesOfStockDrivers) {
    struct Step {
        const char* command;
        const char* answer;
    };
    struct Row {
        const char* driver;
        std::vector<Step> steps;
    } rows[] = {
        {"slcand", {{"\r\r", "\r\r"}, {"C\r", "\r"}, {"S8\r", "\r"}, {"O\r", "\r"}}},
        // python-can closes, sets the rate, opens, and opens again: the
        // second is refused as by a real adapter, and the channel stays open.
        {"python-can slcan", {{"C\r", "\r"}, {"S8\r", "\r"}, {"O\r", "\r"}, {"O\r", "\a"}}},
        {"CRLF line ends", {{"C\r\n", "\r"}, {"S8\r\n", "\r"}, {"V\r\n", "V1010\r"}, {"O\r\n", "\r"}}},
    };
    const std::string tty = dir + "/tty", events = dir + "/events.json";
    start("board", {"--can", tty, "--events", events, "--events-filter", "slcan_refused"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.driver);
        Host host(tty);
        ASSERT_TRUE(host.ok());
        for (const Step& s : row.steps) EXPECT_EQ(host.ask(s.command, std::string(s.answer).size()), s.answer) << s.command;
        EXPECT_EQ(host.ask("S6\r", 1), "\a") << "the rate is fixed while open";
        EXPECT_EQ(host.ask("t1232abcd\r", 2), "z\r");
        EXPECT_EQ(host.ask("T1ABCDEF00\r", 2), "Z\r");
        EXPECT_EQ(host.ask("C\r", 1), "\r");
        EXPECT_EQ(host.ask("t1232abcd\r", 1), "\a") << "closed";
    }
    // Each refused frame is reported: an event with the running total, and
    // a warning.
    const auto refused_total = [&] {
        const auto lines = lines_of(events);
        return lines.empty() ? 0 : number_field(lines.back(), "total");
    };
    EXPECT_TRUE(wait_until([&] { return refused_total() == std::size(rows); })) << text_of(events);
    EXPECT_NE(text_of(dir + "/board.err").find("refused"), std::string::npos);
}

// A host that writes 8-byte extended frames as fast as the pty takes them,
// far more than the bus carries: the adapter stops reading while its queue
// is full, so the writer is held back (its non-blocking writes meet EAGAIN)
// and every frame is taken (Z), none refused (BEL), all reach the bus in
// the order written.
TEST_F(BlSimCan, WriterFasterThanTheBusIsHeldBackAndLosesNothing) {
    constexpr size_t kFrames = 3000;  // some 80 KB, four times what the pty buffers
    constexpr uint32_t kId = 0x1F000001;  // a message of node 1 that the board ignores
    const std::string tty = dir + "/tty", log = dir + "/bus.log", stats = dir + "/stats.json";
    start("board", {"--can", tty, "--can-log", log, "--uavcan-peers", "--can-stats", stats});
    Host host(tty);
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(host.ask("S8\rO\r", 2), "\r\r");

    std::string bytes;
    for (size_t i = 0; i < kFrames; ++i) {
        canlink::Frame f;
        f.id = kId, f.extended = true, f.dlc = 8;
        for (size_t b = 0; b < 4; ++b) f.data[b] = uint8_t(i >> (8 * b));
        bytes += canlink::slcan::encode_frame(f);
    }
    size_t sent = 0, held_back = 0;
    std::string answers;
    const bool done = wait_until([&] {
        const ssize_t n = host.write_some(bytes.data() + sent, bytes.size() - sent);
        if (n > 0) sent += size_t(n);
        if (n < 0 && errno == EAGAIN) ++held_back;
        answers += host.pending();
        return size_t(std::count(answers.begin(), answers.end(), 'Z')) == kFrames || answers.find('\a') != std::string::npos;
    });
    EXPECT_TRUE(done) << sent << " bytes written, answers " << answers.size();
    EXPECT_EQ(answers.find('\a'), std::string::npos) << "a frame was refused";
    EXPECT_GT(held_back, 0u) << "the writer was never held back";

    std::vector<uint32_t> order;
    ASSERT_TRUE(wait_until([&] {
        order.clear();
        for (const std::string& line : lines_of(log)) {
            const auto e = canlink::parse_candump_line(line);
            if (!e || e->frame.id != kId) continue;
            order.push_back(uint32_t(e->frame.data[0]) | uint32_t(e->frame.data[1]) << 8 |
                            uint32_t(e->frame.data[2]) << 16 | uint32_t(e->frame.data[3]) << 24);
        }
        return order.size() >= kFrames;
    }));
    ASSERT_EQ(order.size(), kFrames);
    for (size_t i = 0; i < kFrames; ++i) ASSERT_EQ(order[i], i) << "frame " << i << " out of order";

    // The adapter's own account, as a client reads it.
    EXPECT_TRUE(wait_until([&] { return number_field(text_of(stats), "frames_on_bus") == kFrames; })) << text_of(stats);
    const std::string figures = text_of(stats);
    EXPECT_EQ(number_field(figures, "frames_from_host"), kFrames) << figures;
    EXPECT_EQ(number_field(figures, "refused"), 0u) << figures;
    EXPECT_EQ(number_field(figures, "not_acked"), 0u) << figures;
}

// Once the image runs, its controller acknowledges the host's frames, as a
// running application's FDCAN does: they reach the bus and are taken, none
// is held back for want of an acknowledgement or refused.
TEST_F(BlSimCan, RunningApplicationStillAcknowledgesFrames) {
    constexpr size_t kFrames = 200;
    constexpr char kStartAtOnce[] = "0xb0070002";
    const imagelib::Bytes image = imagelib::fixture("valid-form-a", board_config::kBoardType).image;
    std::vector<char> flash(kFlashBytes, char(0xFF));
    std::copy(image.begin(), image.end(), flash.begin() + kLoaderBytes);
    std::ofstream(dir + "/app.bin", std::ios::binary).write(flash.data(), std::streamsize(flash.size()));
    const std::string tty = dir + "/tty", log = dir + "/bus.log", events = dir + "/events.json";
    sims.push_back(spawn({bl_sim(), "--flash", dir + "/app.bin", "--boot-magic", kStartAtOnce, "--can", tty, "--can-log",
                          log, "--events", events, "--events-filter", "app_start"},
                         "", dir + "/app.err"));
    ASSERT_TRUE(wait_until([&] { return !lines_of(events).empty(); })) << text_of(dir + "/app.err");
    Host host(tty);
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(host.ask("S8\rO\r", 2), "\r\r");
    std::string frames;
    for (size_t i = 0; i < kFrames; ++i) frames += "t1238" + std::string(16, '0') + "\r";
    host.write(frames);
    std::string answers;
    EXPECT_TRUE(wait_until([&] {
        answers += host.pending();
        return answers.size() >= 2 * kFrames || answers.find('\a') != std::string::npos;
    })) << answers.size();
    EXPECT_EQ(answers, [&] {
        std::string all;
        for (size_t i = 0; i < kFrames; ++i) all += "z\r";
        return all;
    }());
    EXPECT_TRUE(wait_until([&] { return lines_of(log).size() == kFrames; })) << lines_of(log).size();
}

// A hand-off record planted from the command line, as an application
// leaves it: the loader's first boot is a software reset, its node takes
// the record's node ID and asks the record's server for the record's path
// at once (file.Read from offset 0). The candump log and the events share
// one timebase: each of the board's frames is logged at can_log's origin
// plus its can_tx time.
TEST_F(BlSimCan, PlantedHandoffRecordStartsTheDownload) {
    constexpr uint32_t kReadRequestTo126From42 = 0x0830FEAA;  // priority 8, file.Read (48), request, 126 <- 42
    const std::string log = dir + "/bus.log", events = dir + "/events.json";
    const std::string command = bl_sim() + " --flash " + dir + "/f.bin --handoff 126:42:fw/app.bin --uavcan-peers" +
                                " --unpaced --run-for 300 --can-log " + log +
                                " --events " + events + " --events-filter boot,can_tx,can_log 2>" + dir + "/err.txt";
    ASSERT_EQ(std::system(command.c_str()), 0) << text_of(dir + "/err.txt");
    const auto lines = lines_of(events);
    ASSERT_GE(lines.size(), 4u) << text_of(events);
    EXPECT_EQ(json_field(lines[0], "event"), "\"can_log\"");
    EXPECT_EQ(json_field(lines[1], "cause"), "\"software\"");
    const uint64_t origin_us = number_field(lines[0], "origin_us");
    std::vector<std::string> sent;
    for (const std::string& l : lines) {
        if (json_field(l, "event") == "\"can_tx\"") sent.push_back(l);
    }
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(number_field(sent[0], "id"), kReadRequestTo126From42);
    // The first frame: the quote, the CRC, then the 40-bit offset 0.
    EXPECT_EQ(json_field(sent[0], "data").substr(5, 10), "0000000000") << sent[0];
    std::string path_hex;
    for (size_t i = 0; i < sent.size() && number_field(sent[i], "id") == kReadRequestTo126From42; ++i) {
        const std::string data = json_field(sent[i], "data");
        path_hex += data.substr(1, data.size() - 4);  // without quotes and the tail byte
    }
    EXPECT_NE(path_hex.find("66772f6170702e62696e"), std::string::npos) << "fw/app.bin in " << path_hex;

    const auto logged = lines_of(log);
    ASSERT_GE(logged.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        const auto e = canlink::parse_candump_line(logged[i]);
        ASSERT_TRUE(e) << logged[i];
        EXPECT_EQ(e->time_us, origin_us + number_field(sent[i], "t_us")) << logged[i];
    }
}

// Faults from the command line: a node corrupting three of the board's
// frames raises its transmit error count by three errors; a bus-off fault
// corrupts its frames until its controller goes bus-off.
TEST_F(BlSimCan, InjectedFaultsReachTheBoardsController) {
    const std::string events = dir + "/events.json";
    const std::string command = bl_sim() + " --flash " + dir + "/f.bin --boot-magic 0xb008002a --uavcan-peers=10" +
                                " --can-fault corrupt-board:3@1500 --can-fault bus-off@2500 --unpaced --run-for 4000" +
                                " --events " + events + " --events-filter can_fault,can_errors 2>" + dir + "/err.txt";
    ASSERT_EQ(std::system(command.c_str()), 0) << text_of(dir + "/err.txt");
    uint64_t tx_errors_before_bus_off = 0, bus_off = 0, faults = 0;
    for (const std::string& l : lines_of(events)) {
        if (json_field(l, "event") == "\"can_fault\"") ++faults;
        if (json_field(l, "event") != "\"can_errors\"") continue;
        if (number_field(l, "t_us") < 2500000) tx_errors_before_bus_off = number_field(l, "tx_errors");
        bus_off = number_field(l, "bus_off");
    }
    EXPECT_EQ(faults, 2u) << text_of(events);
    EXPECT_EQ(tx_errors_before_bus_off, 3u) << text_of(events);
    EXPECT_EQ(bus_off, 1u) << text_of(events);
}

// Two boards on one bus socket, each with its own adapter and log. Host A's
// frames reach the bus of both (acknowledged by the other process's node),
// not B's closed channel, then B's open one; B's frames reach A. Each log
// holds the frames of its bus in order, as candump writes them.
TEST_F(BlSimCan, TwoProcessesOnOneBusSocketExchangeFrames) {
    const std::string sock = dir + "/bus.sock", tty_a = dir + "/ttyA", tty_b = dir + "/ttyB";
    const std::string log_a = dir + "/a.log", log_b = dir + "/b.log";
    start("a", {"--can", tty_a, "--can-bus", sock, "--can-log", log_a, "--uid", "1"});
    start("b", {"--can", tty_b, "--can-bus", sock, "--can-log", log_b, "--uid", "2"});
    Host a(tty_a), b(tty_b);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.ask("S8\rO\r", 2), "\r\r");

    // B joined after A: A's first frame waits until B's node acknowledges it.
    EXPECT_EQ(a.ask("t1232ABCD\r", 2), "z\r");
    ASSERT_TRUE(wait_until([&] { return lines_of(log_b).size() == 1; })) << text_of(log_b);
    EXPECT_EQ(b.pending(), "") << "nothing reaches a closed channel";

    EXPECT_EQ(b.ask("S8\rZ1\rO\r", 3), "\r\r\r");
    EXPECT_EQ(b.ask("T1ABCDEF020102\r", 2), "Z\r");
    EXPECT_EQ(a.read(15), "T1ABCDEF020102\r");
    a.write("r7FF0\r");
    const std::string stamped = b.read(std::string("r7FF0tttt\r").size());
    canlink::Frame got;
    std::optional<uint16_t> ms;
    ASSERT_TRUE(canlink::slcan::decode_frame(stamped.substr(0, stamped.size() - 1), got, ms)) << stamped;
    EXPECT_TRUE(got.rtr && got.id == 0x7FF && ms) << "B asked for timestamps: " << stamped;

    canlink::Frame first, second, third;
    first.id = 0x123, first.dlc = 2, first.data = {0xAB, 0xCD};
    second.id = 0x1ABCDEF0, second.extended = true, second.dlc = 2, second.data = {0x01, 0x02};
    third.id = 0x7FF, third.rtr = true;
    for (const std::string& log : {log_a, log_b}) {
        SCOPED_TRACE(log);
        ASSERT_TRUE(wait_until([&] { return lines_of(log).size() >= 3; })) << text_of(log);
        std::vector<canlink::Frame> frames;
        uint64_t last_us = 0;
        for (const std::string& line : lines_of(log)) {
            const auto e = canlink::parse_candump_line(line);
            ASSERT_TRUE(e) << line;
            EXPECT_EQ(e->iface, "can0");
            EXPECT_GE(e->time_us, last_us) << "in time order";
            last_us = e->time_us;
            frames.push_back(e->frame);
        }
        EXPECT_EQ(frames, (std::vector<canlink::Frame>{first, second, third}));
    }
}

// The first process binds the socket; when it leaves, the others join again
// and one binds it anew. A packet reaches every other member, never its
// sender. A file there that is no socket is left alone.
TEST_F(BlSimCan, BusSocketReachesEveryOtherMemberAndOutlivesItsHub) {
    const std::string path = dir + "/bus.sock";
    std::string error;
    auto hub = blsim::BusSocket::join(path, error);
    auto b = blsim::BusSocket::join(path, error);
    auto c = blsim::BusSocket::join(path, error);
    ASSERT_TRUE(hub && b && c) << error;
    EXPECT_TRUE(hub->is_hub());
    EXPECT_FALSE(b->is_hub() || c->is_hub());

    std::vector<blsim::BusPacket> in_hub, in_b, in_c;
    const auto service_all = [&] {
        for (auto* s : {hub.get(), b.get(), c.get()}) {
            if (s) s->service(s == hub.get() ? in_hub : s == b.get() ? in_b : in_c);
        }
    };
    blsim::BusPacket p;
    p.mono_ns = 12345;
    p.frame.id = 0x1F00AA55;
    p.frame.extended = true;
    p.frame.dlc = 3;
    p.frame.data[0] = 7;
    p.frame.data[2] = 9;
    ASSERT_TRUE(wait_until([&] {
        service_all();
        return hub->has_peers();
    }));
    b->send(p);
    ASSERT_TRUE(wait_until([&] {
        service_all();
        return !in_hub.empty() && !in_c.empty();
    }));
    EXPECT_TRUE(in_b.empty()) << "not back to its sender";
    EXPECT_EQ(in_c[0].frame, p.frame);
    EXPECT_EQ(in_c[0].mono_ns, p.mono_ns);

    hub.reset();
    in_c.clear();
    ASSERT_TRUE(wait_until([&] {
        service_all();
        return (b->is_hub() || c->is_hub()) && b->has_peers() && c->has_peers();
    }));
    c->send(p);
    ASSERT_TRUE(wait_until([&] {
        service_all();
        return !in_b.empty();
    }));
    EXPECT_TRUE(in_c.empty());

    const std::string plain = dir + "/plain";
    std::ofstream(plain) << "x";
    EXPECT_FALSE(blsim::BusSocket::join(plain, error));
    EXPECT_NE(error.find("is not a socket"), std::string::npos) << error;
    EXPECT_EQ(text_of(plain), "x");
}

// Members that send far more at once than a socket buffers, while nobody
// reads: every packet reaches every other member, each sender's in the
// order sent, none dropped.
TEST_F(BlSimCan, BusSocketDeliversBurstsWholeAndInOrder) {
    constexpr uint32_t kBurst = 10000;  // 260 KB a sender: more than a socket buffers
    const std::string path = dir + "/bus.sock";
    std::string error;
    std::vector<std::unique_ptr<blsim::BusSocket>> sockets;
    for (int i = 0; i < 4; ++i) {
        sockets.push_back(blsim::BusSocket::join(path, error));
        ASSERT_TRUE(sockets.back()) << error;
    }
    std::vector<std::vector<blsim::BusPacket>> in(sockets.size());
    const auto service_all = [&] {
        for (size_t i = 0; i < sockets.size(); ++i) sockets[i]->service(in[i]);
    };
    ASSERT_TRUE(wait_until([&] {
        service_all();
        return sockets[0]->has_peers() && std::all_of(sockets.begin(), sockets.end(), [](const auto& s) { return s->has_peers(); });
    }));
    // Let the hub take in every member before the bursts.
    for (int i = 0; i < 10; ++i) service_all();
    const size_t senders[] = {0, 1, 2};  // the hub and two members; member 3 only listens
    for (size_t s : senders) {
        for (uint32_t k = 0; k < kBurst; ++k) {
            blsim::BusPacket p;
            p.frame.id = uint32_t(s);
            p.frame.dlc = 4;
            std::memcpy(p.frame.data, &k, sizeof k);
            sockets[s]->send(p);
        }
        sockets[s]->service(in[s]);  // sends what the socket takes, keeps the rest
    }
    const auto received = [&](size_t i) {
        return in[i].size() == kBurst * (std::size(senders) - (i < std::size(senders) ? 1 : 0));
    };
    ASSERT_TRUE(wait_until([&] {
        service_all();
        for (size_t i = 0; i < sockets.size(); ++i)
            if (!received(i)) return false;
        return true;
    })) << in[0].size() << " " << in[1].size() << " " << in[2].size() << " " << in[3].size();
    for (size_t i = 0; i < sockets.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<uint32_t> next(std::size(senders), 0);
        for (const auto& p : in[i]) {
            const uint32_t from = p.frame.id;
            ASSERT_NE(from, i) << "back to its sender";
            uint32_t k = 0;
            std::memcpy(&k, p.frame.data, sizeof k);
            ASSERT_EQ(k, next[from]++) << "from " << from;
        }
        EXPECT_EQ(sockets[i]->dropped(), 0u);
    }
}

// Frames from another process contend on this bus in the order they were
// delivered, even when their stamps disagree (two slices' clocks): the
// second frame, stamped a millisecond before the first, still follows it.
TEST_F(BlSimCan, OtherProcessesFramesKeepTheirOrderWhateverTheirStamps) {
    sim::machine().power_on_fresh();
    blsim::CanOptions options;
    options.bus_path = dir + "/bus.sock";
    std::string error;
    auto port = blsim::CanPort::open(sim::machine(), options, error);
    ASSERT_TRUE(port) << error;
    auto other = blsim::BusSocket::join(options.bus_path, error);
    ASSERT_TRUE(other) << error;
    sim::CanPeer listener(sim::machine(), "listener", blsim::kBusBitRate);
    sim::machine().can_bus().attach(&listener);
    sim::machine().advance_to(sim::ms(100));  // so that a stamp can lie in the past

    std::vector<blsim::BusPacket> ignored;
    const int64_t now_ns = int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
    constexpr int64_t kEarlierNs = 1000000;
    for (uint32_t id : {1u, 2u}) {
        blsim::BusPacket p;
        p.frame.id = id;
        p.frame.dlc = 1;
        p.mono_ns = id == 1 ? now_ns : now_ns - kEarlierNs;
        other->send(p);
    }
    ASSERT_TRUE(wait_until([&] {
        other->service(ignored);
        port->service();
        sim::machine().advance_to(sim::machine().now() + sim::ms(1));
        return listener.received().size() >= 2;
    }));
    EXPECT_EQ(listener.received()[0].frame.id, 1u);
    EXPECT_EQ(listener.received()[1].frame.id, 2u);
    sim::machine().can_bus().detach(&listener);
}

// Two boards left at the default unique ID on one bus: each process is
// told that the other has its ID.
TEST_F(BlSimCan, ProcessesWithOneUniqueIdAreWarned) {
    const std::string sock = dir + "/bus.sock";
    start("a", {"--can-bus", sock});
    start("b", {"--can-bus", sock});
    for (const char* name : {"a", "b"}) {
        EXPECT_TRUE(wait_until([&] { return text_of(dir + "/" + name + ".err").find("has this board's unique ID") != std::string::npos; }))
            << name << ": " << text_of(dir + "/" + name + ".err");
    }
}

// With --uavcan-peers and nothing else on the bus, the board's anonymous
// node sends its first allocation request 600..999 ms after can_start
// (which comes about 1 ms after power-on), is granted the highest free ID, and
// from then on broadcasts NodeStatus once a second in maintenance mode
// under that ID; the monitor's GetNodeInfo gets the board's name and the
// unique ID the allocation carried, which holds the --uid word. The peers
// acknowledge, so the board's frames are on the bus and in the log.
// On both runners: the firmware compiled for the host, and the chip image
// on the emulator (--emulate).
class BuiltInPeers : public BlSimCan, public ::testing::WithParamInterface<bool> {
protected:
    std::string runner_args() const {
        if (!GetParam()) return "";
        std::string root = __FILE__;
        root.erase(root.rfind("/tests/"));
        return " --emulate " + root + "/build/target/bootloader.elf";
    }
};

TEST_P(BuiltInPeers, AllocateTheBoardsNodeAndWatchIt) {
    constexpr uint64_t kFirstRequestFromUs = 600000, kFirstRequestToUs = 1000000, kStartSlackUs = 3000;
    constexpr uint64_t kStatusPeriodUs = 1000000, kPeriodSlackUs = 50000;
    constexpr uint32_t kAnonymousSourceMask = 0x7F;
    constexpr uint64_t kMaintenanceMode = 2;
    const std::string events = dir + "/events.json", log = dir + "/bus.log";
    const std::string command = bl_sim() + " --flash " + dir + "/f.bin --uid 0x12345678 --uavcan-peers --unpaced" +
                                runner_args() + " --run-for 4500 --can-log " + log +
                                " --events - --events-filter can_tx,node_id_allocated,node_status,node_info > " +
                                events + " 2>" + dir + "/err.txt";
    ASSERT_EQ(std::system(command.c_str()), 0) << text_of(dir + "/err.txt");

    std::vector<std::string> requests, allocated, statuses, infos;
    for (const std::string& line : lines_of(events)) {
        const std::string kind = json_field(line, "event");
        if (kind == "\"can_tx\"" && (number_field(line, "id") & kAnonymousSourceMask) == 0) requests.push_back(line);
        if (kind == "\"node_id_allocated\"") allocated.push_back(line);
        if (kind == "\"node_status\"") statuses.push_back(line);
        if (kind == "\"node_info\"") infos.push_back(line);
    }
    ASSERT_GE(requests.size(), 3u) << "three stages: " << text_of(events);
    EXPECT_GE(number_field(requests[0], "t_us"), kFirstRequestFromUs);
    EXPECT_LT(number_field(requests[0], "t_us"), kFirstRequestToUs + kStartSlackUs);

    ASSERT_EQ(allocated.size(), 1u) << text_of(events);
    const uint64_t node_id = number_field(allocated[0], "node_id");
    EXPECT_EQ(node_id, 125u);
    const std::string unique_id = json_field(allocated[0], "unique_id");
    EXPECT_EQ(unique_id.substr(0, 9), "\"78563412") << "word 0 of the chip's ID, little-endian first";

    ASSERT_GE(statuses.size(), 3u) << text_of(events);
    uint64_t last_us = number_field(allocated[0], "t_us");
    for (size_t i = 0; i < statuses.size(); ++i) {
        SCOPED_TRACE(statuses[i]);
        const uint64_t t = number_field(statuses[i], "t_us");
        EXPECT_GT(t, last_us);
        if (i > 0) {
            EXPECT_GT(t - last_us, kStatusPeriodUs - kPeriodSlackUs);
            EXPECT_LT(t - last_us, kStatusPeriodUs + kPeriodSlackUs);
        }
        last_us = t;
        EXPECT_EQ(number_field(statuses[i], "node_id"), node_id);
        EXPECT_EQ(number_field(statuses[i], "mode"), kMaintenanceMode);
        EXPECT_EQ(number_field(statuses[i], "health"), 0u);
    }

    ASSERT_EQ(infos.size(), 1u) << text_of(events);
    EXPECT_EQ(number_field(infos[0], "node_id"), node_id);
    EXPECT_EQ(json_field(infos[0], "name"), std::string("\"") + board_config::kNodeName + "\"");
    EXPECT_EQ(json_field(infos[0], "unique_id"), unique_id);

    size_t logged = 0;
    for (const std::string& line : lines_of(log)) logged += canlink::parse_candump_line(line) ? 1u : 0u;
    EXPECT_GE(logged, requests.size() + statuses.size());
}

INSTANTIATE_TEST_SUITE_P(Runners, BuiltInPeers, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& row) { return row.param ? "emu" : "host"; });

// The field's flow as a user runs it, on the exact binaries: bl_sim runs
// the chip image (--emulate) with the example UAVCAN node in flash, its
// bus on an SLCAN pty; `bl_can update --node 42` asks the running
// application, the loader takes over and starts the new image. SIGUSR2
// then brings the board into its loader.
TEST_F(BlSimCan, BlCanUpdatesTheApplicationOnTheEmulatedChip) {
    std::string root = __FILE__;
    root.erase(root.rfind("/tests/"));
    const std::string elf = root + "/build/target/bootloader.elf";
    const std::string app_dir = root + "/build/target/examples/can_node/";
    const std::string current = text_of(app_dir + "can_node.bin");
    ASSERT_FALSE(current.empty()) << "build the chip image first: make target";
    std::string flash(kFlashBytes, '\xff');
    flash.replace(kLoaderBytes, current.size(), current);
    const std::string flash_path = dir + "/flash.bin", tty = dir + "/can", events = dir + "/events.json";
    std::ofstream(flash_path, std::ios::binary) << flash;
    const std::string err = dir + "/sim.err";
    sims.push_back(spawn({bl_sim(), "--flash", flash_path, "--emulate", elf, "--can", tty, "--boot-magic",
                          "0xb0070002", "--events", events, "--events-filter", "boot,app_start,reset"},
                         "", err));
    ASSERT_TRUE(wait_until([&] { return text_of(err).find("CAN adapter (SLCAN) on") != std::string::npos; }))
        << text_of(err);

    const std::string out = dir + "/bl_can.out";
    const pid_t update = spawn({build_dir() + "/tools/bl_can/bl_can", "update", "--port", tty, "--node", "42",
                                app_dir + "can_node_next.bin"},
                               out, out);
    EXPECT_EQ(testsupport::exit_status(update), 0) << text_of(out);
    EXPECT_NE(text_of(out).find("node 42: updated, "), std::string::npos) << text_of(out);
    EXPECT_NE(text_of(out).find("came back in operational mode"), std::string::npos) << text_of(out);
    const auto count = [&](const std::string& what) {
        size_t n = 0;
        for (const std::string& line : lines_of(events)) n += json_field(line, "event") == what;
        return n;
    };
    EXPECT_EQ(count("\"app_start\""), 2u) << "the old application, then the new one";

    const size_t boots = count("\"boot\"");
    kill(sims.back(), SIGUSR2);
    EXPECT_TRUE(wait_until([&] { return count("\"boot\"") > boots; })) << "a new boot, into the loader";
}

TEST_F(BlSimCan, BadArgumentsAreNamed) {
    const std::string tty = dir + "/tty";
    start("holder", {"--can", tty});
    struct Case {
        std::string args;
        int status;
        const char* message;
    } cases[] = {
        {"--uid zz", 2, "--uid needs a 32-bit number"},
        {"--can-bus " + dir + "/s --unpaced", 2, "--can-bus needs paced time"},
        {"--can " + dir + "/p --serial " + dir + "/p", 2, "--can and --serial need two paths"},
        {"--can " + tty, 1, "in use by another bl_sim"},
        {"--can-log " + dir, 1, "cannot write"},
        {"--uavcan-peers=0", 2, "--uavcan-peers=ID needs a node ID of 1..127"},
        {"--uavcan-peers=128", 2, "--uavcan-peers=ID needs a node ID of 1..127"},
        {"--uavcan-peers=", 2, "--uavcan-peers=ID needs a node ID of 1..127"},
        {"--handoff 0:42:fw.bin", 2, "--handoff needs SERVER:OWN:PATH"},
        {"--handoff 126:128:fw.bin", 2, "--handoff needs SERVER:OWN:PATH"},
        {"--handoff 126:42:", 2, "--handoff needs SERVER:OWN:PATH"},
        {"--handoff 126:42:" + std::string(201, 'x'), 2, "--handoff needs SERVER:OWN:PATH"},
        {"--can-fault bus-off:3", 2, "--can-fault needs"},
        {"--can-fault error-frames:0", 2, "--can-fault needs"},
        {"--can-fault melt", 2, "--can-fault needs"},
        {"--can-fault error-frames@soon", 2, "--can-fault needs"},
        {"--can-stats " + dir + "/s.json", 2, "--can-stats needs --can"},
    };
    for (const Case& c : cases) {
        const std::string err = dir + "/err.txt";
        const int status = std::system((bl_sim() + " --flash " + dir + "/f.bin --run-for 10 " + c.args + " 2>" + err).c_str());
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.status) << c.args;
        EXPECT_NE(text_of(err).find(c.message), std::string::npos) << c.args << ": " << text_of(err);
    }
    struct stat st {};
    EXPECT_EQ(lstat(tty.c_str(), &st), 0) << "the refused simulator left the first one's link alone";
}

}  // namespace
