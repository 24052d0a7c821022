// canlink: the SLCAN adapter state machine as a host driver meets it, the
// host-side decoder, candump's log format, the SLCAN transport against the
// emulated adapter on a real pty and against an adapter that refuses
// frames or goes away, and SocketCAN's open path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "candump_log.h"
#include "refusing_slcan_adapter.h"
#include "slcan.h"
#include "slcan_pty.h"
#include "slcan_transport.h"
#include "socketcan_transport.h"
#include "wire_frame.h"

namespace {

using canlink::Frame;
using canlink::slcan::Answer;
using canlink::slcan::SlcanAdapter;

// Copies at most eight data bytes but neither clamps the dlc nor checks the id, so the tests can
// build frames no bus would carry, such as id 0x800 or a remote frame with dlc 9. A remote frame
// takes its dlc from rtr_dlc, since it has a length but no data to derive it from.
Frame make_frame(uint32_t id, bool extended, bool rtr, std::vector<uint8_t> data, uint8_t rtr_dlc = 0) {
    Frame f;
    f.id = id;
    f.extended = extended;
    f.rtr = rtr;
    f.dlc = rtr ? rtr_dlc : uint8_t(data.size());
    for (size_t i = 0; i < data.size() && i < f.data.size(); ++i) f.data[i] = data[i];
    return f;
}

const Frame kStd = make_frame(0x123, false, false, {0xAB, 0xCD});
// The longest classic frame: eight hex digits of id and eight data bytes, 27 characters as a line
// with its CR.
const Frame kExt = make_frame(0x1ABCDEF0, true, false, {1, 2, 3, 4, 5, 6, 7, 8});
const Frame kStdRtr = make_frame(0x7FF, false, true, {}, 3);
// The id would fit in 11 bits. It has to stay extended through both text formats, which show that
// by writing it with eight digits.
const Frame kExtRtr = make_frame(0x1, true, true, {}, 0);

// The adapter with its two callbacks recorded; say() feeds one string from
// the host and returns what the adapter answered to it.
struct AdapterRig {
    // Collects what the adapter sends to the host. say() and from_bus() clear it first, so a test
    // that calls host_bytes() itself must clear it too.
    std::string out;
    std::vector<Frame> bus;
    // Set to false, the bus callback turns frames down the way a full transmit queue would.
    bool bus_accepts = true;
    // Declared after the members its callbacks use, so those are built before it and destroyed
    // after it. The callbacks hold this rig's address, so a rig must not be copied or moved.
    SlcanAdapter adapter{{},
                         [this](const Frame& f) {
                             if (!bus_accepts) return false;
                             bus.push_back(f);
                             return true;
                         },
                         [this](const std::string& s) { out += s; }};

