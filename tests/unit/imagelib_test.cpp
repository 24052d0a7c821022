// tools/imagelib and bl_image: stamping and its refusals, the info report,
// and that the prediction agrees with the firmware's own check and start.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "app_image.h"
#include "bl_image_cli.h"
#include "board/board_config.h"
#include "board_fixture.h"
#include "host_process.h"
#include "bootloader/CheckFirmware.h"
#include "bootloader/bl_protocol.h"
#include "bootloader/crc.h"
#include "imagelib.h"

namespace {

using imagelib::Bytes;
using imagelib::Form;
using imagelib::StampError;

// Checks that the host-side image code and the firmware reach the same verdict about an
// application image. The tests build images in memory, by unstamped() or from named fixtures, then
// stamp, cut or alter them and compare imagelib's answers with crc32_small, check_good_firmware
// and jump_to_app. The command-line tests call bl_image_main in this process on files in the
// temporary directory and judge it by exit code, stdout, stderr and the bytes left on disk. kBoard
// is the board type of this build, which both the fixtures and the firmware check are given.
const uint16_t kBoard = uint16_t(board_info.board_type);

TEST(ImageLibCrc, AgreesWithTheLoadersBitwiseCrc) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    Bytes data(1000);
    for (auto& b : data) b = uint8_t(rng());
    // Length 0 must return the start value's CRC without reading data; 1 and 3 are shorter than a
    // word, where an implementation that works on larger units would go wrong first.
    for (size_t len : {size_t(0), size_t(1), size_t(3), size_t(1000)}) {
        EXPECT_EQ(imagelib::crc32(0, data.data(), len), crc32_small(0, data.data(), uint32_t(len))) << len;
    }
    // A start value other than zero shows that both carry a running CRC in the same way, which the
    // rows above, all starting from 0, can't show.
    EXPECT_EQ(imagelib::crc32(0x12345678, data.data(), 17), crc32_small(0x12345678, data.data(), 17));
}

// An unstamped build output: a vector table, code, a descriptor with zeros
// in the fields the stamp fills.
Bytes unstamped(Form form, uint32_t length, uint32_t at) {
    // The filler also decides the vector table: its first two words become 0x11111111, so a
    // stamped image passes the check but has no usable entry address.
    Bytes image(length, 0x11);
    const imagelib::Layout& l = imagelib::layout(form);
    // The copy has no bound of its own: the caller must leave room for the whole signature after
    // `at`.
    std::copy(l.signature.begin(), l.signature.end(), image.begin() + at);
    // Zeroing starts after the 8 signature bytes. The test against length lets a descriptor run
    // past the end of the image, as the "ends inside" rows need: with length 0x100 + 35 and at
    // 0x100 it stops after byte 34.
    for (uint32_t i = 8; i < l.size && at + i < length; i++) image[at + i] = 0;
    return image;
}

// Works on its own copy, so the caller's image keeps its length.
Bytes cut(Bytes image, size_t length) {
    image.resize(length);
    return image;
}

// Each row has one defect. The cut at 0x104 leaves 4 bytes of the signature that starts at 0x100,
// which must count as no signature and not as a short descriptor; the last row is one byte over
// the area.
TEST(ImageLibStamp, RefusalsLeaveTheImageUnchanged) {
    struct Row {
        const char* what;
        Bytes image;
        StampError expected;
    } rows[] = {
        {"no signature", Bytes(0x400, 0x11), StampError::NoSignature},
        {"signature cut by the end", cut(unstamped(Form::A, 0x200, 0x100), 0x104), StampError::NoSignature},
        {"ends inside form A", unstamped(Form::A, 0x100 + 35, 0x100), StampError::TooShort},
        {"ends inside form B", unstamped(Form::B, 0x100 + 111, 0x100), StampError::TooShort},
        {"larger than the area", unstamped(Form::A, imagelib::kAppAreaSize + 1, 0x100), StampError::TooLarge},
    };
    for (Row& r : rows) {
        SCOPED_TRACE(r.what);
        // stamp() edits the image in place, so the comparison needs a copy taken before the call.
        const Bytes before = r.image;
        EXPECT_EQ(imagelib::stamp(r.image, kBoard), r.expected);
        EXPECT_EQ(r.image, before);
        EXPECT_STRNE(imagelib::stamp_error_text(r.expected), "");
    }
}

