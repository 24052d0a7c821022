// The uploader's protocol client against a scripted link: the bytes it puts
// on the line for each step, and how each kind of bad answer is reported.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "usart.h"  // before the terminal headers, whose macros clash with its register names

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <unistd.h>

#include "app_image.h"
#include "area_crc.h"
#include "board/board_config.h"
#include "client.h"
#include "flash_ctrl.h"
#include "imagelib.h"
#include "lockstep.h"
#include "machine.h"
#include "serial_link.h"
#include "sim_link.h"
#include "startup.h"

extern "C" int ioctl(int fd, unsigned long request, ...);
extern "C" void VectorD4(void);  // the loader's USART1 interrupt handler

namespace {

using Bytes = std::vector<uint8_t>;
using uploader::Client;
using uploader::Status;

const Bytes kDone = {0x12, 0x10};
const Bytes kFailed = {0x12, 0x11};
const Bytes kRefused = {0x12, 0x13};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Each write() is answered by the next scripted reply, which becomes
// readable only by a read whose time-out is at least the reply's delay (a
// slow erase is missed by a client that waits too briefly). A read that
// comes up short moves the link's clock on by its time-out: `clock_ms` is
// how long the client would have waited on a real line.
class ScriptedLink : public uploader::ByteLink {
public:
    struct Reply {
        Bytes bytes;
        uint32_t delay_ms = 0;
    };
    std::deque<Reply> script;
    Bytes written;
    // Reply bytes the client had read when it made each write: shows how
    // far ahead of the board's answers it sends.
    std::vector<size_t> read_before_write;
    std::vector<uint32_t> bauds;
    bool accept_baud = true;
    bool line_dead = false;  // every write fails, as on an unplugged adapter
    uint64_t clock_ms = 0;

    bool write(const uint8_t* data, size_t len) override {
        if (line_dead) return false;
        read_before_write.push_back(read_total_);
        written.insert(written.end(), data, data + len);
        if (script.empty()) return true;
        pending_.push_back(script.front());
        script.pop_front();
        return true;
    }
    size_t read(uint8_t* buf, size_t n, uint32_t timeout_ms) override {
        size_t got = 0;
        while (got < n && !pending_.empty()) {
            Reply& r = pending_.front();
            if (r.delay_ms > timeout_ms) break;
            r.delay_ms = 0;
            while (got < n && !r.bytes.empty()) {
                buf[got++] = r.bytes.front();
                r.bytes.erase(r.bytes.begin());
            }
            if (r.bytes.empty()) pending_.pop_front();
        }
        read_total_ += got;
        if (got < n) clock_ms += timeout_ms;
        return got;
    }
    std::string error() const override {
        return line_dead ? "cannot write to the serial line: Input/output error" : "";
    }
    bool set_baud(uint32_t baud) override {
        bauds.push_back(baud);
        return accept_baud;
    }
    void discard_input() override { pending_.clear(); }

private:
    std::deque<Reply> pending_;
    size_t read_total_ = 0;
};

class ClientTest : public ::testing::Test {
protected:
    ScriptedLink link;
    Client client{link};
    void answer(std::initializer_list<ScriptedLink::Reply> replies) {
        for (const auto& r : replies) link.script.push_back(r);
    }
};

TEST(AreaCrc, MatchesTheLoadersChecksumAndPadsWithErasedBytes) {
    const uint8_t abc[] = {'a', 'b', 'c'};
    const uint8_t ff[] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(imagelib::crc32(0, abc, 3), 0xca6598d0u);
    EXPECT_EQ(imagelib::crc32(0, ff, 4), 0xdebb20e3u);

    Bytes image = {1, 2, 3, 4, 5};
    const uint32_t area = 1000;
    Bytes padded = image;
    padded.resize(area, 0xFF);
    EXPECT_EQ(uploader::area_crc(image.data(), image.size(), area), imagelib::crc32(0, padded.data(), area));
    // An image longer than the area counts only up to the area's end.
    EXPECT_EQ(uploader::area_crc(padded.data(), padded.size(), 3), imagelib::crc32(0, padded.data(), 3));
}

TEST_F(ClientTest, SyncRetriesUntilAnsweredAndRejectsALateExtraReply) {
    // Attempt 1: silence (board still in reset). Attempt 2: its reply and a
    // stale one of attempt 1 arrive together. Attempt 3: clean.
    answer({{{}}, {cat({kDone, kDone})}, {kDone}});
    ASSERT_TRUE(client.sync(5).ok());
    EXPECT_EQ(link.written, cat({{0x21, 0x20}, {0x21, 0x20}, {0x21, 0x20}}));
}

TEST_F(ClientTest, SyncGivesUpNamingTheStep) {
    Status s = client.sync(4);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.step, "sync");
    EXPECT_NE(s.message().find("4 attempts"), std::string::npos) << s.message();
    EXPECT_EQ(link.written.size(), 8u);
}