    // The answer can be returned at once because the adapter calls back from inside host_bytes().
    // The count of bytes taken is ignored here; a test about frames that wait has to call
    // host_bytes() directly.
    std::string say(const std::string& s) {
        out.clear();
        adapter.host_bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        return out;
    }
    // Hands the adapter one frame heard on the bus and returns the line it made of it, or an empty
    // string if it passed nothing on.
    std::string from_bus(const Frame& f, uint64_t time_ms = 0) {
        out.clear();
        adapter.bus_frame(f, time_ms);
        return out;
    }
};

TEST(SlcanAdapterTest, AnswersTheOpenSequenceOfAStockDriver) {
    AdapterRig rig;
    // One rig runs the whole list, so the order matters: the rate is set before O, because S is
    // refused on an open channel. Two bare CRs are two empty commands with an answer each, and the
    // LF after the last F adds no answer of its own.
    const struct {
        std::string command, answer;
    } steps[] = {
        {"\r\r", "\r\r"}, {"C\r", "\r"},    {"V\r", "V1010\r"}, {"N\r", "NOR01\r"}, {"S8\r", "\r"},
        {"Z0\r", "\r"},   {"F\r", "F00\r"}, {"O\r", "\r"},      {"F\r\n", "F00\r"},
    };
    for (const auto& s : steps) EXPECT_EQ(rig.say(s.command), s.answer) << "command " << s.command;
    EXPECT_TRUE(rig.adapter.is_open());
    EXPECT_EQ(rig.adapter.bit_rate_code(), canlink::slcan::kBitRate1M);
    EXPECT_FALSE(rig.adapter.timestamps());
    // Closing is always accepted, open or not.
    EXPECT_EQ(rig.say("C\r"), "\r");
    EXPECT_EQ(rig.say("C\r"), "\r");
    EXPECT_FALSE(rig.adapter.is_open());
}

TEST(SlcanAdapterTest, HostCommandsAreAnsweredOk) {
    namespace slcan = canlink::slcan;
    AdapterRig rig;
    // The order leaves the channel open with timestamps off, and the frame sent at the end of the
    // test relies on that open channel.
    for (const std::string& c : {slcan::cmd_close(), slcan::cmd_bit_rate(slcan::kBitRate1M), slcan::cmd_timestamps(true),
                                 slcan::cmd_timestamps(false), slcan::cmd_open()})
        EXPECT_EQ(rig.say(c), "\r") << c;
    for (const std::string& c : {slcan::cmd_status(), slcan::cmd_version(), slcan::cmd_serial_number()}) {
        const std::string a = rig.say(c);
        // The size check rules out a bare CR: these queries must return text that starts with the
        // command's own letter.
        EXPECT_TRUE(a.size() > 1 && a[0] == c[0] && a.back() == '\r') << c << " answered " << a;
    }
    // A 29-bit frame is acknowledged with an upper-case Z, an 11-bit one with a lower-case z.
    EXPECT_EQ(rig.say(slcan::encode_frame(kExt)), "Z\r");
}

TEST(SlcanAdapterTest, RefusesWithBelAndPutsNothingOnTheBus) {
    const std::string kOpen = "O\r";
    // The setup string is sent first and may be empty, which feeds nothing and leaves the channel
    // closed. In the row with the byte 0xff the literal is split in two because a hex escape runs
    // on over following hex digits and would swallow the D.
    const struct {
        std::string setup, command;
    } cases[] = {
        {"", "t1232ABCD\r"},                      // frames while closed
        {"", "T1ABCDEF00\r"},
        {"", "r1230\r"},
        {"L\r", "t1232ABCD\r"},                   // listen-only
        {kOpen, "O\r"},                           // already open
        {kOpen, "L\r"},
        {kOpen, "S6\r"},                          // bit rate change while open
        {"", "S9\r"},                             // no such rate
        {"", "S\r"},
        {"", "S88\r"},
        {"", "O1\r"},
        {"", "Z2\r"},
        {"", "X\r"},                              // unknown command
        {kOpen, "t12\r"},                         // too short
        {kOpen, "t1239001122334455667788\r"},     // dlc 9
        {kOpen, "t8001AA\r"},                     // 11-bit id out of range
        {kOpen, "T200000001AA\r"},                // 29-bit id out of range
        {kOpen, "t1232ABC\r"},                    // odd data digits
        {kOpen, "t1232ABCDEF\r"},                 // more data than the dlc says
        {kOpen, "t1232ABCD04D2\r"},               // a timestamp is not the host's to send
        {kOpen, "t12G1AA\r"},                     // not hex
        {kOpen, "t1232AB\xff" "D\r"},
        {kOpen, "T1ABCDEF08" + std::string(40, '0') + "\r"},  // longer than any command
    };
    for (const auto& c : cases) {
        AdapterRig rig;
        rig.say(c.setup);
        // The whole answer must be a single BEL. The overlong command therefore may not be refused
        // once when it overflows and again at its CR.
        EXPECT_EQ(rig.say(c.command), "\a") << "after " << c.setup << ": " << c.command;
        EXPECT_TRUE(rig.bus.empty()) << c.command;
        // An empty command must get a plain CR, which shows that the refused line was dropped up
        // to its end and left nothing behind in front of the next command.
        EXPECT_EQ(rig.say("\r"), "\r") << "the next command after " << c.command;
    }
}

TEST(SlcanAdapterTest, FullTransmitQueueIsRefusedAndFlagged) {
    AdapterRig rig;
    rig.say("O\r");
    // No room callback is set in this rig, so a well-formed frame that the bus callback turns down
    // is refused straight away instead of being held.
    rig.bus_accepts = false;
    EXPECT_EQ(rig.say("t1232ABCD\r"), "\a");
    EXPECT_EQ(rig.say("F\r"), "F02\r");
    EXPECT_EQ(rig.say("F\r"), "F00\r") << "reading the flags clears them";
}

// With a bus side that reports its room, a frame that finds none is held
// in front of the rest of the host's bytes instead of being refused; what
// cannot go on the bus at all is still refused at once, and counted.
TEST(SlcanAdapterTest, FrameWithNoRoomWaitsAndIsTakenLater) {
    AdapterRig rig;
    bool room = false;
    // The callback reads the local by reference, so changing room below changes what the adapter
    // sees on its next attempt.
    rig.adapter.set_bus_room([&room] { return room; });
    rig.say("O\r");
    const std::string bytes = "t1232ABCD\rV\r";
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    rig.out.clear();
    const size_t taken = rig.adapter.host_bytes(data, bytes.size());
    // The adapter takes the nine characters of t1232ABCD and leaves the CR that would complete the
    // command. The caller keeps the rest and offers it again, so V stays behind the frame.
    EXPECT_EQ(taken, bytes.find('\r')) << "stops at the CR of the waiting frame";
    EXPECT_EQ(rig.out, "");
    EXPECT_TRUE(rig.bus.empty());
    // The next offer starts with that CR. With no room it takes nothing, answers nothing and does
    // not count as a refusal.
    EXPECT_EQ(rig.adapter.host_bytes(data + taken, bytes.size() - taken), 0u) << "still no room";

    room = true;
    // Three bytes are left of the twelve: the CR that releases the frame, then V and its CR. Both
    // answers come from this one call, in the order of the commands.
    EXPECT_EQ(rig.adapter.host_bytes(data + taken, bytes.size() - taken), bytes.size() - taken);
    EXPECT_EQ(rig.out, "z\rV1010\r");
    EXPECT_EQ(rig.bus, (std::vector<Frame>{kStd}));

    // With no room again, a malformed line must still get its BEL at once. Holding it would block
    // the host's later commands behind something that can never be sent.
    room = false;
    for (const std::string& refused : {std::string("t1232ABC\r"), "T1ABCDEF08" + std::string(40, '0') + "\r"})
        EXPECT_EQ(rig.say(refused), "\a") << "malformed: refused, not held: " << refused;
    rig.say("C\r");
    EXPECT_EQ(rig.say("t1232ABCD\r"), "\a") << "closed: refused, not held";
    // Two malformed lines and one frame on a closed channel. The two offers that found no room are
    // not in the count.
    EXPECT_EQ(rig.adapter.frames_refused(), 3u);
    EXPECT_EQ(rig.adapter.frames_taken(), 1u);
}

TEST(SlcanAdapterTest, HostFramesReachTheBusInEitherHexCase) {
    // The ack follows the id's length, not the kind of frame: r gets z as t does, and R gets Z as
    // T does. The case of the hex digits has no effect on either the ack or the frame.
    const struct {
        std::string line, ack;
        Frame frame;
    } cases[] = {
        {"t1232ABCD", "z", kStd},
        {"t1232abcd", "z", kStd},
        {"t1232aBcD", "z", kStd},
        {"t7FF0", "z", make_frame(0x7FF, false, false, {})},
        {"T1ABCDEF080102030405060708", "Z", kExt},
        {"T1abcdef080102030405060708", "Z", kExt},
        {"r7ff3", "z", kStdRtr},
        {"R000000010", "Z", kExtRtr},
    };
    for (const auto& c : cases) {
        AdapterRig rig;
        rig.say("O\r");
        EXPECT_EQ(rig.say(c.line + "\r"), c.ack + "\r") << c.line;
        // Stops the test here if nothing arrived, since the next line indexes the first frame.
        ASSERT_EQ(rig.bus.size(), 1u) << c.line;
        EXPECT_EQ(rig.bus[0], c.frame) << c.line;
    }
}

TEST(SlcanAdapterTest, BusFramesReachTheHostOnlyWhileOpen) {
    AdapterRig rig;
    EXPECT_EQ(rig.from_bus(kStd), "") << "closed";
    rig.say("L\r");
    EXPECT_EQ(rig.from_bus(kStd), "t1232ABCD\r") << "listen-only still hears the bus";
    // The channel is closed before it is opened in normal mode, because an open command on a
    // channel that is already open is answered with BEL.
    rig.say("C\r");
    rig.say("O\r");
    const struct {
        Frame frame;
        std::string line;
    } cases[] = {
        {kStd, "t1232ABCD\r"},
        {kExt, "T1ABCDEF080102030405060708\r"},
        {kStdRtr, "r7FF3\r"},
        {kExtRtr, "R000000010\r"},
    };
    for (const auto& c : cases) EXPECT_EQ(rig.from_bus(c.frame), c.line);
    rig.say("C\r");
    EXPECT_EQ(rig.from_bus(kStd), "") << "closed again";
}

TEST(SlcanAdapterTest, TimestampsOnlyAfterZ1) {
    AdapterRig rig;
    rig.say("Z1\rO\r");
    // 61234 modulo 60000 is 1234, which is 04D2 in hex. The four digits follow the data bytes.
    EXPECT_EQ(rig.from_bus(kStd, 61234), "t1232ABCD04D2\r") << "milliseconds modulo one minute";
    // 59999 is the largest value before the wrap, EA5F in hex. A remote frame has no data, so its
    // timestamp comes straight after the dlc digit.
    EXPECT_EQ(rig.from_bus(kStdRtr, 59999), "r7FF3EA5F\r");
    // Timestamps are switched while the channel is closed, hence the C before Z0 and the O after
    // it. The three answers do not disturb the check because from_bus() clears the output first.
    rig.say("C\rZ0\rO\r");
    EXPECT_EQ(rig.from_bus(kStd, 61234), "t1232ABCD\r");
}

TEST(SlcanAdapterTest, ChannelAtAnotherRateSeesNoFrames) {
    AdapterRig rig;
    rig.say("S6\rO\r");
    EXPECT_FALSE(rig.adapter.rate_matches_bus());
    EXPECT_EQ(rig.from_bus(kStd), "");
    // The host still gets its normal ack although nothing reaches the bus, so an ack from a
    // channel at the wrong rate does not prove that the frame was sent.
    EXPECT_EQ(rig.say("t1232ABCD\r"), "z\r");
    EXPECT_TRUE(rig.bus.empty());
}

// Uses one decoder for the whole string, so a line cut between two feeds is joined from the
// decoder's own state. Just one of the two feeding paths runs, depending on byte_by_byte.
std::vector<Answer> decode(const std::string& bytes, bool byte_by_byte) {
    canlink::slcan::SlcanDecoder d;
    std::vector<Answer> out;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    if (!byte_by_byte) d.feed(p, bytes.size(), out);
    for (size_t i = 0; byte_by_byte && i < bytes.size(); ++i) d.feed(p + i, 1, out);
    return out;
}

TEST(SlcanDecoderTest, SplitsAnswersHoweverTheBytesArrive) {
    using K = Answer::Kind;
    // A CR that ends a line belongs to that line, and a CR with nothing before it is an Ok. So
    // t1232ABCD followed by two CRs and a BEL gives Frame, Ok, Refused. An LF yields no answer and
    // does not spoil the line after it.
    const struct {
        std::string bytes;
        std::vector<K> kinds;
    } cases[] = {
        {"\r", {K::Ok}},
        {"\a", {K::Refused}},
        {"z\rZ\r", {K::Sent, K::Sent}},
        {"V1010\rNOR01\rF00\r", {K::Text, K::Text, K::Text}},
        {"t1232ABCD\r\r\a", {K::Frame, K::Ok, K::Refused}},
        {"t1239\rT12\rt1232ABC\r", {K::Malformed, K::Malformed, K::Malformed}},
        {"t12\at1232ABCD\r", {K::Refused, K::Frame}},  // BEL ends a broken line
        {"\r\nt1232ABCD\r\n", {K::Ok, K::Frame}},
    };
    // Each string is decoded in one piece and again one byte at a time; the kinds must not depend
    // on where a read happened to end.
    for (const auto& c : cases)
        for (bool bytewise : {false, true}) {
            std::vector<K> kinds;
            for (const Answer& a : decode(c.bytes, bytewise)) kinds.push_back(a.kind);
            EXPECT_EQ(kinds, c.kinds) << c.bytes << (bytewise ? " byte by byte" : "");
        }
}

TEST(SlcanDecoderTest, ReadsFramesAndTimestampsInEitherCase) {
    // A timestamp is recognised by four digits beyond what the dlc calls for. In r7FF30001 the 3
    // is the dlc, a remote frame carries no data, and so 0001 is a timestamp of 1.
    const struct {
        std::string line;
        Frame frame;
        std::optional<uint16_t> timestamp;
    } cases[] = {
        {"t1232abcd", kStd, std::nullopt},
        {"t1232ABCD04d2", kStd, 0x04D2},
        {"T1ABCDEF080102030405060708EA5F", kExt, 0xEA5F},
        {"r7FF3", kStdRtr, std::nullopt},
        {"r7FF30001", kStdRtr, 1},
        {"R000000010", kExtRtr, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto answers = decode(c.line + "\r", false);
        ASSERT_EQ(answers.size(), 1u);
        ASSERT_EQ(answers[0].kind, Answer::Kind::Frame) << c.line;
        EXPECT_EQ(answers[0].frame, c.frame) << c.line;
        EXPECT_EQ(answers[0].timestamp_ms, c.timestamp) << c.line;
    }
}

TEST(SlcanCodecTest, EncodedFramesDecodeToThemselves) {
    // Besides the shared frames this takes the two ends of the id range: 0 in 11 bits, which must
    // keep its leading zeros, and the highest 29-bit id.
    const Frame frames[] = {kStd, kExt, kStdRtr, kExtRtr, make_frame(0, false, false, {}),
                            make_frame(canlink::kMaxExtendedId, true, false, {0xFF})};
    for (const Frame& f : frames) {
        const std::string line = canlink::slcan::encode_frame(f);
        const auto answers = decode(line, false);
        ASSERT_EQ(answers.size(), 1u) << line;
        EXPECT_EQ(answers[0].kind, Answer::Kind::Frame) << line;
        EXPECT_EQ(answers[0].frame, f) << line;
    }
    EXPECT_EQ(canlink::slcan::encode_frame(kStd), "t1232ABCD\r");
    // What has no valid line encodes to an empty string: an id one above 0x7FF, an id one above
    // the 29-bit maximum, and a dlc of 9.
    for (const Frame& bad : {make_frame(0x800, false, false, {}), make_frame(0x20000000, true, false, {}),
                             make_frame(1, false, true, {}, 9)})
        EXPECT_EQ(canlink::slcan::encode_frame(bad), "");
}

TEST(CandumpTest, LinesRoundTrip) {
    // Times are whole microseconds, split into seconds and exactly six decimals, so 5 becomes
    // 0.000005. The width of the id tells the formats apart: three digits for 11 bits, eight for
    // 29 bits. A remote frame with dlc 0 is written as a bare R.
    const struct {
        canlink::CandumpEntry entry;
        std::string line;
    } cases[] = {
        {{1700000000123456, "can0", kStd}, "(1700000000.123456) can0 123#ABCD"},
        {{1700000000000001, "can0", kExt}, "(1700000000.000001) can0 1ABCDEF0#0102030405060708"},
        {{5, "vcan1", kStdRtr}, "(0.000005) vcan1 7FF#R3"},
        {{0, "can0", kExtRtr}, "(0.000000) can0 00000001#R"},
        {{42000000, "can0", make_frame(0x10, false, false, {})}, "(42.000000) can0 010#"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canlink::candump_line(c.entry), c.line);
        // The newline is added because lines read from a log file still carry theirs; the parser
        // has to accept it.
        const auto back = canlink::parse_candump_line(c.line + "\n");
        ASSERT_TRUE(back) << c.line;
        EXPECT_EQ(back->time_us, c.entry.time_us);
        EXPECT_EQ(back->iface, c.entry.iface);
        EXPECT_EQ(back->frame, c.entry.frame) << c.line;
    }
}

TEST(CandumpTest, ParserTakesOtherSpellingsAndRejectsJunk) {
    // Rows without a frame must be rejected outright, not repaired. An id of four digits is
    // neither of the two widths, 800 and 20000000 have the right width but exceed their ranges,
    // and a dot may stand between data bytes but not in front of the first.
    const struct {
        std::string line;
        std::optional<Frame> frame;
    } cases[] = {
        {"(1.000000) can0 123#abcd", kStd},
        {"(1.000000) can0 123#AB.CD", kStd},
        {"(1.000000) can0 7ff#r3", kStdRtr},
        {"1.000000 can0 123#ABCD", std::nullopt},
        {"(1.0) can0 123#ABCD", std::nullopt},
        {"(1.000000) can0 1234#ABCD", std::nullopt},
        {"(1.000000) can0 800#", std::nullopt},
        {"(1.000000) can0 20000000#", std::nullopt},
        {"(1.000000) can0 123#ABC", std::nullopt},
        {"(1.000000) can0 123#001122334455667788", std::nullopt},
        {"(1.000000) can0 123#R9", std::nullopt},
        {"(1.000000) can0 123#.AB", std::nullopt},
        {"(1.000000) 123#AB", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto e = canlink::parse_candump_line(c.line);
        // Asserting that both sides agree makes it valid to read the expected frame whenever the
        // parser returned one.
        ASSERT_EQ(e.has_value(), c.frame.has_value()) << c.line;
        if (e) {
            EXPECT_EQ(e->frame, *c.frame) << c.line;
        }
    }
}

// What the host tools see of the modelled bus: a classic frame crosses
// unchanged either way, a remote frame keeps its dlc, and a frame longer
// than a classic one (an FD frame, or a dlc above 8) arrives as its first 8
// bytes, never more.
TEST(WireFrameTest, FramesCrossToTheBusModelAndBack) {
    EXPECT_EQ(canlink::from_wire(canlink::to_wire(kStd)), kStd);
    EXPECT_EQ(canlink::from_wire(canlink::to_wire(kExt)), kExt);
    const Frame remote = make_frame(0x123, false, true, {}, 5);
    EXPECT_EQ(canlink::from_wire(canlink::to_wire(remote)), remote);

    // An FD dlc above 8 is a code and not a byte count: 9 stands for 12 bytes and 15 for 64. The
    // classic row has a dlc above 8 without being an FD frame, and there too the result must be a
    // dlc of 8.
    const struct {
        const char* name;
        bool fdf;
        uint8_t dlc;
    } rows[] = {{"FD, 64 bytes", true, 15}, {"FD, 12 bytes", true, 9}, {"classic, dlc 12", false, 12}};
    for (const auto& row : rows) {
        sim::CanWireFrame w;
        w.id = 0x1ABCDE;
        w.extended = true;
        w.fdf = row.fdf;
        w.dlc = row.dlc;
        // Numbering the bytes from 1 shows which ones survive: the expected frame holds 1 to 8, so
        // taking any other eight would fail.
        for (uint8_t i = 0; i < sizeof w.data; ++i) w.data[i] = uint8_t(i + 1);
        const Frame f = canlink::from_wire(w);
        EXPECT_EQ(f, make_frame(0x1ABCDE, true, false, {1, 2, 3, 4, 5, 6, 7, 8})) << row.name;
    }
}

TEST(CandumpTest, LogFileReadsBackLineByLine) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir_template[] = "/tmp/canlink_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string path = std::string(dir_template) + "/bus.log";
    std::string error;
    {
        // The log lives in a block of its own so that it is destroyed before the file is opened
        // again for reading.
        auto log = canlink::CandumpLog::open(path, "can0", error);
        ASSERT_TRUE(log) << error;
        EXPECT_TRUE(log->write(kStd, 1000001));
        EXPECT_TRUE(log->write(kExt, 1000002));
        // A frame that cannot be written as a line is reported as false and must leave no trace in
        // the file; the read-back below expects the two valid frames and nothing else.
        EXPECT_FALSE(log->write(make_frame(0x800, false, false, {}), 1000003));
    }
    std::FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::vector<Frame> frames;
    char line[128];
    while (std::fgets(line, sizeof line, f)) {
        const auto e = canlink::parse_candump_line(line);
        ASSERT_TRUE(e) << line;
        frames.push_back(e->frame);
    }
    std::fclose(f);
    EXPECT_EQ(frames, (std::vector<Frame>{kStd, kExt}));
    EXPECT_FALSE(canlink::CandumpLog::open(std::string(dir_template) + "/no/such/dir/x.log", "can0", error));
    // The file goes first, because rmdir removes a directory only when it is empty.
    std::remove(path.c_str());
    rmdir(dir_template);
}

// The emulated adapter on a real pty, serviced from the test's thread; the
// host end is opened by path as a driver would.
class SlcanPtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir_), nullptr);
        link_ = std::string(dir_) + "/ttyCAN";
        pty_ = open_pty(canlink::SlcanPty::kDefaultMaxPending);
        ASSERT_TRUE(pty_);
    }
    void TearDown() override {
        // The pty's destructor removes the link, which has to be gone before rmdir can succeed.
        pty_.reset();
        rmdir(dir_);
    }
    // The bus side built here takes and records whatever it is given. Passing room adds a say in
    // when frames are handed over; left null, the adapter never has to wait. A failure is noted
    // here, but the null pointer is still returned, so callers assert on it.
    std::unique_ptr<canlink::SlcanPty> open_pty(size_t max_pending,
                                                canlink::slcan::SlcanAdapter::BusRoom room = nullptr) {
        std::string error;
        auto p = canlink::SlcanPty::open(
            link_, {},
            [this](const Frame& f) {
                bus_.push_back(f);
                return true;
            },
            error, max_pending, std::move(room));
        EXPECT_TRUE(p) << error;
        return p;
    }
    // Services the pty until `done` holds, waiting on its master between
    // passes; false if it never does within a generous bound.
    template <typename Pred>
    bool service_until(Pred done) {
        // 500 passes of at most 10 ms make about five seconds of waiting at the outside.
        constexpr int kPasses = 500, kWaitMs = 10;
        for (int i = 0; i < kPasses && !done(); ++i) {
            pollfd p{pty_->master_fd(), POLLIN, 0};
            poll(&p, 1, kWaitMs);
            // Runs on each pass whether or not poll saw input, since the adapter's side may also
            // have output waiting to go to the host. The result of poll is not needed; it merely
            // paces the loop.
            pty_->service();
        }
        return done();
    }
    std::unique_ptr<canlink::SlcanTransport> open_transport(std::string& error) {
        // Opening waits for the adapter's answers, and those are produced by this thread when it
        // services the pty. Done on one thread it would wait for itself, so the opening runs on
        // another while this one services.
        auto opening = std::async(std::launch::async, [&] { return canlink::SlcanTransport::open(link_, {}, error); });
        service_until([&] { return opening.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        // Waits for the other thread to finish, so the references it holds to error and link_ stay
        // valid and error can be read by the caller afterwards.
        return opening.get();
    }
    // Collects until the line has been quiet for 50 ms, or until end of file or an error. The poll
    // before each read keeps it from blocking on a blocking descriptor, at the price of at least
    // 50 ms per call when the line stays open.
    std::string read_host(int fd) {
        std::string got;
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) return got;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return got;
            got.append(buf, size_t(n));
        }
    }

    char dir_[32] = "/tmp/canlink_pty_XXXXXX";
    std::string link_;
    std::vector<Frame> bus_;
    std::unique_ptr<canlink::SlcanPty> pty_;
};

