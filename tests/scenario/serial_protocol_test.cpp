// The serial command protocol, spoken by a scripted host over the modelled
// USART1 line against whole boots of the loader. A blank application area
// keeps the loader resident with no window; a valid image gives it the
// ordinary 2.5 s window, after which the image is started (BootEnd::
// AppStarted), which is how a return of the protocol loop shows.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board/board_config.h"
#include "board/flash.h"
#include "board_fixture.h"
#include "dbgmcu.h"
#include "flash_ctrl.h"
#include "lockstep.h"
#include "tamp.h"
#include "tools/imagelib/imagelib.h"
#include "usart.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::ms;

constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint32_t kAppBase = 0x08009000;
constexpr uint32_t kAppBytes = 0x37000;
constexpr uint32_t kAppFirstPage = 18;
constexpr uint16_t kBoardType = board_config::kBoardType;
constexpr uint32_t kStartAtOnce = 0xb0070002;
constexpr uint32_t kBootAfterWatchdog = 0xb0093a26;

const Bytes kDone = {0x12, 0x10};
const Bytes kFailed = {0x12, 0x11};
const Bytes kRefused = {0x12, 0x13};

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes le32(uint32_t w) { return {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)}; }

// One 8-N-1 frame at 57600 bit/s, rounded up.
constexpr sim::Time kByteTime = sim::us(174);

// The host end of the line, in the lockstep peer thread.
struct Host {
    sim::PeerApi& p;

    Bytes read(size_t n, sim::Time timeout) {
        Bytes buf(n);
        buf.resize(p.read(buf.data(), n, timeout));
        return buf;
    }
    // Sends `cmd` and returns up to `n` reply bytes: the time the command
    // takes on the line, `work` for the loader, then the reply's own time.
    Bytes ask(const Bytes& cmd, size_t n, sim::Time work = ms(20)) {
        p.write(cmd);
        return read(n, p.uart().tx_done_time() - p.now() + work + n * kByteTime);
    }
    // Whatever the loader sends within `quiet`.
    Bytes rest(sim::Time within = ms(20)) { return read(4096, within); }
    void wait(sim::Time dt) { p.wait_until(p.now() + dt); }

    void open_gate() {
        EXPECT_EQ(ask({0x21, 0x20}, 2), kDone);
        EXPECT_EQ(ask({0x22, 0x01, 0x20}, 6), le32(5) + kDone);
        EXPECT_EQ(ask({0x22, 0x02, 0x20}, 6), le32(kBoardType) + kDone);
        EXPECT_EQ(ask({0x22, 0x04, 0x20}, 6), le32(kAppBytes) + kDone);
    }
    void erase() { EXPECT_EQ(ask({0x23, 0x20}, 2, ms(4000)), kDone); }
    Bytes program(const Bytes& block, size_t reply = 2) {
        return ask(Bytes{0x27, uint8_t(block.size())} + block + Bytes{0x20}, reply);
    }
    Bytes read_back(uint8_t n) { return ask({0x28, n, 0x20}, n + 2u); }
};

class SerialProtocol : public BoardTest {
protected:
    // The loader is listening well before this after a power-on.
    static constexpr sim::Time kStartup = ms(5);

    // One power-on boot with `script` as the host; the boot ends when the
    // script returns (PeerDone) unless the loader ends it first.
    sim::BootEnd boot_with_host(const std::function<void(Host&)>& script, sim::Time limit = ms(30000),
                                sim::ResetCause cause = sim::ResetCause::Power) {
        return sim::run_with_peer(sim::machine(), [&] { return m().boot(cause, m().now() + limit); },
                                  [&](sim::PeerApi& p) {
                                      Host h{p};
                                      h.wait(kStartup);
                                      script(h);
                                  });
    }
    void install(const Bytes& image) { std::memcpy(m().flash() + (kAppBase - kFlashBase), image.data(), image.size()); }
    void install_valid_image() { install(imagelib::fixture("valid-form-a", kBoardType).image); }
    Bytes flash_bytes(size_t offset, size_t n) {
        const uint8_t* f = m().flash() + (kAppBase - kFlashBase) + offset;
        return Bytes(f, f + n);
    }
};