// The wait is the time given, not a number of attempts guessed from it:
// a silent board costs the sync reply time per attempt.
TEST_F(ClientTest, SyncForKeepsTryingForTheWholeWaitAndNamesTheLikelyCauses) {
    Status s = client.sync_for(3000, [this] { return link.clock_ms; });
    EXPECT_GE(link.clock_ms, 3000u);
    EXPECT_LT(link.clock_ms, 3000u + uploader::Timeouts{}.sync_reply + 1);
    EXPECT_EQ(s.step, "sync");
    for (const char* cause : {"within 3000 ms", "--baud", "application is running", "fast rate"}) {
        EXPECT_NE(s.detail.find(cause), std::string::npos) << cause << ": " << s.detail;
    }
    answer({{{}}, {kDone}});
    EXPECT_TRUE(client.sync_for(1000, [this] { return link.clock_ms; }).ok());
}

// A device error (EIO from an unplugged adapter) is reported as such at
// the step that met it, not later as a missing reply.
TEST_F(ClientTest, LineErrorsAreReportedAtOnce) {
    link.line_dead = true;
    const Bytes image(300, 0x11);
    uploader::DeviceInfo info;
    uint32_t crc = 0;
    const Status results[] = {client.sync(3), client.identify(info), client.erase(),
                              client.program(image.data(), image.size()), client.read_crc(crc),
                              client.set_speed(115200), client.boot()};
    for (const Status& s : results) {
        EXPECT_NE(s.detail.find("Input/output error"), std::string::npos) << s.message();
        EXPECT_EQ(s.detail.find("no reply"), std::string::npos) << s.message();
    }
    EXPECT_EQ(link.clock_ms, 0u) << "nothing waited for a reply";
}

TEST_F(ClientTest, IdentifyAsksRevisionBoardTypeAndAreaSize) {
    answer({{cat({le32(5), kDone})}, {cat({le32(0x1234), kDone})}, {cat({le32(0x37000), kDone})}});
    uploader::DeviceInfo info;
    ASSERT_TRUE(client.identify(info).ok());
    EXPECT_EQ(link.written, Bytes({0x22, 0x01, 0x20, 0x22, 0x02, 0x20, 0x22, 0x04, 0x20}));
    EXPECT_EQ(info.protocol_revision, 5u);
    EXPECT_EQ(info.board_type, 0x1234u);
    EXPECT_EQ(info.area_size, 0x37000u);
}