TEST_F(SlcanPtyTest, TransportOpensTheAdapterAndExchangesFrames) {
    std::string error;
    auto t = open_transport(error);
    ASSERT_TRUE(t) << error;
    EXPECT_TRUE(pty_->adapter().is_open());
    EXPECT_EQ(pty_->adapter().bit_rate_code(), canlink::slcan::kBitRate1M);
    EXPECT_EQ(t->name(), "slcan:" + link_);

    // Frames leave as the adapter answers the ones before them, while the
    // transport is pumped.
    for (const Frame& f : {kStd, kExt, kStdRtr}) ASSERT_TRUE(t->send(f));
    // The condition itself pumps the transport while service_until() runs the adapter, so both
    // ends advance in turn on one thread.
    ASSERT_TRUE(service_until([&] {
        t->receive(0);
        return bus_.size() == 3;
    }));
    EXPECT_EQ(bus_, (std::vector<Frame>{kStd, kExt, kStdRtr}));

    // These go to the host from the call itself, so the transport can read them without another
    // service pass.
    for (const Frame& f : {kExtRtr, kStd}) pty_->bus_frame(f, 0);
    EXPECT_EQ(t->receive(1000), kExtRtr);
    EXPECT_EQ(t->receive(1000), kStd);
    EXPECT_EQ(t->receive(0), std::nullopt);
    EXPECT_EQ(t->refused(), 0u);

    std::string busy;
    // Called directly on this thread, with nobody servicing the pty: a second open has to fail on
    // the port being in use, before it would wait for any answer.
    EXPECT_FALSE(canlink::SlcanTransport::open(link_, {}, busy));
    EXPECT_NE(busy.find("port busy"), std::string::npos) << busy;

    t->close();
    // The adapter learns of the close only when its input is serviced, so its state is waited for
    // and not checked straight away.
    EXPECT_TRUE(service_until([&] { return !pty_->adapter().is_open(); }));
    EXPECT_FALSE(t->send(kStd));
    EXPECT_EQ(t->receive(0), std::nullopt);
    t.reset();
    auto again = open_transport(error);
    EXPECT_TRUE(again) << "the port is free after close: " << error;
}

