// Writes the seed corpus of every fuzz target, from the recipes the
// scenario tests use (the serial protocol's sessions, the CAN node's
// exchanges and downloads, the named test images), into DIR/<target>/.
//
//   fuzz_seed_writer DIR
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board/board_config.h"
#include "bootloader/dsdl/uavcan_protocol_GetNodeInfoResponse.h"
#include "bootloader/dsdl/uavcan_protocol_NodeStatus.h"
#include "bootloader/dsdl/uavcan_protocol_dynamic_node_id_Allocation_encode.h"
#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdateRequest_encode.h"
#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdateResponse.h"
#include "bootloader/dsdl/uavcan_protocol_file_ReadRequest.h"
#include "bootloader/dsdl/uavcan_protocol_file_ReadResponse_encode.h"
#include "can_session.h"
#include "serial_session.h"
#include "tools/imagelib/imagelib.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Set once by main() before the first seed function runs; write() puts every corpus directory
// under it.
fs::path g_root;

// Creates DIR/<target>/ on demand and truncates a file of the same name, so a second run replaces
// the seeds instead of appending to them.
void write(const std::string& target, const std::string& name, const Bytes& bytes) {
    const fs::path dir = g_root / target;
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
}

// Low byte first: 115200 is 0x0001C200 and becomes 00 C2 01 00.
Bytes le32(uint32_t w) { return {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)}; }
// The left operand is taken by value and extended, so neither operand changes and pieces of a
// command can be chained.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Built on the first call and kept for the life of the process. Callers take begin() and end()
// from separate calls, which works only because both return the same vector.
const Bytes& valid_image() {
    static const Bytes image = imagelib::fixture("valid-form-a", board_config::kBoardType).image;
    return image;
}

// ---- serial: the protocol sessions of the scenario tests ----

using SerialScript = fuzz::serial::Script;

// Appends to the script it is given and returns that same script, so the caller goes on from the
// state the commands leave. Each command ends in 0x20 and is followed by 20 ms of silence before
// the next.
SerialScript& gate(SerialScript& s) {
    return s.wait_ms(5)
        .send({0x21, 0x20})
        .wait_ms(20)
        .send({0x22, 0x01, 0x20})
        .wait_ms(20)
        .send({0x22, 0x02, 0x20})
        .wait_ms(20)
        .send({0x22, 0x04, 0x20})
        .wait_ms(20);
}

// Sends the gate, then 0x23 with a 3 s pause, then the image in blocks, then the two closing
// commands. The block size must be 1 to 255: the length travels as one byte, and 0 would never
// advance the loop.
SerialScript& upload(SerialScript& s, const Bytes& image, size_t block) {
    gate(s).send({0x23, 0x20}).wait_ms(3000);
    for (size_t at = 0; at < image.size(); at += block) {
        // The last block takes what is left. An image of 96 bytes in blocks of 12 makes eight full
        // blocks.
        const size_t n = std::min(block, image.size() - at);
        // Script::send() doubles any image byte equal to kEscape, so image data cannot turn into a
        // wait or speed control; the length byte still counts the byte once.
        s.send(Bytes{0x27, uint8_t(n)} + Bytes(image.begin() + long(at), image.begin() + long(at + n)) + Bytes{0x20})
            .wait_ms(40);
    }
    return s.send({0x29, 0x20}).wait_ms(100).send({0x30, 0x20}).wait_ms(500);
}