TEST_F(ClientTest, IdentifyFailures) {
    struct Case {
        const char* what;
        std::vector<Bytes> replies;
        const char* message_part;
    } cases[] = {
        {"refused sub-code", {cat({le32(5), kDone}), kRefused}, "refused"},
        {"other revision", {cat({le32(4), kDone}), cat({le32(1), kDone}), cat({le32(0x37000), kDone})}, "revision 4"},
        {"empty area", {cat({le32(5), kDone}), cat({le32(1), kDone}), cat({le32(0), kDone})}, "0 bytes"},
        {"short answer", {{0x05, 0x00}}, "no reply"},
        {"bad status", {cat({le32(5), {0x12, 0x42}})}, "0x42"},
    };
    for (const Case& c : cases) {
        ScriptedLink l;
        for (const Bytes& r : c.replies) l.script.push_back({r});
        uploader::DeviceInfo info;
        Status s = Client(l).identify(info);
        EXPECT_EQ(s.step, "identify") << c.what;
        EXPECT_NE(s.detail.find(c.message_part), std::string::npos) << c.what << ": " << s.message();
    }
}

TEST_F(ClientTest, EraseWaitsLongForTheBoardAndReportsFlashFailure) {
    answer({{kDone, 5000}});
    EXPECT_TRUE(client.erase().ok());
    EXPECT_EQ(link.written, Bytes({0x23, 0x20}));

    answer({{kFailed}});
    Status s = client.erase();
    EXPECT_EQ(s.message(), "erase: the board reported a flash failure");
}

TEST_F(ClientTest, ProgramSendsFullBlocksThenAPaddedTail) {
    Bytes image(257);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 1);
    answer({{kDone}, {kDone}});
    std::vector<size_t> progress;
    ASSERT_TRUE(client.program(image.data(), image.size(), [&](size_t done, size_t) { progress.push_back(done); }).ok());

    Bytes first = {0x27, 252};
    first.insert(first.end(), image.begin(), image.begin() + 252);
    first.push_back(0x20);
    Bytes second = {0x27, 8};
    second.insert(second.end(), image.begin() + 252, image.end());
    second.insert(second.end(), {0xFF, 0xFF, 0xFF, 0x20});
    EXPECT_EQ(link.written, cat({first, second}));
    EXPECT_EQ(progress, std::vector<size_t>({252, 257}));
}

// The loader receives while it writes flash: every rate streams as many
// blocks as its input queue holds whole.
TEST(StreamingPolicy, StreamsTheLoadersQueueOfBlocksAtEveryRate) {
    struct Row {
        uint32_t baud;
        uint32_t window;
    } rows[] = {{0, 1}, {9600, 8}, {57600, 8}, {115200, 8}, {921600, 8}};
    for (const Row& r : rows) EXPECT_EQ(uploader::program_window(r.baud), r.window) << r.baud;
}

TEST_F(ClientTest, WindowFollowsTheLineRateAndTheChosenMode) {
    EXPECT_EQ(client.window(), 8u);  // 57600 after reset
    client.set_streaming(uploader::Streaming::StopAndWait);
    EXPECT_EQ(client.window(), 1u);
    client.set_streaming(uploader::Streaming::Auto);
    answer({{kDone}, {kDone}});
    ASSERT_TRUE(client.set_speed(115200).ok());
    EXPECT_EQ(client.window(), 8u);
    client.set_streaming(uploader::Streaming::Forced);
    EXPECT_EQ(client.window(), 8u);
    EXPECT_EQ(Client(link, {}, 921600).window(), 8u);
}

TEST_F(ClientTest, StreamingKeepsTheWindowOutstandingAndStopAndWaitOne) {
    Bytes image(10 * 252, 0x5C);
    struct Row {
        uploader::Streaming mode;
        std::vector<size_t> read_before_write;  // reply bytes read before each block went out
    } rows[] = {{uploader::Streaming::Auto, {0, 0, 0, 0, 0, 0, 0, 0, 2, 4}},
                {uploader::Streaming::StopAndWait, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18}}};
    for (const Row& r : rows) {
        ScriptedLink l;
        for (int i = 0; i < 10; ++i) l.script.push_back({kDone});
        Client c(l);
        c.set_streaming(r.mode);
        std::vector<size_t> progress;
        ASSERT_TRUE(c.program(image.data(), image.size(), [&](size_t done, size_t) { progress.push_back(done); }).ok());
        EXPECT_EQ(l.read_before_write, r.read_before_write);
        std::vector<size_t> confirmed;
        for (size_t i = 1; i <= 10; ++i) confirmed.push_back(i * 252);
        EXPECT_EQ(progress, confirmed) << "progress counts confirmed bytes";
        EXPECT_EQ(l.written.size(), 10u * (252 + 3));
    }
}

