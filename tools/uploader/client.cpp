#include "client.h"

#include <cstdio>
#include <deque>

#include "area_crc.h"
#include "protocol.h"

namespace uploader {

namespace {

constexpr uint8_t kErased = 0xFF;
constexpr unsigned kSpeedSyncAttempts = 10;
constexpr size_t kDrainChunk = 64;
constexpr uint64_t kNsPerSecond = 1000000000;
constexpr uint64_t kMsPerSecond = 1000;
constexpr uint64_t kPercent = 100;
// Opcode, length and end byte around a block's data.
constexpr size_t kBlockOverhead = 3;

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

std::string hex_byte(uint8_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", v);
    return text;
}

void put_le32(uint8_t* out, uint32_t v) {
    for (uint32_t i = 0; i < kWordBytes; ++i) out[i] = uint8_t(v >> (8 * i));
}

uint32_t get_le32(const uint8_t* in) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < kWordBytes; ++i) v |= uint32_t(in[i]) << (8 * i);
    return v;
}

// What a status pair means, for the message of a command that got it.
std::string describe_status(const uint8_t* s) {
    if (s[0] != ReplyLead) return "unexpected reply " + hex_byte(s[0]) + " " + hex_byte(s[1]);
    switch (s[1]) {
    case ReplyFailed: return "the board reported a flash failure";
    case ReplyRefused: return "the board refused the command";
    default: return "unexpected status byte " + hex_byte(s[1]);
    }
}

std::string timed_out(size_t got, size_t want, uint32_t timeout_ms) {
    return "no reply (" + std::to_string(got) + " of " + std::to_string(want) + " bytes within " +
           std::to_string(timeout_ms) + " ms)";
}

}  // namespace

uint32_t program_window(uint32_t baud) {
    if (baud == 0) return 1;
    // byte time = kBitsPerByte / baud s, against the margin times the stall.
    const uint64_t byte_time_scaled = uint64_t(kBitsPerByte) * kNsPerSecond * kPercent;
    const uint64_t stall_scaled = uint64_t(kStreamMarginPercent) * kMaxDoubleWordProgramNs * baud;
    return byte_time_scaled >= stall_scaled ? kStreamWindow : 1;
}

uint32_t Client::window() const {
    switch (streaming_) {
    case Streaming::StopAndWait: return 1;
    case Streaming::Forced: return kStreamWindow;
    case Streaming::Auto: break;
    }
    return program_window(baud_);
}

// The reply to a block can follow the whole window still on the line: at
// slow rates that alone outlasts the ordinary reply time.
uint32_t Client::block_reply_timeout() const {
    const uint64_t block_ms = (kMaxProgramBlock + kBlockOverhead) * kBitsPerByte * kMsPerSecond / (baud_ ? baud_ : 1);
    return t_.reply + uint32_t(window() * (block_ms + 1));
}

void Client::drain() {
    uint8_t sink[kDrainChunk];
    while (link_.read(sink, sizeof sink, t_.settle) > 0) {
    }
}

Status Client::read_status(const char* step, uint32_t timeout_ms) {
    uint8_t s[kStatusBytes];
    size_t got = link_.read(s, sizeof s, timeout_ms);
    if (got < sizeof s) return Status::failure(step, timed_out(got, sizeof s, timeout_ms));
    if (s[0] == ReplyLead && s[1] == ReplyDone) return Status::success();
    return Status::failure(step, describe_status(s));
}

// Data comes before the status; a board that refuses sends only the status,
// which then shows up as the first two data bytes.
Status Client::read_data(const char* step, uint8_t* out, size_t n, uint32_t timeout_ms) {
    size_t got = link_.read(out, n, timeout_ms);
    if (got == n) return Status::success();
    if (got == kStatusBytes && out[0] == ReplyLead) return Status::failure(step, describe_status(out));
    return Status::failure(step, timed_out(got, n, timeout_ms));
}

Status Client::send_command(const char* step, const uint8_t* bytes, size_t len, uint32_t timeout_ms) {
    link_.write(bytes, len);
    return read_status(step, timeout_ms);
}

bool Client::sync_once() {
    link_.discard_input();
    const uint8_t cmd[] = {CmdSync, EndOfCommand};
    link_.write(cmd, sizeof cmd);
    uint8_t s[kStatusBytes];
    if (link_.read(s, sizeof s, t_.sync_reply) != sizeof s) return false;
    if (s[0] != ReplyLead || s[1] != ReplyDone) return false;
    uint8_t extra;
    // A late answer to an earlier attempt would be taken for the reply of
    // the next command.
    return link_.read(&extra, 1, t_.settle) == 0;
}

Status Client::sync(unsigned attempts) {
    for (unsigned i = 0; i < attempts; ++i) {
        if (sync_once()) return Status::success();
    }
    return Status::failure("sync", "no answer from the loader after " + std::to_string(attempts) + " attempts");
}