// The setup byte given to each script chooses the flash contents, the boot magic and the reset
// cause that run() prepares before the bytes are played.
void serial_seeds() {
    using namespace fuzz::serial;
    const std::string t = "serial";
    SerialScript identify(kAreaBlank);
    write(t, "identify", gate(identify).bytes());
    SerialScript up(kAreaZeroes);
    write(t, "upload", upload(up, valid_image(), 252).bytes());
    SerialScript small_blocks(kAreaBlank);
    write(t, "upload-small-blocks",
          upload(small_blocks, Bytes(valid_image().begin(), valid_image().begin() + 96), 12).bytes());
    SerialScript speed(kAreaBlank);
    // The command naming the new rate still goes out at the old one. Only after the 10 ms pause
    // does baud() switch the host's side, and the commands that follow use the new speed.
    gate(speed).send(Bytes{0x33} + le32(115200) + Bytes{0x20}).wait_ms(10).baud(115200).send({0x22, 0x01, 0x20});
    write(t, "speed-change", speed.wait_ms(20).send({0x21, 0x20}).bytes());
    SerialScript refusals(kAreaBlank);
    refusals.wait_ms(5).send({0x24, 0x25, 0x26, 0x2D, 0x2F, 0x32, 0x36, 0x00, 0x20, 0x38, 0xFF, 0x31}).wait_ms(20);
    refusals.send({0x21, 0x21, 0x20, 0x31, 0x22, 0x00, 0x20, 0x22, 0x07, 0x20}).wait_ms(20);
    // The length byte 4 matches the four data bytes. The rate 9 is not in kBauds, and no baud()
    // follows, so the host keeps its speed.
    refusals.send({0x27, 0x04, 0x31, 0x31, 0x31, 0x31, 0x20}).send(Bytes{0x33} + le32(9) + Bytes{0x20});
    write(t, "refusals", refusals.bytes());
    // Setup 0x01 | 0x04 = 0x05: a valid image with kMagics[1] in the backup register. A non-zero
    // magic makes run() boot from a software reset.
    SerialScript identity(kAreaValid | (1 << kMagicShift));
    identity.wait_ms(5).send({0x2C, 0x20, 0x2E, 0x20}).send(Bytes{0x2B} + le32(4) + Bytes{0x20});
    identity.send(Bytes{0x2A} + le32(3) + Bytes{0x20}).send(Bytes{0x37} + le32(0) + Bytes{0x20});
    write(t, "identity", identity.send({0x28, 0x08, 0x20, 0x22, 0x03, 0x20, 0x28, 0x04, 0x20}).wait_ms(2600).bytes());
    SerialScript window(kAreaValid);
    write(t, "window-then-start", window.wait_ms(5).send({0x31}).wait_ms(2600).bytes());
    // Setup 0x02 | 0x08 = 0x0A, which selects kMagics[2].
    SerialScript refused_start(kAreaRefusedStart | (2 << kMagicShift));
    write(t, "refused-start-at-once", gate(refused_start).send({0x30, 0x20}).bytes());
    // Setup 0x01 | 0x0C | 0x10 = 0x1D. The watchdog bit decides the reset cause even though a
    // magic is set as well.
    SerialScript watchdog(kAreaValid | (3 << kMagicShift) | kWatchdogReset);
    write(t, "after-watchdog", watchdog.wait_ms(5).send({0x21, 0x20}).bytes());
    SerialScript late(kAreaBlank);
    // The end byte 0x20 comes 5 ms after its command byte, directly followed by a complete
    // command.
    write(t, "late-end-byte", late.wait_ms(5).send({0x21}).wait_ms(5).send({0x20, 0x21, 0x20}).bytes());
    SerialScript lead(kAreaBlank);
    gate(lead).send({0x23, 0x20}).wait_ms(3000);
    // 28 bytes, then 8 more: the first four of the second block fill up 32 bytes and the last four
    // go beyond them, so one block spans that boundary.
    lead.send(Bytes{0x27, 28} + Bytes(28, 0x11) + Bytes{0x20}).wait_ms(40);
    lead.send(Bytes{0x27, 8, 0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3, 0x20}).wait_ms(40);
    write(t, "across-the-lead-words", lead.send({0x29, 0x20}).wait_ms(100).send({0x30, 0x20}).bytes());
}

// ---- CAN: the node's exchanges and downloads ----