// Replies are checked in order; the first that is not Done stops sending,
// names the block's offset and, when a later block was already on the line,
// says that it may sit at the wrong place. The replies still due are read.
TEST_F(ClientTest, ProgramStopsAtTheFirstBadReplyNamingItsOffset) {
    const Bytes image(5 * 252, 0xAB);
    struct Case {
        const char* what;
        uploader::Streaming mode;
        std::vector<Bytes> replies;
        size_t blocks_sent;
        const char* message;
    } cases[] = {
        {"failed second block, streaming", uploader::Streaming::Auto, {kDone, kFailed, kDone, kDone, kDone}, 5,
         "program: the board reported a flash failure writing area offsets 0x000000e0 to 0x000001e0 (block at "
         "0x000000fc; flash is written in chunks of 32 bytes, so the failed write may be the end of the block "
         "before); 3 later block(s) were already sent and may have been written at that offset (erase and upload "
         "again)"},
        {"failed last block, stop-and-wait", uploader::Streaming::StopAndWait, {kDone, kDone, kDone, kDone, kFailed}, 5,
         "program: the board reported a flash failure writing area offsets 0x000003e0 to 0x000004ec (block at "
         "0x000003f0; flash is written in chunks of 32 bytes, so the failed write may be the end of the block "
         "before)"},
        {"refused first block, streaming", uploader::Streaming::Auto, {kRefused, kDone, kDone, kDone, kDone}, 5,
         "program: the board refused the command at offset 0x00000000; 4 later block(s) were already sent and may "
         "have been written at that offset (erase and upload again)"},
        {"garbled reply, streaming", uploader::Streaming::Auto, {kDone, kDone, {0x12, 0x42}, kDone, kDone}, 5,
         "program: unexpected status byte 0x42 at offset 0x000001f8; 2 later block(s) were already sent and may "
         "have been written at that offset (erase and upload again)"},
        {"refused second block, stop-and-wait", uploader::Streaming::StopAndWait, {kDone, kRefused}, 2,
         "program: the board refused the command at offset 0x000000fc"},
        {"silent board, stop-and-wait", uploader::Streaming::StopAndWait, {kDone, {}}, 2,
         "program: no reply (0 of 2 bytes within 1045 ms) at offset 0x000000fc"},
    };
    for (const Case& c : cases) {
        ScriptedLink l;
        for (const Bytes& r : c.replies) l.script.push_back({r});
        Client fresh(l);
        fresh.set_streaming(c.mode);
        Status s = fresh.program(image.data(), image.size());
        EXPECT_EQ(s.message(), c.message) << c.what;
        EXPECT_EQ(l.written.size(), c.blocks_sent * (252 + 3)) << c.what;
        EXPECT_TRUE(l.script.empty()) << c.what << ": a reply was left unread";
    }
}

TEST_F(ClientTest, VerifyComparesTheBoardsCrcWithTheImagePaddedToTheArea) {
    Bytes image = {9, 8, 7, 6, 5};
    const uint32_t area = 64;
    uint32_t good = uploader::area_crc(image.data(), image.size(), area);
    answer({{cat({le32(good), kDone}), 3000}});
    EXPECT_TRUE(client.verify(image.data(), image.size(), area).ok());
    EXPECT_EQ(link.written, Bytes({0x29, 0x20}));

    answer({{cat({le32(good ^ 1), kDone})}});
    Status s = client.verify(image.data(), image.size(), area);
    EXPECT_EQ(s.step, "verify");
    EXPECT_NE(s.detail.find("differs"), std::string::npos) << s.message();

    answer({{kRefused}});
    link.clock_ms = 0;
    EXPECT_EQ(client.verify(image.data(), image.size(), area).message(), "verify: the board refused the command");
    EXPECT_LE(link.clock_ms, uploader::Timeouts{}.data_gap) << "a refusal is known once nothing follows it";

    // Data that happens to begin like a refusal is still read whole.
    answer({{cat({{0x12, 0x13, 0x00, 0x00}, kDone})}});
    uint32_t crc = 0;
    ASSERT_TRUE(client.read_crc(crc).ok());
    EXPECT_EQ(crc, 0x00001312u);
}