Status Client::get_info(InfoCode code, uint32_t& value) {
    const uint8_t cmd[] = {CmdGetInfo, code, EndOfCommand};
    link_.write(cmd, sizeof cmd);
    uint8_t word[kWordBytes];
    Status s = read_data("identify", word, sizeof word, t_.reply);
    if (!s.ok()) return s;
    value = get_le32(word);
    return read_status("identify", t_.reply);
}

Status Client::identify(DeviceInfo& info) {
    Status s = get_info(InfoProtocolRevision, info.protocol_revision);
    if (s.ok()) s = get_info(InfoBoardType, info.board_type);
    if (s.ok()) s = get_info(InfoAreaSize, info.area_size);
    if (!s.ok()) return s;
    if (info.protocol_revision != kProtocolRevision) {
        return Status::failure("identify", "the loader speaks protocol revision " +
                                               std::to_string(info.protocol_revision) + ", this tool revision " +
                                               std::to_string(kProtocolRevision));
    }
    if (info.area_size == 0) return Status::failure("identify", "the loader reports an application area of 0 bytes");
    return Status::success();
}

Status Client::erase() {
    const uint8_t cmd[] = {CmdEraseArea, EndOfCommand};
    return send_command("erase", cmd, sizeof cmd, t_.erase);
}

// Sends the block of image[offset...] and returns the image bytes it covers.
size_t Client::send_block(const uint8_t* image, size_t len, size_t offset) {
    uint8_t cmd[kMaxProgramBlock + kBlockOverhead];
    const size_t n = len - offset < kMaxProgramBlock ? len - offset : kMaxProgramBlock;
    const size_t padded = (n + kWordBytes - 1) / kWordBytes * kWordBytes;
    cmd[0] = CmdProgram;
    cmd[1] = uint8_t(padded);
    for (size_t i = 0; i < padded; ++i) cmd[2 + i] = i < n ? image[offset + i] : kErased;
    cmd[2 + padded] = EndOfCommand;
    link_.write(cmd, padded + kBlockOverhead);
    return n;
}

Status Client::program(const uint8_t* image, size_t len, const Progress& progress) {
    const uint32_t window = this->window();
    const uint32_t timeout = block_reply_timeout();
    std::deque<size_t> ends;  // image offset after each outstanding block, oldest first
    size_t sent = 0, confirmed = 0;
    while (confirmed < len) {
        while (ends.size() < window && sent < len) {
            sent += send_block(image, len, sent);
            ends.push_back(sent);
        }
        Status s = read_status("program", timeout);
        if (!s.ok()) {
            const size_t later = ends.size() - 1;
            // Let the replies still due arrive so that nothing is left on the line.
            for (size_t i = 0; i < later; ++i) read_status("program", timeout);
            drain();
            std::string detail = s.detail + " at offset " + hex(uint32_t(confirmed));
            if (later) {
                detail += "; " + std::to_string(later) +
                          " later block(s) were already sent and may have been written at that offset"
                          " (erase and upload again)";
            }
            return Status::failure("program", detail);
        }
        confirmed = ends.front();
        ends.pop_front();
        if (progress) progress(confirmed, len);
    }
    return Status::success();
}

Status Client::read_crc(uint32_t& crc) {
    const uint8_t cmd[] = {CmdAreaCrc, EndOfCommand};
    link_.write(cmd, sizeof cmd);
    uint8_t word[kWordBytes];
    Status s = read_data("verify", word, sizeof word, t_.crc);
    if (!s.ok()) return s;
    crc = get_le32(word);
    return read_status("verify", t_.reply);
}

Status Client::verify(const uint8_t* image, size_t len, uint32_t area_size) {
    uint32_t board = 0;
    Status s = read_crc(board);
    if (!s.ok()) return s;
    uint32_t expected = area_crc(image, len, area_size);
    if (board != expected) {
        return Status::failure("verify", "the board's CRC " + hex(board) + " differs from the image's " + hex(expected));
    }
    return Status::success();
}

Status Client::set_speed(uint32_t baud) {
    uint8_t cmd[2 + kWordBytes] = {CmdSetSpeed};
    put_le32(cmd + 1, baud);
    cmd[1 + kWordBytes] = EndOfCommand;
    Status s = send_command("set speed", cmd, sizeof cmd, t_.reply);
    if (!s.ok()) return s;
    if (!link_.set_baud(baud)) {
        return Status::failure("set speed", "the host cannot run the line at " + std::to_string(baud) + " bit/s");
    }
    baud_ = baud;
    // The board restarts its port a few ms after its reply; whatever
    // crossed the line meanwhile is garbage.
    drain();
    if (!sync(kSpeedSyncAttempts).ok()) {
        return Status::failure("set speed", "no answer at " + std::to_string(baud) + " bit/s");
    }
    return Status::success();
}

Status Client::boot() {
    const uint8_t cmd[] = {CmdBoot, EndOfCommand};
    return send_command("boot", cmd, sizeof cmd, t_.reply);
}

}  // namespace uploader