// Form A is looked for before form B, wherever they lie: in the third row form B sits at 0x40 and
// form A at 0x200, and form A must be the one filled.
TEST(ImageLibStamp, FillsTheDescriptorTheLoaderExaminesFirst) {
    struct Row {
        const char* what;
        Bytes image;
        Form form;
        uint32_t at;
    } rows[] = {
        {"form A alone", unstamped(Form::A, 0x300, 0x100), Form::A, 0x100},
        {"form B alone, descriptor ends the image", unstamped(Form::B, 0x100 + 112, 0x100), Form::B, 0x100},
        {"form A after form B", unstamped(Form::B, 0x400, 0x40), Form::A, 0x200},
        {"whole area", unstamped(Form::A, imagelib::kAppAreaSize, 0x100), Form::A, 0x100},
    };
    const imagelib::Layout& a = imagelib::layout(Form::A);
    // Only the signature is added here; the rest of that descriptor stays 0x11 until the stamp
    // writes its fields. 0x200 lies well past form B, which ends at 0x40 + 112 = 0xB0.
    std::copy(a.signature.begin(), a.signature.end(), rows[2].image.begin() + 0x200);
    for (Row& r : rows) {
        SCOPED_TRACE(r.what);
        imagelib::Descriptor d{};
        ASSERT_EQ(imagelib::stamp(r.image, 0x0abc, &d), StampError::None);
        EXPECT_EQ(d.form, r.form);
        EXPECT_EQ(d.offset, r.at);
        // Searching the bytes again proves that the values reached the image, not just the
        // descriptor that stamp() handed back.
        const auto found = imagelib::find_descriptor(r.image, r.form);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->image_length, r.image.size());
        EXPECT_EQ(found->board_type, 0x0abc);
        // The CRCs the stamp wrote are those of the loader's own CRC.
        const imagelib::Layout& l = imagelib::layout(r.form);
        // The head CRC runs from byte 0 through the 8 signature bytes: 0x108 bytes for a
        // descriptor at 0x100.
        EXPECT_EQ(found->crc_head, crc32_small(0, r.image.data(), r.at + 8));
        // Bytes from at + 8 up to this offset belong to neither CRC, so writing the CRCs there
        // can't change what they cover.
        const uint32_t tail = r.at + l.excluded_end;
        EXPECT_EQ(found->crc_tail, crc32_small(0, r.image.data() + tail, uint32_t(r.image.size()) - tail));
        // The board type must be the one stamped above, otherwise the prediction would be a wrong
        // board and not a valid image.
        EXPECT_EQ(imagelib::predict(r.image, 0x0abc).result, imagelib::Result::ImageValid);
    }
}

// bl_image's prediction for every named image is what the firmware does
// with it on the modelled board.
class PredictionAgrees : public BoardTest {};

TEST_F(PredictionAgrees, OnEveryFixture) {
    for (const std::string& name : imagelib::fixture_names()) {
        SCOPED_TRACE(name);
        // The framework calls SetUp once per test, not once per image. Calling it again gives each
        // fixture a newly set up board instead of what the previous image left behind.
        SetUp();
        const imagelib::Fixture f = imagelib::fixture(name, kBoard);
        const imagelib::Prediction p = imagelib::predict(f.image, kBoard);
        EXPECT_EQ(p.result, f.result);
        testsupport::write_app_image(f.image);
        // Static, because the lambda captures nothing and can still reach it.
        static FirmwareCheckResult r;
        ASSERT_EQ(run([] { r = check_good_firmware(); }).kind, sim::BootEnd::Returned);
        // The firmware and imagelib have separate enums, compared here by number: a result added
        // or moved in one must be matched in the other.
        EXPECT_EQ(unsigned(r), unsigned(p.result));
        const sim::BootEnd end = run([] { jump_to_app(); });
        // A valid check alone is not enough: an image can pass it and still have an entry address
        // that keeps it from starting.
        const bool predicted_start = p.result == imagelib::Result::ImageValid && p.start == imagelib::Start::Starts;
        // Comparing the two booleans catches both errors, a start that was not predicted and a
        // predicted start that did not happen.
        EXPECT_EQ(end.kind == sim::BootEnd::AppStarted, predicted_start) << sim::end_name(end.kind);
    }
}

// ---- the command line ----