// A streamed attempt that goes wrong short of a device error is what a
// loader with a smaller input queue makes of the window: it is repeated once
// from the erase on, stop-and-wait, after a resync and identify. Nothing else
// is repeated.
TEST(WriteImage, RepeatsAFailedStreamedAttemptOnceStopAndWait) {
    const Bytes image(2 * 252, 0x3C);
    const uint32_t area = 1024;
    const Bytes crc = le32(uploader::area_crc(image.data(), image.size(), area));
    const Bytes bad_crc = le32(~uploader::area_crc(image.data(), image.size(), area));
    const std::vector<Bytes> resync = {kDone, cat({le32(5), kDone}), cat({le32(0x131), kDone}),
                                       cat({le32(area), kDone})};
    const std::vector<Bytes> clean = {kDone, kDone, kDone, cat({crc, kDone})};
    auto then = [](std::vector<Bytes> a, std::initializer_list<std::vector<Bytes>> rest) {
        for (const auto& r : rest) a.insert(a.end(), r.begin(), r.end());
        return a;
    };
    struct Case {
        const char* what;
        uploader::Streaming mode;
        std::vector<Bytes> replies;
        bool line_dead_after_first;
        const char* fallback;  // the streamed failure reported, "" when none
        const char* result;    // "" for success
        std::vector<std::string> steps;
    } cases[] = {
        {"garbled program reply", uploader::Streaming::Auto,
         then({kDone, kDone, {0x12, 0x42}}, {resync, clean}), false,
         "program: unexpected status byte 0x42 at offset 0x000000fc", "", {"erase", "program", "erase", "program", "verify"}},
        {"silent board mid-stream", uploader::Streaming::Auto, then({kDone, kDone, {}}, {resync, clean}), false,
         "program: no reply (0 of 2 bytes within", "",
         {"erase", "program", "erase", "program", "verify"}},
        {"CRC mismatch after a clean stream", uploader::Streaming::Auto,
         then({kDone, kDone, kDone, cat({bad_crc, kDone})}, {resync, clean}), false, "verify: the board's CRC", "",
         {"erase", "program", "verify", "erase", "program", "verify"}},
        {"repeat fails as well", uploader::Streaming::Auto,
         then({kDone, kRefused, kDone}, {resync, {kDone, kDone, kRefused}}), false,
         "program: the board refused the command at offset 0x00000000",
         "program: the board refused the command at offset 0x000000fc", {"erase", "program", "erase", "program"}},
        {"erase failure", uploader::Streaming::Auto, {kFailed}, false, "",
         "erase: the board reported a flash failure", {"erase"}},
        {"stop-and-wait failure", uploader::Streaming::StopAndWait, {kDone, kDone, kRefused}, false, "",
         "program: the board refused the command at offset 0x000000fc", {"erase", "program"}},
        {"device error", uploader::Streaming::Auto, {kDone}, true, "",
         "program: cannot write to the serial line: Input/output error at offset 0x00000000", {"erase", "program"}},
    };
    for (const Case& c : cases) {
        ScriptedLink l;
        for (const Bytes& r : c.replies) l.script.push_back({r});
        Client client(l);
        client.set_streaming(c.mode);
        std::vector<std::string> steps, fallbacks;
        Client::WriteEvents events;
        events.step = [&](const char* step) {
            steps.push_back(step);
            if (c.line_dead_after_first && steps.size() > 1) l.line_dead = true;
        };
        events.fallback = [&](const Status& s) { fallbacks.push_back(s.message()); };
        const Status s = client.write_image(image.data(), image.size(), area, events);
        EXPECT_EQ(s.ok() ? "" : s.message(), c.result) << c.what;
        ASSERT_EQ(fallbacks.size(), *c.fallback ? 1u : 0u) << c.what;
        if (*c.fallback) {
            EXPECT_EQ(fallbacks[0].rfind(c.fallback, 0), 0u) << c.what << ": " << fallbacks[0];
            EXPECT_EQ(client.window(), 1u) << c.what << ": the client stays stop-and-wait";
            // The repeat's blocks go out one at a time: each after the reply before.
            const size_t n = l.read_before_write.size();
            if (s.ok()) {
                EXPECT_LT(l.read_before_write[n - 3], l.read_before_write[n - 2]) << c.what;
            }
        }
        EXPECT_EQ(steps, c.steps) << c.what;
        EXPECT_TRUE(l.script.empty()) << c.what << ": " << l.script.size() << " replies left unsent";
    }
}