// CRC of the whole area as the loader computes it, for `image` in an
// otherwise erased area.
uint32_t area_crc(const Bytes& image) {
    Bytes area(kAppBytes, 0xFF);
    std::memcpy(area.data(), image.data(), image.size());
    return imagelib::crc32(0, area.data(), area.size());
}

// The identification sequence answers the same with or without the sync
// command; only with it (and sub-codes 1, 2 and 4 all asked) does the
// loader give up its stay-resident window.
TEST_F(SerialProtocol, IdentificationAndTheGate) {
    struct Row {
        const char* name;
        bool sync;
        std::vector<uint8_t> subcodes;
        bool window_cancelled;
    };
    const Row rows[] = {
        {"sync and sub-codes 1, 2, 4", true, {1, 2, 4}, true},
        {"sub-codes 4, 2, 1 in any order", true, {4, 2, 1}, true},
        {"no sync", false, {1, 2, 4}, false},
        {"sync and sub-code 1 only", true, {1}, false},
        {"sync and sub-codes 1, 2, 3, 5, 6", true, {1, 2, 3, 5, 6}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        install_valid_image();
        const Bytes image = imagelib::fixture("valid-form-a", kBoardType).image;
        const Bytes answers[] = {le32(5),         le32(kBoardType), le32(0), le32(kAppBytes),
                                 Bytes(image.begin() + 28, image.begin() + 44), le32(0)};
        Bytes late_reply;
        const sim::BootEnd end = boot_with_host([&](Host& h) {
            if (row.sync) {
                EXPECT_EQ(h.ask({0x21, 0x20}, 2), kDone);
            }
            for (uint8_t c : row.subcodes) {
                const Bytes& a = answers[c - 1];
                EXPECT_EQ(h.ask({0x22, c, 0x20}, a.size() + 2), a + kDone) << "sub-code " << int(c);
            }
            if (!row.window_cancelled) {
                EXPECT_EQ(h.ask({0x23, 0x20}, 2), kRefused) << "erase stays gated";
            }
            h.p.wait_until(ms(3000));
            late_reply = h.ask({0x31}, 2);
        });
        if (row.window_cancelled) {
            EXPECT_EQ(end.kind, sim::BootEnd::PeerDone);
            EXPECT_EQ(late_reply, kDone);
        } else {
            ASSERT_EQ(end.kind, sim::BootEnd::AppStarted);
            EXPECT_GE(end.t, ms(2500));
            EXPECT_LT(end.t, ms(2500) + kStartup);
            EXPECT_TRUE(late_reply.empty());
        }
    }
}

// Refusals, silently dropped bytes, and arguments that a refusal leaves on
// the line to be read as command bytes. Blank area: resident, no window.
TEST_F(SerialProtocol, RefusalsAndWhatIsLeftOnTheLine) {
    struct Row {
        const char* name;
        bool gate;
        Bytes sent;
        Bytes expected;
    };
    const Row rows[] = {
        {"bytes that are no opcode are dropped", false,
         {0x24, 0x25, 0x26, 0x2D, 0x2F, 0x32, 0x36, 0x00, 0x20, 0x38, 0xFF, 0x31}, kDone},
        {"no-op and refused take no end byte", false, {0x31, 0x35, 0x34}, kDone + kDone + kRefused},
        {"a wrong end byte is consumed", false, {0x21, 0x21, 0x20, 0x31}, kRefused + kDone},
        {"sub-codes 0 and 7", false, {0x22, 0x00, 0x20, 0x22, 0x07, 0x20}, kRefused + kRefused},
        {"erase before the gate leaves its end byte", false, {0x23, 0x20}, kRefused},
        {"program before the gate reads no argument", false, {0x27, 0x04, 0x31, 0x31, 0x31, 0x31, 0x20},
         kRefused + kDone + kDone + kDone + kDone},
        {"set speed before the gate reads no argument", false, {0x33, 0x00, 0xC2, 0x01, 0x00, 0x20}, kRefused},
        {"program with data before any erase", true, {0x27, 0x04, 0x31, 0x34, 0x31, 0x00, 0x20},
         kRefused + kDone + kRefused + kDone},
        {"program of nothing before any erase", true, {0x27, 0x00, 0x20}, kDone},
        {"program length not a multiple of 4", true, {0x27, 0x06, 0x21, 0x20, 0x31, 0x00, 0x34, 0x00, 0x20},
         kRefused + kDone + kDone + kRefused},
        {"read-back length not a multiple of 4", true, {0x28, 0x06, 0x20, 0x31}, kRefused + kDone},
        {"speed 0", true, Bytes{0x33} + le32(0) + Bytes{0x20, 0x31}, kRefused + kDone},
        {"speed below what PRESC and BRR can divide", true, Bytes{0x33} + le32(9) + Bytes{0x20}, kRefused},
        {"speed too slow for the 2 ms end-byte window", true, Bytes{0x33} + le32(9599) + Bytes{0x20, 0x31},
         kRefused + kDone},
        {"speed above what a divisor of 16 gives", true, Bytes{0x33} + le32(11000000) + Bytes{0x20}, kRefused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        Bytes got;
        boot_with_host([&](Host& h) {
            if (row.gate) h.open_gate();
            h.p.write(row.sent);
            got = h.rest();
            EXPECT_NEAR(double(sim::usart1_baud()), 57600, 57600 * 0.01) << "the port keeps its speed";
        });
        EXPECT_EQ(got, row.expected);
    }
}

TEST_F(SerialProtocol, AnEndByteThatComesTooLateRefusesTheCommand) {
    Bytes got;
    boot_with_host([&](Host& h) {
        h.p.write({0x21});
        h.wait(ms(5));
        h.p.write({0x20, 0x21, 0x20});  // the late end byte is dropped
        got = h.rest();
    });
    EXPECT_EQ(got, kRefused + kDone);
}

TEST_F(SerialProtocol, IdentityQueries) {
    sim::set_unique_id(0x00450021, 0x56524F07, 0x31304C45);
    sim::set_idcode(0x10010479);
    boot_with_host([&](Host& h) {
        EXPECT_EQ(h.ask({0x2C, 0x20}, 6), le32(0x10010479) + kDone);
        EXPECT_EQ(h.ask({0x2E, 0x20}, 7), le32(1) + Bytes{','} + kDone);
        EXPECT_EQ(h.ask(Bytes{0x2B} + le32(0) + Bytes{0x20}, 6), le32(0x00450021) + kDone);
        EXPECT_EQ(h.ask(Bytes{0x2B} + le32(4) + Bytes{0x20}, 6), le32(0x56524F07) + kDone);
        EXPECT_EQ(h.ask(Bytes{0x2B} + le32(8) + Bytes{0x20}, 6), le32(0x31304C45) + kDone);
        EXPECT_EQ(h.ask(Bytes{0x2B} + le32(12) + Bytes{0x20}, 6), le32(0) + kDone);
        EXPECT_EQ(h.ask(Bytes{0x2A} + le32(3) + Bytes{0x20}, 6), le32(0) + kDone);
        EXPECT_EQ(h.ask(Bytes{0x37} + le32(0) + Bytes{0x20}, 6), le32(0) + kDone);
        // A word argument that stops after three bytes: refused once the
        // 100 ms gap has passed, the three bytes gone.
        h.p.write({0x2B, 0x04, 0x00, 0x00});
        EXPECT_EQ(h.rest(ms(150)), kRefused);
    });
}

TEST_F(SerialProtocol, ReadBackAdvancesAndGetInfoRewindsIt) {
    Bytes pattern(64);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(0x40 + i);
    install(pattern);
    boot_with_host([&](Host& h) {
        EXPECT_EQ(h.read_back(8), Bytes(pattern.begin(), pattern.begin() + 8) + kDone);
        EXPECT_EQ(h.read_back(8), Bytes(pattern.begin() + 8, pattern.begin() + 16) + kDone);
        EXPECT_EQ(h.ask({0x22, 0x03, 0x20}, 6), le32(0) + kDone);
        EXPECT_EQ(h.read_back(8), Bytes(pattern.begin(), pattern.begin() + 8) + kDone);
        EXPECT_EQ(h.ask({0x22, 0x09, 0x20}, 2), kRefused) << "an unknown sub-code rewinds as well";
        EXPECT_EQ(h.read_back(4), Bytes(pattern.begin(), pattern.begin() + 4) + kDone);
    });
}

// A whole upload: the first 32 bytes stay in RAM (read back blank, yet
// counted by the CRC) until the boot command writes them, and then the
// image starts.
TEST_F(SerialProtocol, UploadHoldsBackTheLeadBytesUntilBoot) {
    std::memset(m().flash() + (kAppBase - kFlashBase), 0x00, kAppBytes);  // an old image's remains
    const Bytes image = imagelib::fixture("valid-form-a", kBoardType).image;
    ASSERT_EQ(image.size() % 4, 0u);
    const sim::BootEnd end = boot_with_host([&](Host& h) {
        h.open_gate();
        h.erase();
        const Bytes first(image.begin(), image.begin() + 252);
        EXPECT_EQ(h.program(first), kDone);
        // Bytes 0-31 held back; 224-251 still staged in an unfinished chunk.
        const Bytes back = h.read_back(252);
        ASSERT_EQ(back.size(), 254u);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + 32), Bytes(32, 0xFF));
        EXPECT_EQ(Bytes(back.begin() + 32, back.begin() + 224), Bytes(image.begin() + 32, image.begin() + 224));
        EXPECT_EQ(Bytes(back.begin() + 224, back.begin() + 252), Bytes(28, 0xFF));
        for (size_t at = 252; at < image.size(); at += 252) {
            const size_t n = std::min<size_t>(252, image.size() - at);
            EXPECT_EQ(h.program(Bytes(image.data() + at, image.data() + at + n)), kDone);
        }
        // The CRC flushes the staged chunk and counts the held-back words.
        EXPECT_EQ(h.ask({0x29, 0x20}, 6, ms(500)), le32(area_crc(image)) + kDone);
        EXPECT_EQ(flash_bytes(32, image.size() - 32), Bytes(image.begin() + 32, image.end()));
        EXPECT_EQ(flash_bytes(0, 32), Bytes(32, 0xFF));
        EXPECT_EQ(h.ask({0x30, 0x20}, 2), kDone);
        EXPECT_EQ(flash_bytes(0, image.size()), image);
        h.wait(ms(1000));
    });
    ASSERT_EQ(end.kind, sim::BootEnd::AppStarted);
    EXPECT_EQ(end.entry, imagelib::get32(image, 4));
}