TEST_F(SlcanPtyTest, RawFromCreation) {
    // A host that opens the path and never touches its settings: answers
    // come through with CR intact, and nothing it is sent is echoed back to
    // the adapter as if the host had typed it.
    const int host = ::open(link_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(host, 0);
    ASSERT_EQ(::write(host, "V\rO\r", 4), 4);
    ASSERT_TRUE(service_until([&] { return pty_->adapter().is_open(); }));
    pty_->bus_frame(kStd, 0);
    // The answer to V, the bare CR that answers O, and then the frame. A terminal left in its
    // default mode would have changed the CRs on the way.
    EXPECT_EQ(read_host(host), "V1010\r\rt1232ABCD\r");
    // One more pass reads whatever an echo would have put in the adapter's input. The channel is
    // open, so an echoed t1232ABCD would be taken as a host frame and land on the bus.
    pty_->service();
    EXPECT_TRUE(bus_.empty());
    EXPECT_EQ(read_host(host), "") << "no answer to an echo";
    ::close(host);
}

TEST_F(SlcanPtyTest, HostThatStopsReadingLosesWholeFramesOnly) {
    pty_.reset();  // its destructor removes the link the new one makes
    // A small limit on pending output makes the drops begin soon after the kernel's buffer is
    // full.
    pty_ = open_pty(256);
    ASSERT_TRUE(pty_);
    const int host = ::open(link_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(host, 0);
    ASSERT_EQ(::write(host, "O\r", 2), 2);
    ASSERT_TRUE(service_until([&] { return pty_->adapter().is_open(); }));
    ASSERT_EQ(read_host(host), "\r");

    // Far more than the pty buffers while nobody reads.
    constexpr uint64_t kFrames = 20000;
    for (uint64_t i = 0; i < kFrames; ++i) pty_->bus_frame(kExt, i);
    const auto& st = pty_->stats();
    EXPECT_GT(st.frames_dropped, 0u);
    // A frame is either passed on or dropped, with none lost from the count. st refers to the live
    // counters, so it can be read again after the host has drained the pty.
    EXPECT_EQ(st.frames_to_host + st.frames_dropped, kFrames);

    ASSERT_EQ(::write(host, "F\r", 2), 2);
    std::string got;
    // The status answer is queued behind the frames still on their way, so the host has to read
    // and the pty be serviced in turn. The search includes the CR in front because F0 also occurs
    // inside the frame's own id, 1ABCDEF0.
    for (int i = 0; i < 100 && got.find("\rF0") == std::string::npos; ++i) {
        pty_->service();
        got += read_host(host);
    }
    std::vector<Answer> answers = decode(got, false);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().text, "F08") << "data overrun reported";
    answers.pop_back();
    // With the status answer taken off, the lines that arrived must match the count of frames
    // passed on; a frame cut in the middle would show up as a malformed answer in the check that
    // follows.
    EXPECT_EQ(answers.size(), st.frames_to_host);
    for (const Answer& a : answers) ASSERT_EQ(a.kind, Answer::Kind::Frame) << a.text;
    ::close(host);
}

// A host that writes faster than the bus side takes: the bus side here
// takes `limit` frames, raised step by step as a bus would drain a queue.
// The host's writes block (EAGAIN on its non-blocking descriptor) once the
// pty's own buffer is full; no frame is refused or lost, and all reach the
// bus in the order written.
TEST_F(SlcanPtyTest, WriterFasterThanTheBusIsHeldBackNotRefused) {
    pty_.reset();
    size_t limit = 64;
    // The room callback looks at what has already reached the bus, so raising limit later lets
    // held frames through on the next service pass.
    pty_ = open_pty(canlink::SlcanPty::kDefaultMaxPending, [&] { return bus_.size() < limit; });
    ASSERT_TRUE(pty_);
    // This thread is both the writer and the one that services the pty. A blocking write on a full
    // buffer would stop it for good.
    const int host = ::open(link_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(host, 0);
    ASSERT_EQ(::write(host, "O\r", 2), 2);
    ASSERT_TRUE(service_until([&] { return pty_->adapter().is_open(); }));

    constexpr size_t kFrames = 2000;  // some 54 KB: more than the pty buffers
    std::vector<Frame> written;
    std::string bytes;
    for (size_t i = 0; i < kFrames; ++i) {
        Frame f = kExt;
        // Numbering the ids makes a lost, repeated or reordered frame visible when the whole
        // sequence is compared.
        f.id = uint32_t(i);
        written.push_back(f);
        bytes += canlink::slcan::encode_frame(f);
    }
    size_t sent = 0;
    const auto write_some = [&] {
        // A write may take part of the bytes and end inside a frame. sent remembers the position,
        // so the next write goes on from there.
        const ssize_t n = ::write(host, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) sent += size_t(n);
        return n > 0;
    };
    while (sent < bytes.size() && write_some()) pty_->service();
    ASSERT_LT(sent, bytes.size()) << "the writer was never held back";
    // errno still belongs to the failed write, because the loop above ends on it without another
    // service pass.
    EXPECT_EQ(errno, EAGAIN);
    std::string answers = read_host(host);
    EXPECT_EQ(bus_.size(), limit) << "the bus side took what it had room for";
    EXPECT_GT(pty_->held(), 0u);

    // Room grows by 50 frames a pass from 64, so about 39 passes are enough for 2000; the limit of
    // 10000 just keeps a stuck test from running forever.
    for (int pass = 0; pass < 10000 && bus_.size() < kFrames; ++pass) {
        limit += 50;
        // This may fail with EAGAIN again. That is harmless, as nothing is counted as sent and the
        // next pass tries the same bytes.
        if (sent < bytes.size()) write_some();
        pty_->service();
        answers += read_host(host);
    }
    answers += read_host(host);
    EXPECT_EQ(bus_, written);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), '\a'), 0);
    // One Z for each frame. The answer to O is a bare CR and the frames written are not echoed, so
    // neither adds to the count.
    EXPECT_EQ(size_t(std::count(answers.begin(), answers.end(), 'Z')), written.size());
    EXPECT_EQ(pty_->adapter().frames_refused(), 0u);
    EXPECT_EQ(pty_->held(), 0u);
    ::close(host);
}