// The same on the modelled board: a loader whose USART1 interrupt waits for
// the flash (as an older loader's, linked in flash) loses bytes of a streamed
// window at 921600 bit/s with the slowest flash; the repeat stop-and-wait
// loads the image, which then starts.
TEST(WriteImage, LoadsThroughALoaderThatLosesStreamedBytes) {
    const Bytes image = testsupport::board_image(16 * uploader::kMaxProgramBlock);
    sim::machine().power_on_fresh();
    sim::machine().set_vector_table(vector_table.entry, kVectorCount);
    sim::flash_ctrl().set_timing(sim::FlashCtrl::Timing::Max);
    sim::machine().place_in_flash(reinterpret_cast<const void*>(&VectorD4));
    std::string fallback, result = "not run";
    const sim::BootEnd end = sim::run_with_peer(
        sim::machine(),
        [] { return sim::machine().boot(sim::ResetCause::Power, sim::ms(120000)); },
        [&](sim::PeerApi& p) {
            uploader::SimLink link(p);
            Client client(link);
            uploader::DeviceInfo info;
            Status s = client.sync(50);
            if (s.ok()) s = client.identify(info);
            if (s.ok()) s = client.set_speed(921600);
            Client::WriteEvents events;
            events.fallback = [&](const Status& streamed) { fallback = streamed.message(); };
            if (s.ok()) s = client.write_image(image.data(), image.size(), info.area_size, events);
            if (s.ok()) s = client.boot();
            result = s.ok() ? "ok" : s.message();
            p.wait_until(p.now() + sim::ms(1000));
        });
    sim::machine().place_in_flash(reinterpret_cast<const void*>(&VectorD4), false);
    sim::flash_ctrl().set_timing(sim::FlashCtrl::Timing::Typical);
    sim::flash_ctrl().clear_faults();

    EXPECT_GT(sim::usart1_stats().overruns, 0u) << "the streamed attempt lost bytes";
    EXPECT_EQ(fallback.rfind("program: ", 0), 0u) << fallback;
    EXPECT_EQ(result, "ok");
    EXPECT_EQ(end.kind, sim::BootEnd::AppStarted) << sim::end_name(end.kind) << " " << end.reason;
    EXPECT_EQ(std::memcmp(sim::machine().flash() + board_config::kLoaderSize, image.data(), image.size()), 0);
}

// The host proves it can reach the new rate (and come back) before the
// board is asked: a board switched to a rate the host cannot run at would
// be deaf until reset.
TEST_F(ClientTest, SetSpeedTriesTheHostRateFirstThenSwitchesAfterTheReply) {
    answer({{kDone}, {kDone}});
    ASSERT_TRUE(client.set_speed(115200).ok());
    EXPECT_EQ(link.written, Bytes({0x33, 0x00, 0xc2, 0x01, 0x00, 0x20, 0x21, 0x20}));
    EXPECT_EQ(link.bauds, std::vector<uint32_t>({115200, 57600, 115200}));
    EXPECT_EQ(link.read_before_write.front(), 0u);
}