// A block that crosses offset 32: its head goes to the last held-back word,
// its tail to flash.
TEST_F(SerialProtocol, ABlockAcrossTheLeadBoundarySplits) {
    Bytes lead(28), across = {0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3};
    for (size_t i = 0; i < lead.size(); ++i) lead[i] = uint8_t(i + 1);
    boot_with_host([&](Host& h) {
        h.open_gate();
        h.erase();
        EXPECT_EQ(h.program(lead), kDone);
        EXPECT_EQ(h.program(across), kDone);
        EXPECT_EQ(h.ask({0x29, 0x20}, 6, ms(500)), le32(area_crc(lead + across)) + kDone);
        const Bytes expected = Bytes(32, 0xFF) + Bytes{0xB0, 0xB1, 0xB2, 0xB3};
        EXPECT_EQ(flash_bytes(0, 36), expected);
        EXPECT_EQ(h.ask({0x30, 0x20}, 2), kDone);
        EXPECT_EQ(flash_bytes(0, 36), lead + across);
    });
}

// An erase whose sector will not come back blank: Failed, later sectors
// untouched, and the loader now holds on for good (a refused command no
// longer brings the window back) while programming stays refused.
TEST_F(SerialProtocol, AnEraseThatFailsStopsAndHoldsTheLoader) {
    install_valid_image();
    std::memset(m().flash() + (kAppBase - kFlashBase) + 0x4000, 0x5A, 0x1000);  // sectors 8 and 9
    sim::flash_ctrl().fail_erase(kAppFirstPage + 8, 0x10);
    Bytes after_window;
    const sim::BootEnd end = boot_with_host([&](Host& h) {
        h.open_gate();
        EXPECT_EQ(h.ask({0x23, 0x20}, 2, ms(4000)), kFailed);
        EXPECT_EQ(flash_bytes(0x4800, 4), Bytes(4, 0x5A)) << "sector 9 is not erased";
        EXPECT_EQ(h.program({1, 2, 3, 4}), kRefused) << "no erase succeeded";
        h.wait(ms(3000));
        EXPECT_EQ(h.ask({0x34}, 2), kRefused);
        // Still the same protocol run: the gate is open, so erase is tried.
        after_window = h.ask({0x23, 0x20}, 2, ms(4000));
    });
    EXPECT_EQ(end.kind, sim::BootEnd::PeerDone);
    EXPECT_EQ(after_window, kFailed);
    EXPECT_EQ(sim::flash_ctrl().erases(), 9u + 9u);
}