TEST_F(SlcanPtyTest, TransportReportsWhatItCannotOpen) {
    // A terminal where nothing answers, and a path that is no device.
    const std::string plain = std::string(dir_) + "/plain";
    std::FILE* pf = std::fopen(plain.c_str(), "w");
    ASSERT_NE(pf, nullptr);
    std::fclose(pf);
    // The master is held open but never read, so the terminal opens normally and the failure has
    // to come from the missing answer.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const struct {
        std::string path, error;
    } cases[] = {
        {ptsname(master), "no answer from an SLCAN adapter"},
        {std::string(dir_) + "/missing", "cannot open"},
        {plain, "not a serial device"},
    };
    canlink::SlcanOptions quick;
    // Shortens the wait for the silent terminal, the one case here that has to run into the
    // timeout.
    quick.answer_timeout_ms = 50;
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(canlink::SlcanTransport::open(c.path, quick, error)) << c.path;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.path << ": " << error;
    }
    ::close(master);
    // TearDown() can remove the directory only if this file is gone.
    std::remove(plain.c_str());
}

// The transport against an adapter that refuses frames, on a pty serviced
// by its own thread; the bus is what the adapter took.
class SlcanRefusalTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir_), nullptr);
        link_ = std::string(dir_) + "/ttyRefusing";
    }
    void TearDown() override {
        // Ends the adapter before the rest of the fixture goes, since its thread calls back into
        // mutex_ and bus_.
        adapter_.reset();
        rmdir(dir_);
    }
    // refuse_every of 0 refuses nothing and 1 refuses every frame. The transport can be opened
    // directly on this thread because the adapter answers from its own.
    std::unique_ptr<canlink::SlcanTransport> open(unsigned refuse_every, const canlink::SlcanOptions& options = {}) {
        adapter_ = std::make_unique<testsupport::RefusingSlcanAdapter>(
            refuse_every,
            [this](const Frame& f) {
                // The callback runs on the adapter's thread while the test may be reading bus_.
                std::lock_guard<std::mutex> lock(mutex_);
                bus_.push_back(f);
            },
            [] { return std::optional<Frame>(); });
        std::string error;
        EXPECT_TRUE(adapter_->open(link_, error)) << error;
        auto t = canlink::SlcanTransport::open(link_, options, error);
        EXPECT_TRUE(t) << error;
        return t;
    }
    // Runs the transport until it holds nothing or `patience_ms` passed.
    static void drain(canlink::FrameTransport& t, int patience_ms = 5000) {
        // Counts 5 ms per call even when receive() returns sooner, so the default patience means
        // at most 1000 calls. Frames received meanwhile are thrown away, which suits these tests
        // as the adapter is given none to deliver.
        for (int waited = 0; t.backlog() > 0 && waited < patience_ms; waited += 5) t.receive(5);
    }
    std::vector<Frame> bus() {
        // Returns a copy made under the lock, so the caller can compare it while the adapter's
        // thread is still running.
        std::lock_guard<std::mutex> lock(mutex_);
        return bus_;
    }

    char dir_[32] = "/tmp/canlink_ref_XXXXXX";
    std::string link_;
    std::mutex mutex_;
    std::vector<Frame> bus_;
    std::unique_ptr<testsupport::RefusingSlcanAdapter> adapter_;
};