void can_seeds() {
    using namespace fuzz::can;
    const std::string t = "can";
    constexpr uint8_t kBoardId = 42;
    write(t, "node-info", Script(kPreset, kBoardId).wait_ms(1200).service(0).wait_ms(1500).bytes());
    write(t, "restart", Script(kPreset, kBoardId).wait_ms(1200).service(1).bytes());
    write(t, "allocation", Script(kAllocated, kBoardId).wait_ms(2500).service(0).wait_ms(1200).bytes());
    write(t, "download", Script(kPreset, kBoardId).wait_ms(100).begin(0, 8).wait_ms(3000).bytes());
    write(t, "download-bad-file", Script(kPreset | kBadFile, kBoardId).wait_ms(100).begin(0, 8).wait_ms(3000).bytes());
    write(t, "handoff", Script(kFromHandoff, kBoardId, kPeerId).wait_ms(4000).bytes());
    // The same hand-off with 0 for the board's ID, which in UAVCAN is not an ID a node can own.
    write(t, "handoff-allocated", Script(kFromHandoff, 0, kPeerId).wait_ms(4000).bytes());
    Script hostile(kPreset, kBoardId);
    hostile.serve(kServeDrop)
        .serve(kServeTwice)
        .serve(kServeNextBlock)
        .serve(kServeLength, 100)
        .serve(kServeOverlong, 10)
        .serve(kServeOtherTid)
        .serve(kServeError, 2)
        .serve(0, 0, 200);
    write(t, "hostile-server", hostile.wait_ms(100).begin(0, 8).wait_ms(4000).bytes());
    Script raw(kPreset | kValidImage, kBoardId);
    // Read as a UAVCAN frame, the last data byte 0xC0 is the tail byte: start and end of transfer
    // set, toggle clear, transfer ID 0, so the frame is a whole transfer.
    raw.raw(0x80000000u | 0x1E55550Au, 8, {1, 2, 3, 4, 5, 6, 7, 0xC0})
        .raw(0x123, 3, {1, 2, 3})
        .raw(0xC0000000u | 0x155, 0, {});
    raw.transfer(0, 341, 0, 0, 24, {0, 0, 0, 0, 0, 0, 0}).transfer(1, 1, kBoardId, 0, 24, {});
    write(t, "raw-frames", raw.wait_ms(2600).bytes());
}

// ---- the in-process targets ----

void canard_seeds() {
    const std::string t = "canard";
    Bytes s{42};
    // The last header byte is half the payload length, giving 0, 6, 8 and 120 bytes. A classic CAN
    // frame holds seven bytes beside UAVCAN's tail byte, so 6 and 8 lie on either side of the
    // single-frame limit.
    for (uint8_t n : {uint8_t(0), uint8_t(3), uint8_t(4), uint8_t(60)})
        s = s + Bytes{1, 0x55, 0x01, 24, n} + Bytes(size_t(n) * 2, 0x5A);
    s = s + Bytes{2, 48, 8, 100} + Bytes(200, 0xA5);
    write(t, "transfers", s);
    write(t, "frames", Bytes{42, 0, 0x0A, 0x55, 0x15, 0x98, 8, 1, 2, 3, 4, 5, 6, 7, 0xC0, 1, 3, 10});
}

// The encoder writes into a buffer of `max` bytes and returns the length used, to which the buffer
// is then cut. `max` must therefore be the message type's own maximum size. The codec number goes
// in front.
template <typename Encode, typename Msg>
Bytes encoded(uint8_t codec, Encode encode, const Msg& m, size_t max) {
    Bytes b(max);
    b.resize(encode(&m, b.data(), true));
    return Bytes{codec} + b;
}