// An erase whose every page reads back blank, yet the blank check of the
// whole area that follows finds a word: here a word of an early sector that
// changes while the last page erases (a disturbed cell). Failed, and the
// next program block goes to that word's offset: its chunk cannot program
// over the word, so the flush the CRC command makes fails there.
TEST_F(SerialProtocol, AnEraseWhoseBlankCheckFindsAWordFailsAtThatWord) {
    constexpr uint32_t kDisturbed = 3 * 2048 + 0x40;
    constexpr uint32_t kAppPages = kAppBytes / 2048;
    boot_with_host([&](Host& h) {
        h.open_gate();
        h.p.write({0x23, 0x20});
        ASSERT_TRUE(h.p.wait_for([] { return sim::flash_ctrl().erases() == kAppPages; }, h.p.now() + ms(4000)));
        std::memset(m().flash() + (kAppBase - kFlashBase) + kDisturbed, 0x5A, 4);
        EXPECT_EQ(h.rest(ms(1000)), kFailed);
        EXPECT_EQ(h.program({0x11, 0x22, 0x33, 0x44}), kDone) << "write_offset left the area's end";
        _flash_fail_line = 0;
        EXPECT_EQ(h.ask({0x29, 0x20}, 6, ms(500)), kRefused);
        EXPECT_EQ(_flash_fail_line, 864u);
        EXPECT_EQ(_flash_fail_addr, kAppBase + kDisturbed);
    });
    EXPECT_EQ(sim::flash_ctrl().erases(), kAppPages);
}