// Frames of one identifier, numbered, as the frames of consecutive
// transfers from one node to another are: the bus must get each once, in
// the order sent.
TEST_F(SlcanRefusalTest, RefusedFramesAreSentAgainInOrder) {
    auto t = open(3);
    ASSERT_TRUE(t);
    std::vector<Frame> sent;
    // The first byte is the running number, which stays unique as 200 is below 256; the second
    // wraps modulo 256.
    for (uint8_t i = 0; i < 200; ++i) sent.push_back(make_frame(0x1E0A7E, true, false, {i, uint8_t(i * 7)}));
    for (const Frame& f : sent) ASSERT_TRUE(t->send(f));
    drain(*t);
    EXPECT_EQ(t->backlog(), 0u);
    // Stops the adapter's thread first, so the bus and the counters no longer change while they
    // are compared.
    adapter_->stop();
    EXPECT_EQ(bus(), sent);
    // With one command in three refused, 200 accepted frames take about 299 commands, 99 of them
    // refused, and 200 / 2 - 1 is 99.
    EXPECT_GE(adapter_->refused(), sent.size() / 2 - 1);  // each refused frame's retry counts as a command
    EXPECT_EQ(t->stats().refused, adapter_->refused());
    EXPECT_EQ(t->stats().resent, adapter_->refused());
    // No frame may pass an earlier one that was refused: with a single id, the receiver could not
    // tell the right order.
    EXPECT_EQ(t->stats().overtaken, 0u);
    EXPECT_EQ(t->stats().dropped, 0u);
}