// The messages are value-initialised, so a field not set here encodes as zero. Variable-length
// arrays carry their length in `len`, which has to be set along with the data.
void codec_seeds() {
    const std::string t = "codecs";
    uavcan_protocol_GetNodeInfoResponse info{};
    info.name.len = 5;
    std::memcpy(info.name.data, "orvel", 5);
    info.hardware_version.certificate_of_authenticity.len = 3;
    write(t, "node-info",
          encoded(0, uavcan_protocol_GetNodeInfoResponse_encode, info, UAVCAN_PROTOCOL_GETNODEINFO_RESPONSE_MAX_SIZE));
    uavcan_protocol_NodeStatus status{};
    status.uptime_sec = 7;
    status.mode = 2;
    write(t, "node-status", encoded(1, uavcan_protocol_NodeStatus_encode, status, UAVCAN_PROTOCOL_NODESTATUS_MAX_SIZE));
    uavcan_protocol_dynamic_node_id_Allocation alloc{};
    alloc.node_id = 42;
    alloc.unique_id.len = 6;
    write(t, "allocation",
          encoded(2, uavcan_protocol_dynamic_node_id_Allocation_encode, alloc,
                  UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_MAX_SIZE));
    uavcan_protocol_file_BeginFirmwareUpdateRequest begin{};
    begin.image_file_remote_path.path.len = 8;
    std::memcpy(begin.image_file_remote_path.path.data, "fw/a.bin", 8);
    write(t, "begin",
          encoded(3, uavcan_protocol_file_BeginFirmwareUpdateRequest_encode, begin,
                  UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_REQUEST_MAX_SIZE));
    uavcan_protocol_file_BeginFirmwareUpdateResponse answer{};
    write(t, "begin-answer",
          encoded(4, uavcan_protocol_file_BeginFirmwareUpdateResponse_encode, answer,
                  UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_RESPONSE_MAX_SIZE));
    uavcan_protocol_file_ReadRequest read{};
    read.offset = 1024;
    read.path.path.len = 8;
    std::memcpy(read.path.path.data, "fw/a.bin", 8);
    write(t, "read",
          encoded(5, uavcan_protocol_file_ReadRequest_encode, read, UAVCAN_PROTOCOL_FILE_READ_REQUEST_MAX_SIZE));
    uavcan_protocol_file_ReadResponse data{};
    // 256 bytes is the most a UAVCAN file read answer can carry; the contents stay zero.
    data.data.len = 256;
    write(t, "read-answer",
          encoded(6, uavcan_protocol_file_ReadResponse_encode, data, UAVCAN_PROTOCOL_FILE_READ_RESPONSE_MAX_SIZE));
}

// Each fixture is written twice, since the targets expect different prefixes: a 0 byte before a
// whole image, or the board type as 16 bits, low byte first.
void image_seeds() {
    for (const std::string& name : imagelib::fixture_names()) {
        const Bytes image = imagelib::fixture(name, board_config::kBoardType).image;
        write("image_check", name, Bytes{0} + image);
        write("bl_image", name,
              Bytes{uint8_t(board_config::kBoardType), uint8_t(board_config::kBoardType >> 8)} + image);
    }
    // Recipes: length 0x400 with the descriptor at 0x200, forms A and B,
    // then one patched byte inside the covered part.
    write("image_check", "recipe-a", {1, 0x00, 0x01, 0x00, 0x02});
    write("image_check", "recipe-b", {3, 0x00, 0x01, 0x00, 0x02});
    write("image_check", "recipe-a-patched", {1, 0x00, 0x01, 0x00, 0x02, 0x40, 0x00, 0x5A});
}

// One leading byte, then 224 bytes of record; the indices are written as 1 + offset to keep the
// two apart.
void handoff_seeds() {
    Bytes rec(225, 0);
    rec[0] = 1;
    rec[1 + 20] = 10;
    rec[1 + 21] = 42;
    const char path[] = "fw/app.bin";
    // sizeof includes the terminating zero, so 11 bytes are copied, to record offsets 22 to 32.
    std::memcpy(rec.data() + 1 + 22, path, sizeof path);
    write("handoff", "record", rec);
    // Only the leading byte changes, so the two seeds differ in nothing else.
    rec[0] = 0;
    write("handoff", "no-magic", rec);
}

// The first byte is the seed of fuzz_slcan.cpp. Seed 0 cuts the stream into pieces of 1, 2, 4, 1,
// 2, 4 and so on, and makes the adapter's send callback return false; seed 3 starts with a piece
// of 4 and makes it return true.
void slcan_seeds() {
    const std::string cmds = "S8\rO\rt1232ABCD\rT123456788AABBCCDDEEFF0011\rr1230\rR123456780\rZ1\rV\rN\rF\rL\rC\r";
    write("slcan", "adapter", Bytes{0} + Bytes(cmds.begin(), cmds.end()));
    const std::string answers = "\r\a\rz\rZ\rV1010\rNOR01\rF00\rt12340000\rt1232ABCD1F2E\rT0000000180\r";
    write("slcan", "answers", Bytes{3} + Bytes(answers.begin(), answers.end()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seed_writer DIR\n");
        return 2;
    }
    // Must come before the seed functions, which all write below it.
    g_root = argv[1];
    serial_seeds();
    can_seeds();
    canard_seeds();
    codec_seeds();
    image_seeds();
    handoff_seeds();
    slcan_seeds();
    return 0;
}