// Once the host has identified itself the window is gone, but a refused
// command before any erase brings it back; if it has run out meanwhile,
// the loop returns before the next command byte and the image starts.
TEST_F(SerialProtocol, ARefusedCommandAfterTheWindowEndsTheRun) {
    install_valid_image();
    sim::Time refused_at = 0;
    Bytes after;
    const sim::BootEnd end = boot_with_host([&](Host& h) {
        h.open_gate();
        h.p.wait_until(ms(3000));
        EXPECT_EQ(h.ask({0x31}, 2), kDone) << "the gate cancelled the window";
        h.p.write({0x34, 0x31});
        refused_at = h.p.uart().tx_done_time();
        after = h.rest();
    });
    // The start stops USART1's clock at once, so the reply to the refused
    // command may not get out whole; the no-op behind it is never read.
    ASSERT_EQ(end.kind, sim::BootEnd::AppStarted);
    EXPECT_LT(end.t, refused_at + ms(1));
    EXPECT_LE(after.size(), 2u);
}

// An image whose check passes but whose start is refused (a lead word
// erased, or an entry outside the area). After the 2.5 s window the start
// is refused and a new protocol run begins with a new window and fresh
// state, so a host that synchronised in the first run must do so again. A
// start at once that is refused leaves the loader with no window at all:
// one run, and the first sync still holds long after every window (the CAN
// node's 10 s among them) would have run out.
TEST_F(SerialProtocol, ARefusedStartBeginsAFreshRunOnlyAfterAWindow) {
    struct Row {
        const char* name;
        const char* image;
        sim::ResetCause cause;
        uint32_t magic;
        bool fresh_run;
    } const rows[] = {
        {"no magic: 2.5 s window", "erased-lead-words", sim::ResetCause::Software, 0, true},
        {"start at once", "erased-lead-words", sim::ResetCause::Software, kStartAtOnce, false},
        {"start at once, entry outside the area", "entry-outside-area", sim::ResetCause::Software, kStartAtOnce,
         false},
        {"watchdog reset, boot after watchdog", "erased-lead-words", sim::ResetCause::Watchdog, kBootAfterWatchdog,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        install(imagelib::fixture(row.image, kBoardType).image);
        sim::tamp_set_backup(0, row.magic);
        const sim::BootEnd end = boot_with_host(
            [&](Host& h) {
                EXPECT_EQ(h.ask({0x21, 0x20}, 2), kDone);
                h.p.wait_until(row.fresh_run ? ms(3000) : ms(12000));
                EXPECT_EQ(h.ask({0x22, 0x01, 0x20}, 6), le32(5) + kDone);
                EXPECT_EQ(h.ask({0x22, 0x02, 0x20}, 6), le32(kBoardType) + kDone);
                EXPECT_EQ(h.ask({0x22, 0x04, 0x20}, 6), le32(kAppBytes) + kDone);
                if (row.fresh_run) {
                    EXPECT_EQ(h.ask({0x23, 0x20}, 2), kRefused) << "the sync of the first run is gone";
                    h.open_gate();
                }
                h.erase();
            },
            ms(30000), row.cause);
        EXPECT_EQ(end.kind, sim::BootEnd::PeerDone);
    }
}

// The reply goes out at the old speed, the port changes 5 ms later, and the
// host is heard at the new speed, down to the slowest one the end-byte
// window allows.
TEST_F(SerialProtocol, SpeedChangesAfterTheReplyAtTheOldSpeed) {
    for (uint32_t speed : {115200u, 9600u}) {
        SCOPED_TRACE(speed);
        SetUp();
        uint64_t baud_soon = 0, baud_later = 0;
        Bytes reply, at_new_speed, sync_at_new_speed;
        boot_with_host([&](Host& h) {
            h.open_gate();
            reply = h.ask(Bytes{0x33} + le32(speed) + Bytes{0x20}, 2);
            h.wait(ms(3));
            baud_soon = sim::usart1_baud();
            h.wait(ms(4));
            baud_later = sim::usart1_baud();
            h.p.uart().set_baud(speed);
            at_new_speed = h.ask({0x22, 0x01, 0x20}, 6, ms(20) + 6 * sim::us(10000000 / speed + 1));
            sync_at_new_speed = h.ask({0x21, 0x20}, 2, ms(20) + 2 * sim::us(10000000 / speed + 1));
        });
        EXPECT_EQ(reply, kDone);
        EXPECT_NEAR(double(baud_soon), 57600, 57600 * 0.01);
        EXPECT_NEAR(double(baud_later), speed, speed * 0.01);
        EXPECT_EQ(at_new_speed, le32(5) + kDone);
        EXPECT_EQ(sync_at_new_speed, kDone) << "the end byte arrives within its window";
    }
}

TEST_F(SerialProtocol, BootWithNothingHeldBackRepliesThenPausesAndReturns) {
    install_valid_image();
    sim::Time replied = 0;
    const sim::BootEnd end = boot_with_host([&](Host& h) {
        EXPECT_EQ(h.ask({0x30, 0x20}, 2), kDone);
        replied = h.p.now();
        h.wait(ms(1000));
    });
    ASSERT_EQ(end.kind, sim::BootEnd::AppStarted);
    EXPECT_GE(end.t, replied + ms(100) - ms(1));
    EXPECT_LT(end.t, replied + ms(102));
}

// A block whose chunk does not program: Failed, not Done, and the write
// position stays where the block aimed, so once the cells behave a resend
// of the same block lands at the same offset.
TEST_F(SerialProtocol, AProgramBlockThatFailsIsReportedAndKeepsItsOffset) {
    const Bytes image = imagelib::fixture("valid-form-a", kBoardType).image;
    const Bytes block(image.begin(), image.begin() + 64);  // lead words, then the chunk at 32
    constexpr uint32_t kStuck = 40;
    sim::flash_ctrl().stick_bits(kAppBase + kStuck, 0xFFFFFFFFu);
    boot_with_host([&](Host& h) {
        h.open_gate();
        h.erase();
        _flash_fail_line = 0;
        EXPECT_EQ(h.program(block), kFailed);
        EXPECT_EQ(_flash_fail_line, 864u);
        EXPECT_EQ(h.ask({0x31}, 2), kDone) << "the loop goes on";
        sim::flash_ctrl().clear_faults();
        std::memset(m().flash() + (kAppBase - kFlashBase) + 32, 0xFF, 32);
        EXPECT_EQ(h.program(block), kDone);
        EXPECT_EQ(flash_bytes(32, 32), Bytes(block.begin() + 32, block.end()));
        EXPECT_EQ(h.ask({0x29, 0x20}, 6, ms(500)), le32(area_crc(block)) + kDone);
    });
}

// A boot command whose lead words will not program: Failed, and the loader
// stays in the loop with the area untouched beyond what was written.
TEST_F(SerialProtocol, ABootWhoseLeadWordsFailToProgramIsReported) {
    const Bytes image = imagelib::fixture("valid-form-a", kBoardType).image;
    sim::flash_ctrl().stick_bits(kAppBase, 0x80000000u);  // word 0 is a stack address in SRAM
    Bytes later;
    const sim::BootEnd end = boot_with_host([&](Host& h) {
        h.open_gate();
        h.erase();
        EXPECT_EQ(h.program(Bytes(image.begin(), image.begin() + 32)), kDone);
        EXPECT_EQ(h.ask({0x30, 0x20}, 2), kFailed);
        later = h.ask({0x31}, 2);
    });
    EXPECT_EQ(end.kind, sim::BootEnd::PeerDone);
    EXPECT_EQ(later, kDone);
}

// An upload cut off mid-block leaves a held-back head and a staged chunk.
// The next upload's erase drops both: nothing of the old image reaches the
// freshly erased area, whether the new image covers the old one's lead
// words or is shorter than them.
TEST_F(SerialProtocol, AnUploadCutOffLeavesNothingForTheNextOne) {
    for (size_t new_length : {size_t(48), size_t(16)}) {
        SCOPED_TRACE(new_length);
        SetUp();
        Bytes image(new_length);
        for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(0x80 + i);
        Bytes after_boot;
        boot_with_host([&](Host& h) {
            h.open_gate();
            h.erase();
            EXPECT_EQ(h.program(Bytes(252, 0x5A)), kDone);  // words 56 to 62 stay staged
            h.erase();
            EXPECT_EQ(h.program(image), kDone);
            EXPECT_EQ(h.ask({0x29, 0x20}, 6, ms(500)), le32(area_crc(image)) + kDone);
            EXPECT_EQ(h.ask({0x30, 0x20}, 2), kDone);
            h.wait(ms(200));
            after_boot = flash_bytes(0, 256);
        });
        EXPECT_EQ(after_boot, image + Bytes(256 - new_length, 0xFF));
    }
}

// Every argument window, with the byte it waits for arriving just inside
// and just outside it. A gap is measured from the end of one frame to the
// start of the next; the loader's window runs from the byte before to the
// end of the awaited one, so "inside" leaves room for one frame. The idle
// loop polls for an opcode every 0.5 ms, so a window after an opcode may
// start up to that much after the opcode's frame: "outside" lies beyond.
TEST_F(SerialProtocol, EachArgumentWindowHoldsJustItsLength) {
    struct Row {
        const char* name;
        bool erase;  // the window needs a gate and an erased area
        Bytes before;
        sim::Time window;
        Bytes after;
        Bytes inside;  // the reply when the gap fits; a refusal otherwise
    };
    const Bytes blank_word(4, 0xFF);
    const Row rows[] = {
        {"sync end byte", false, {0x21}, ms(2), {0x20}, kDone},
        {"sub-code", false, {0x22}, ms(1000), {0x01, 0x20}, le32(5) + kDone},
        {"read-back length", false, {0x28}, ms(50), {0x04, 0x20}, blank_word + kDone},
        {"gap inside a word argument", false, {0x2B, 0x00, 0x00}, ms(100), {0x00, 0x00, 0x20},
         le32(sim::dbgmcu::kDefaultUid[0]) + kDone},
        {"program data byte", true, {0x27, 0x04, 0x00}, ms(1000), {0x00, 0x00, 0x00, 0x20}, kDone},
        {"program end byte", true, {0x27, 0x04, 0x00, 0x00, 0x00, 0x00}, ms(200), {0x20}, kDone},
        {"boot end byte", false, {0x30}, ms(1000), {0x20}, kDone},
    };
    constexpr sim::Time kInsideMargin = sim::us(300);
    constexpr sim::Time kOutsideMargin = sim::us(600);  // the opcode poll's pause and some
    for (const Row& row : rows) {
        for (bool in_time : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (in_time ? ", just inside" : ", just outside"));
            SetUp();
            const sim::Time gap = in_time ? row.window - kByteTime - kInsideMargin : row.window + kOutsideMargin;
            Bytes got;
            boot_with_host([&](Host& h) {
                if (row.erase) {
                    h.open_gate();
                    h.erase();
                }
                h.p.write(row.before);
                h.p.wait_until(h.p.uart().tx_done_time() + gap);
                h.p.write(row.after);
                got = h.rest();
            });
            // Too late, the awaited byte and the rest are taken for opcodes
            // that are none, and dropped.
            EXPECT_EQ(got, in_time ? row.inside : kRefused);
        }
    }
}