TEST_F(SlcanRefusalTest, AnAdapterThatRefusesEverythingIsReportedAndNotWaitedForForever) {
    canlink::SlcanOptions quick;
    quick.give_up_ms = 100;
    auto t = open(1, quick);
    ASSERT_TRUE(t);
    for (uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(t->send(make_frame(0x100, false, false, {i})));
    drain(*t);
    EXPECT_EQ(t->backlog(), 0u);
    EXPECT_EQ(t->stats().dropped, 5u);
    EXPECT_NE(t->take_notice().find("refused every frame for 100 ms"), std::string::npos);
    EXPECT_EQ(t->take_notice(), "") << "said once";
    EXPECT_TRUE(bus().empty());
    // An adapter that refuses is still there: the frames are dropped and a notice is given, but
    // the link does not count as failed.
    EXPECT_EQ(t->failure(), "");
}

// The transport reads in chunks; a raw terminal answers a read with
// nothing left as end of file would (0), which must not end the link.
TEST_F(SlcanRefusalTest, AnswersThatFillAWholeReadAreNotTheEndOfTheDevice) {
    auto t = open(0);
    ASSERT_TRUE(t);
    // With the adapter's thread stopped, the test alone writes on the master and decides exactly
    // which bytes the transport finds.
    adapter_->stop();
    std::string bytes;
    while (bytes.size() + 6 <= 256) bytes += "t1230\r";  // the transport's read chunk, exactly
    // 42 lines of six bytes make 252, and four bare CRs fill the chunk to 256. They decode as
    // plain answers, so the number of frames stays 42.
    bytes.append(256 - bytes.size(), '\r');
    ASSERT_EQ(::write(adapter_->master_fd(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
    size_t frames = 0;
    while (t->receive(100)) ++frames;
    EXPECT_EQ(frames, 42u);
    EXPECT_EQ(t->failure(), "");
}

TEST_F(SlcanRefusalTest, AnAdapterThatGoesAwayIsAFailureNotSilence) {
    auto t = open(0);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->send(kExt));
    // Lets the adapter answer the frame first, so nothing is outstanding when the device
    // disappears.
    drain(*t);
    adapter_->stop(true);
    EXPECT_EQ(t->receive(200), std::nullopt);
    EXPECT_NE(t->failure().find("went away"), std::string::npos) << t->failure();
    EXPECT_FALSE(t->send(kExt));
    t->close();  // nothing left to tell the adapter: must not wait or throw
}

TEST(SocketCanTest, OpenFailsWithAClearReason) {
    // Finds out whether this kernel offers CAN sockets at all, since the reason expected for a
    // missing interface depends on it.
    const int probe = socket(PF_CAN, SOCK_RAW, 1);
    const bool have_af_can = probe >= 0;
    if (have_af_can) ::close(probe);
    // The first two names are turned down for their form, whatever the kernel supports: one is
    // empty, the other has 26 characters where Linux allows 15.
    const struct {
        std::string iface, error;
    } cases[] = {
        {"", "not a network interface name"},
        {"an-interface-name-too-long", "not a network interface name"},
        {"orvelnone0", have_af_can ? "no CAN interface orvelnone0" : canlink::kNoSocketCan},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(canlink::SocketCanTransport::open(c.iface, error)) << c.iface;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.iface << ": " << error;
    }
}

}  // namespace