class BlImageCli : public ::testing::Test {
protected:
    std::string path(const char* name) {
        return ::testing::TempDir() + "bl_image_" + std::to_string(::getpid()) + "_" + name;
    }
    void write(const std::string& file, const Bytes& data) {
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    }
    Bytes read(const std::string& file) {
        std::ifstream f(file, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // Runs bl_image with the given arguments; out and err get its output.
    int cli(std::vector<std::string> args) {
        args.insert(args.begin(), "bl_image");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int rc = bl_image_main(int(argv.size()), argv.data());
        out = ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
        return rc;
    }
    std::string out, err;
};

TEST_F(BlImageCli, StampThenInfoReportsAValidImage) {
    const std::string in = path("app.bin"), stamped = path("stamped.bin");
    write(in, unstamped(Form::A, 0x300, 0x100));
    ASSERT_EQ(cli({"stamp", in, "--board-type", "0x131", "-o", stamped}), 0) << err;
    EXPECT_EQ(read(in), unstamped(Form::A, 0x300, 0x100)) << "-o leaves the input alone";
    EXPECT_EQ(imagelib::predict(read(stamped), 0x131).result, imagelib::Result::ImageValid);

    // The vector table of this image is 0x11 bytes: valid, but not started.
    EXPECT_EQ(cli({"info", stamped, "--board-type", "305"}), 1);
    EXPECT_NE(out.find("form A at offset 0x100"), std::string::npos) << out;
    EXPECT_NE(out.find("result ImageValid (0)"), std::string::npos) << out;
    EXPECT_NE(out.find("would NOT start this image: the check passes, but its entry address lies outside"),
              std::string::npos)
        << out;

    EXPECT_EQ(cli({"info", stamped, "--board-type", "0x132"}), 1);
    EXPECT_NE(out.find("result WrongBoardType (12)"), std::string::npos) << out;
}

TEST_F(BlImageCli, InfoOfAStartableImageExitsZero) {
    const std::string file = path("valid.bin");
    write(file, imagelib::fixture("valid-form-b", kBoard).image);
    EXPECT_EQ(cli({"info", file}), 0) << out;
    EXPECT_NE(out.find("form B"), std::string::npos);
    EXPECT_NE(out.find("the loader would start this image"), std::string::npos) << out;
}

// Without --board-type an image is judged for this build's board, not for
// the board type its own descriptor claims.
TEST_F(BlImageCli, InfoChecksThisBuildsBoardTypeUnlessTold) {
    // Even if kBoard were 0xFFFF, the cast would wrap this to 0, still a different board type.
    const uint16_t other = uint16_t(kBoard + 1);
    char other_hex[8];
    std::snprintf(other_hex, sizeof other_hex, "0x%04x", other);
    const std::string file = path("other.bin");
    write(file, imagelib::fixture("valid-form-a", other).image);

    EXPECT_EQ(cli({"info", file}), 1) << out;
    char expected[128];
    std::snprintf(expected, sizeof expected, "checked for board type 0x%04x (this build's board type", kBoard);
    EXPECT_NE(out.find(expected), std::string::npos) << out;
    std::snprintf(expected, sizeof expected, "built for board type %s, not 0x%04x", other_hex, kBoard);
    EXPECT_NE(out.find(expected), std::string::npos) << out;

    // The same file is accepted once its own board type is given, so the refusal above came from
    // the board type alone.
    EXPECT_EQ(cli({"info", file, "--board-type", other_hex}), 0) << out;
    EXPECT_NE(out.find("(from --board-type)"), std::string::npos) << out;
}

TEST_F(BlImageCli, ErrorsAreClearAndExitNonZero) {
    const std::string none = path("none.bin"), big = path("big.bin"), shortf = path("short.bin");
    write(none, Bytes(0x100, 0x11));
    write(big, unstamped(Form::A, imagelib::kAppAreaSize + 4, 0x100));
    // 0x120 bytes leave 0x20 of form B's 112, with the signature whole, so the error is the length
    // and not a missing signature.
    write(shortf, unstamped(Form::B, 0x120, 0x100));
    struct Row {
        std::vector<std::string> args;
        // 1 when the file or image is at fault, 2 when the command line is.
        int rc;
        const char* message;
    } rows[] = {
        {{"stamp", none, "--board-type", "1"}, 1, "no descriptor signature"},
        {{"stamp", big, "--board-type", "1"}, 1, "larger than the application area"},
        {{"stamp", shortf, "--board-type", "1"}, 1, "too short"},
        {{"stamp", none}, 2, "needs --board-type"},
        {{"stamp", none, "--board-type", "70000"}, 2, "bad board type"},
        {{"info", path("missing.bin")}, 1, "missing.bin: No such file or directory"},
        {{"info", ::testing::TempDir()}, 1, "Is a directory"},
        {{"info", none, "--board-type", "0x"}, 2, "bad board type"},
        {{"info", none, "--board-type", "0x-1"}, 2, "bad board type"},
        {{"stamp", none, "--board-type", "1", "--json"}, 2, "--json belongs to info"},
        {{"info", none, "-o", shortf}, 2, "-o belongs to stamp"},
        {{"frobnicate", none}, 2, "expected a command"},
        {{"info"}, 2, "missing FILE"},
    };
    for (Row& r : rows) {
        SCOPED_TRACE(r.message);
        EXPECT_EQ(cli(r.args), r.rc);
        EXPECT_NE(err.find(r.message), std::string::npos) << err;
    }
    // Several refused rows named this file without -o, where a successful stamp would have changed
    // it in place.
    EXPECT_EQ(read(none), Bytes(0x100, 0x11)) << "a refused stamp writes nothing";
    EXPECT_EQ(cli({"--help"}), 0);
    EXPECT_NE(out.find("usage: bl_image"), std::string::npos);
    EXPECT_EQ(cli({"--version"}), 0);
    // rfind from position 0 can match only at the very start, so this tests a prefix.
    EXPECT_EQ(out.rfind("bl_image ", 0), 0u) << out;
}

// Asked for JSON, an error is a JSON object on standard output as well as
// the message on standard error; an empty file is refused, not read as an
// image of erased words.
TEST_F(BlImageCli, ErrorsAreJsonObjectsWhenJsonIsAsked) {
    const std::string empty = path("empty.bin"), elf = path("app.elf"), quoted = path("a\"b.bin");
    write(empty, {});
    write(elf, Bytes{0x7F, 'E', 'L', 'F', 1, 1, 1, 0});
    struct Row {
        std::vector<std::string> args;
        int rc;
        std::string error;  // the message, as JSON text
    } rows[] = {
        {{"info", empty, "--json"}, 1, empty + " is empty"},
        {{"info", elf, "--json"}, 1, elf + ": this is an ELF file"},
        {{"info", quoted, "--json"}, 1, "cannot read " + path("a\\\"b.bin") + ": No such file or directory"},
        {{"info", "--json"}, 2, "missing FILE"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.error);
        EXPECT_EQ(cli(r.args), r.rc);
        EXPECT_EQ(out.rfind("{\"error\":\"" + r.error, 0), 0u) << out;
        EXPECT_NE(out.find(",\"exit_code\":" + std::to_string(r.rc) + "}\n"), std::string::npos) << out;
        EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line";
        EXPECT_FALSE(err.empty()) << "the message is on standard error too";
    }
    EXPECT_EQ(cli({"info", empty}), 1);
    EXPECT_NE(err.find("is empty"), std::string::npos) << err;
    EXPECT_EQ(out.find("stack"), std::string::npos) << out;
}

// A board type with a leading zero is decimal as a user means it, not
// octal: 0131 is 131, and 0x0131 is 305.
TEST_F(BlImageCli, BoardTypeWithALeadingZeroIsDecimal) {
    const std::string file = path("decimal.bin");
    write(file, unstamped(Form::A, 0x300, 0x100));
    struct Row {
        const char* text;
        uint16_t board_type;
    } rows[] = {{"0131", 131}, {"0x0131", 0x131}, {"131", 131}, {"0", 0}};
    for (const Row& r : rows) {
        // Without -o the file is stamped in place, so each row after the first stamps an image
        // that already carries a descriptor. Read as octal, 0131 would give 89.
        ASSERT_EQ(cli({"stamp", file, "--board-type", r.text, "--quiet"}), 0) << r.text << err;
        EXPECT_EQ(out, "") << "--quiet";
        EXPECT_EQ(imagelib::find_descriptor(read(file), Form::A)->board_type, r.board_type) << r.text;
    }
}

// What info says about an image that the loader refuses for one reason
// must name that reason, not another one.
TEST_F(BlImageCli, InfoNamesTheRealReason) {
    const Bytes valid = imagelib::fixture("valid-form-a", kBoard).image;
    Bytes cut_short = valid;
    cut_short.resize(valid.size() - 16);
    Bytes elf = valid;
    elf[0] = 0x7F, elf[1] = 'E', elf[2] = 'L', elf[3] = 'F';
    const std::string hex_text = ":100000000080012001910008019100080191000817\n";
    struct Row {
        const char* what;
        Bytes image;
        std::vector<std::string> extra;
        int rc;
        const char* said;      // in stdout, or stderr for a refused file
        const char* not_said;  // in stdout
    } rows[] = {
        {"wrong board type", imagelib::fixture("wrong-board-type", kBoard).image, {}, 1, "stored 0x", "not computed"},
        {"too large",
         imagelib::fixture("too-large-wrong-board-type", kBoard).image,
         {},
         1,
         "not computed: image_length exceeds the application area",
         "does not fit"},
        {"too short",
         imagelib::fixture("too-short", kBoard).image,
         {},
         1,
         "not computed: image_length ends inside the descriptor",
         "does not fit"},
        {"file shorter than its length",
         cut_short,
         {},
         1,
         "the file is truncated: it has 1008 bytes, its descriptor says 1024",
         "stored CRC does not match"},
        {"ELF", elf, {}, 1, "this is an ELF file, not a raw image", "result"},
        {"Intel HEX", Bytes(hex_text.begin(), hex_text.end()), {}, 1, "this is an Intel HEX file", "result"},
        {"quiet", valid, {"--quiet"}, 0, "the loader would start this image", "form A"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string file = path("reason.bin");
        write(file, r.image);
        std::vector<std::string> args = {"info", file};
        args.insert(args.end(), r.extra.begin(), r.extra.end());
        EXPECT_EQ(cli(args), r.rc);
        EXPECT_NE((out + err).find(r.said), std::string::npos) << out << err;
        EXPECT_EQ(out.find(r.not_said), std::string::npos) << out;
    }
    // The wrong board type's CRCs are computed and match.
    write(path("reason.bin"), imagelib::fixture("wrong-board-type", kBoard).image);
    cli({"info", path("reason.bin")});
    EXPECT_EQ(out.find("MISMATCH"), std::string::npos) << out;
}

// The chip build's example applications, as bl_image sees them: stamped
// for this board, each with the version its build gave it.
TEST_F(BlImageCli, ExampleApplicationsCarryTheirVersions) {
    std::string root = __FILE__;
    root.erase(root.rfind("/tests/"));
    struct Row {
        const char* file;
        const char* version;
    } rows[] = {
        {"blink/blink.bin", "1.0"},
        {"can_node/can_node.bin", "1.0"},
        {"can_node/can_node_next.bin", "1.1"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.file);
        const std::string file = root + "/build/target/examples/" + r.file;
        ASSERT_EQ(cli({"info", file, "--json"}), 0) << err << " (the chip build makes it: make target)";
        EXPECT_EQ(testsupport::json_field(out, "version"), std::string("\"") + r.version + "\"") << out;
        ASSERT_EQ(cli({"info", file}), 0);
        EXPECT_NE(out.find(std::string("version      ") + r.version + " "), std::string::npos) << out;
    }
}

TEST_F(BlImageCli, InfoJsonIsOneObjectForScripts) {
    const std::string file = path("json.bin");
    const Bytes image = imagelib::fixture("valid-form-b", kBoard).image;
    write(file, image);
    ASSERT_EQ(cli({"info", file, "--json"}), 0) << err;
    const imagelib::Descriptor d = *imagelib::find_descriptor(image, Form::B);
    char expected[512];
    std::snprintf(
        expected, sizeof expected,
        "{\"file_bytes\":%zu,\"board_type\":%u,\"sp\":\"0x%08x\",\"entry\":\"0x%08x\",\"form_a\":null,"
        "\"form_b\":{\"offset\":%u,\"image_length\":%u,\"board_type\":%u,\"version\":\"%u.%u\",\"crc_head\":\"0x%08x\","
        "\"crc_tail\":\"0x%08x\",\"crc_head_computed\":\"0x%08x\",\"crc_tail_computed\":\"0x%08x\"},"
        "\"result\":\"ImageValid\",\"result_code\":0,\"truncated\":false,\"starts\":true,"
        "\"verdict\":\"the loader would start this image\"}\n",
        image.size(), unsigned(kBoard), imagelib::get32(image, 0), imagelib::get32(image, 4), d.offset, d.image_length,
        unsigned(d.board_type), unsigned(d.version_major), unsigned(d.version_minor), d.crc_head, d.crc_tail,
        d.crc_head, d.crc_tail);
    EXPECT_EQ(out, expected);

    write(file, imagelib::fixture("bad-tail-crc", kBoard).image);
    EXPECT_EQ(cli({"info", file, "--json"}), 1);
    EXPECT_NE(out.find("\"result\":\"CrcMismatch\",\"result_code\":13,\"truncated\":false,\"starts\":false"),
              std::string::npos)
        << out;
}

}  // namespace