// The read-back stops at the end of the application area: the last word
// can be read, not one beyond it.
TEST_F(SerialProtocol, ReadBackStopsAtTheEndOfTheArea) {
    constexpr uint32_t kFastSpeed = 921600;
    constexpr uint8_t kBlock = 252;
    std::memset(m().flash() + (kAppBase - kFlashBase) + kAppBytes - 4, 0x3C, 4);
    Bytes last_word, past_end_from_inside, past_end;
    boot_with_host([&](Host& h) {
        h.open_gate();
        EXPECT_EQ(h.ask(Bytes{0x33} + le32(kFastSpeed) + Bytes{0x20}, 2), kDone);
        h.wait(ms(10));
        h.p.uart().set_baud(kFastSpeed);
        const auto read_block = [&](uint8_t n) {
            const Bytes got = h.ask({0x28, n, 0x20}, n + 2u, ms(5));
            ASSERT_EQ(got.size(), n + 2u);
            EXPECT_EQ(Bytes(got.end() - 2, got.end()), kDone);
        };
        uint32_t offset = 0;
        for (; offset + kBlock <= kAppBytes - 4; offset += kBlock) read_block(kBlock);
        const uint8_t to_last = uint8_t(kAppBytes - 4 - offset);
        if (to_last != 0) read_block(to_last);
        past_end_from_inside = h.ask({0x28, 0x08, 0x20}, 10, ms(5));
        last_word = h.ask({0x28, 0x04, 0x20}, 6, ms(5));
        past_end = h.ask({0x28, 0x04, 0x20}, 6, ms(5));
    });
    EXPECT_EQ(past_end_from_inside, kRefused);
    EXPECT_EQ(last_word, Bytes(4, 0x3C) + kDone);
    EXPECT_EQ(past_end, kRefused);
}

}  // namespace