TEST_F(ClientTest, SetSpeedFailures) {
    answer({{kRefused}});
    EXPECT_EQ(client.set_speed(921600).message(), "set speed: the board refused the command");
    EXPECT_EQ(link.bauds, std::vector<uint32_t>({921600, 57600})) << "the host stays at the old rate";

    link.written.clear();
    link.accept_baud = false;
    Status s = client.set_speed(12345678);
    EXPECT_EQ(s.step, "set speed");
    EXPECT_NE(s.detail.find("host cannot"), std::string::npos);
    EXPECT_TRUE(link.written.empty()) << "the board was asked although the host cannot follow";

    for (uint32_t slow : {1u, 4800u, uploader::kMinBaud - 1}) {
        s = client.set_speed(slow);
        EXPECT_NE(s.detail.find("below the loader's floor"), std::string::npos) << slow;
    }
    EXPECT_TRUE(link.written.empty());

    link.accept_baud = true;
    answer({{kDone}});  // and then silence at the new rate
    s = client.set_speed(230400);
    EXPECT_EQ(s.message(), "set speed: no answer at 230400 bit/s");
}

TEST_F(ClientTest, BootSendsItsCommandAndNeedsDone) {
    answer({{kDone}});
    EXPECT_TRUE(client.boot().ok());
    EXPECT_EQ(link.written, Bytes({0x30, 0x20}));
    EXPECT_EQ(client.boot().message(), "boot: no reply (0 of 2 bytes within 1000 ms)");
}

// A loader that refused the image goes on answering syncs; one that
// started it is gone.
TEST_F(ClientTest, LoaderLeftOnlyWhenItStopsAnswering) {
    answer({{{}}, {kDone}});
    EXPECT_FALSE(client.loader_left());
    EXPECT_TRUE(client.loader_left());
}

// The termios link on a pseudo-terminal: the rate reaches the device even
// when it is no standard one, and control characters pass untouched (no
// CR/LF mapping, no XON/XOFF, no signals), which a protocol of raw bytes
// needs. Only bytes already queued are read, so no wait is timed.
TEST(SerialLinkTest, RunsRawAtAnyRateOnATerminal) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string error;
    auto link = uploader::SerialLink::open(ptsname(master), 250000, error);
    ASSERT_TRUE(link) << error;
    auto rate = [master] {
        termios2 t{};
        ioctl(master, TCGETS2, &t);  // a pty master reports its slave's settings
        return t.c_ospeed;
    };
    EXPECT_EQ(rate(), 250000u);

    const Bytes raw = {0x0d, 0x0a, 0x11, 0x13, 0x03, 0x1a, 0x7f, 0xff, 0x00};
    link->write(raw.data(), raw.size());
    Bytes got(raw.size());
    size_t n = 0;
    while (n < got.size()) {
        ssize_t k = ::read(master, got.data() + n, got.size() - n);
        ASSERT_GT(k, 0);
        n += size_t(k);
    }
    EXPECT_EQ(got, raw);

    ASSERT_EQ(::write(master, raw.data(), raw.size()), ssize_t(raw.size()));
    Bytes back(raw.size());
    EXPECT_EQ(link->read(back.data(), back.size(), 1000), raw.size());
    EXPECT_EQ(back, raw);

    EXPECT_TRUE(link->set_baud(921600));
    EXPECT_EQ(rate(), 921600u);
    ::close(master);

    EXPECT_FALSE(uploader::SerialLink::open("/nonexistent/tty", 57600, error));
    EXPECT_NE(error.find("cannot open /nonexistent/tty"), std::string::npos) << error;
}

}  // namespace
