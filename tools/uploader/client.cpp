/*
 * Drives a board's loader through a whole upload over a ByteLink: each command goes out as an
 * opcode, its arguments and an end byte, and its answer is read back as optional data followed by
 * a two-byte status. Replies carry nothing that ties them to a command, so the code depends on
 * order and drains the line wherever a stray byte could be taken for the next answer. The usual
 * path is sync, identify, an optional speed change, then erase, program and verify, and finally
 * boot. The line rate and the streaming mode are the state that changes along the way; together
 * they set how many blocks may be unanswered and how long a reply may take.
 */
#include "client.h"

#include <cstdio>
#include <deque>

#include "area_crc.h"
#include "protocol.h"

namespace uploader {

namespace {

// Pads the last block to a whole word. The area CRC also counts the bytes after the image as 0xFF,
// so the padding does not change the expected value.
constexpr uint8_t kErased = 0xFF;
constexpr unsigned kSpeedSyncAttempts = 10;
constexpr size_t kDrainChunk = 64;
// Being 64 bits wide, it makes the whole product in block_reply_timeout() 64-bit.
constexpr uint64_t kMsPerSecond = 1000;
// Opcode, length and end byte around a block's data.
constexpr size_t kBlockOverhead = 3;
// The longest the loader waits for the next byte of a command it has begun
// (a program block's data bytes, a sub-code). A line quiet for longer, with
// a margin, leaves it back at the start of a command, whatever it made of
// the bytes it got.
constexpr uint32_t kLoaderByteWaitMs = 1000;
// Added to the loader's own wait, this makes each quiet wait in resync() 1250 ms.
constexpr uint32_t kGiveUpMarginMs = 250;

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

// Low byte first, whatever the host's byte order: 57600 is 0x0000e100 and goes out as 00 e1 00 00.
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
        case ReplyFailed:
            return "the board reported a flash failure";
        case ReplyRefused:
            return "the board refused the command";
        default:
            return "unexpected status byte " + hex_byte(s[1]);
    }
}

// Gives program() the exact text describe_status() makes for a flash failure, to compare with a
// failed reply's detail.
const uint8_t kFailedStatus[kStatusBytes] = {ReplyLead, ReplyFailed};

// Both negative answers count, since either one replaces the data a command would have returned.
bool is_refusal(const uint8_t* s) { return s[0] == ReplyLead && (s[1] == ReplyRefused || s[1] == ReplyFailed); }

// Start of the staging chunk that holds offset: 252 gives 224, and 224 stays 224.
size_t align_down(size_t offset) { return offset / kStagingChunk * kStagingChunk; }

const char kNoAnswerCauses[] =
    "; likely causes: --baud differs from the loader's rate (57600 after reset), an application is running "
    "instead of the loader (reset the board: the loader listens for 2.5 s), the board was left at a fast rate "
    "by an interrupted upload (reset it), or the wiring (adapter TX to PB7, RX to PB6, common ground)";

}  // namespace

uint32_t program_window(uint32_t baud) { return baud == 0 ? 1 : kStreamWindow; }

// The explicit modes ignore the line rate; Auto leaves the switch and asks program_window().
uint32_t Client::window() const {
    switch (streaming_) {
        case Streaming::StopAndWait:
            return 1;
        case Streaming::Forced:
            return kStreamWindow;
        case Streaming::Auto:
            break;
    }
    return program_window(baud_);
}

// The reply to a block can follow the whole window still on the line: at
// slow rates that alone outlasts the ordinary reply time.
uint32_t Client::block_reply_timeout() const {
    // Integer division drops the fraction of a millisecond, so the return line adds 1 per block.
    // At 57600 bit/s a full block is 255 * 10 * 1000 / 57600 = 44 ms; eight blocks then add 8 * 45
    // = 360 ms to the reply time. A rate of 0 is replaced by 1 to avoid dividing by zero.
    const uint64_t block_ms = (kMaxProgramBlock + kBlockOverhead) * kBitsPerByte * kMsPerSecond / (baud_ ? baud_ : 1);
    return t_.reply + uint32_t(window() * (block_ms + 1));
}

// Reads until one settle time passes without a byte, so a line that keeps sending keeps this
// waiting.
void Client::drain() {
    uint8_t sink[kDrainChunk];
    while (link_.read(sink, sizeof sink, t_.settle) > 0) {
    }
}

// A device error explains a short read better than a time-out does, so it takes precedence over
// the byte counts.
Status Client::no_reply(const char* step, size_t got, size_t want, uint32_t timeout_ms) const {
    const std::string device = link_.error();
    if (!device.empty()) return Status::failure(step, device);
    return Status::failure(step, "no reply (" + std::to_string(got) + " of " + std::to_string(want) + " bytes within " +
                                     std::to_string(timeout_ms) + " ms)");
}

Status Client::read_status(const char* step, uint32_t timeout_ms) {
    uint8_t s[kStatusBytes];
    size_t got = link_.read(s, sizeof s, timeout_ms);
    if (got < sizeof s) return no_reply(step, got, sizeof s, timeout_ms);
    if (s[0] == ReplyLead && s[1] == ReplyDone) return Status::success();
    return Status::failure(step, describe_status(s));
}

// Data comes before the status; a board that refuses sends only the status,
// which then shows up as the first two data bytes. Those are taken for a
// refusal when nothing follows them within the data gap, not the whole wait.
Status Client::read_data(const char* step, uint8_t* out, size_t n, uint32_t timeout_ms) {
    // Takes just the first two bytes at the full wait, because they decide how long waiting for
    // the rest makes sense.
    size_t got = link_.read(out, n < kStatusBytes ? n : kStatusBytes, timeout_ms);
    if (got < kStatusBytes || got == n) return got == n ? Status::success() : no_reply(step, got, n, timeout_ms);
    // With the default time-outs a refused identify query is known 100 ms after its status instead
    // of after 1000 ms. Data that merely begins like a refusal is still accepted if its remaining
    // bytes arrive within the gap.
    const uint32_t rest_wait = is_refusal(out) ? t_.data_gap : timeout_ms;
    got += link_.read(out + got, n - got, rest_wait);
    if (got == n) return Status::success();
    // Exactly two bytes beginning with the reply lead are read as a status; any other short count
    // is reported as a missing reply.
    if (got == kStatusBytes && out[0] == ReplyLead) return Status::failure(step, describe_status(out));
    return no_reply(step, got, n, timeout_ms);
}

Status Client::put(const char* step, const uint8_t* bytes, size_t len) {
    if (link_.write(bytes, len)) return Status::success();
    return Status::failure(step, link_.error().empty() ? "the line refused the bytes" : link_.error());
}

Status Client::send_command(const char* step, const uint8_t* bytes, size_t len, uint32_t timeout_ms) {
    Status s = put(step, bytes, len);
    return s.ok() ? read_status(step, timeout_ms) : s;
}

// One attempt succeeds on an exact Done followed by a quiet settle time. Dropping old input first
// keeps an earlier answer from passing as this one.
bool Client::sync_once() {
    link_.discard_input();
    const uint8_t cmd[] = {CmdSync, EndOfCommand};
    if (!link_.write(cmd, sizeof cmd)) return false;
    uint8_t s[kStatusBytes];
    if (link_.read(s, sizeof s, t_.sync_reply) != sizeof s) return false;
    if (s[0] != ReplyLead || s[1] != ReplyDone) return false;
    uint8_t extra;
    // A late answer to an earlier attempt would be taken for the reply of
    // the next command.
    return link_.read(&extra, 1, t_.settle) == 0;
}

// Runs through all attempts before looking at the link's error, unlike sync_for(), which stops at
// the first device error. With 0 attempts nothing is sent and the result is a failure.
Status Client::sync(unsigned attempts) {
    for (unsigned i = 0; i < attempts; ++i) {
        if (sync_once()) return Status::success();
    }
    if (!link_.error().empty()) return Status::failure("sync", link_.error());
    return Status::failure("sync", "no answer from the loader after " + std::to_string(attempts) + " attempts");
}

// The clock is checked between attempts, so at least one is made even for a wait of 0, and the
// last may run past the deadline.
Status Client::sync_for(uint32_t wait_ms, const Clock& now_ms) {
    const uint64_t deadline = now_ms() + wait_ms;
    unsigned attempts = 0;
    do {
        ++attempts;
        if (sync_once()) return Status::success();
        if (!link_.error().empty()) return Status::failure("sync", link_.error());
    } while (now_ms() < deadline);
    return Status::failure("sync", "no answer from the loader within " + std::to_string(wait_ms) + " ms (" +
                                       std::to_string(attempts) + " attempts)" + kNoAnswerCauses);
}

// The answer is a little-endian word and then a status, and both must be read or the status would
// be left for the next command. value is set before that status is checked, so it counts only when
// the call succeeds.
Status Client::get_info(InfoCode code, uint32_t& value) {
    const uint8_t cmd[] = {CmdGetInfo, code, EndOfCommand};
    Status s = put("identify", cmd, sizeof cmd);
    if (!s.ok()) return s;
    uint8_t word[kWordBytes];
    s = read_data("identify", word, sizeof word, t_.reply);
    if (!s.ok()) return s;
    value = get_le32(word);
    return read_status("identify", t_.reply);
}

// Stops at the first query that fails, leaving the later fields as they were. The area size is
// judged only once the revision is known to match.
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

// The reply comes after the whole area is erased and checked, hence a time-out of its own, far
// longer than the ordinary one.
Status Client::erase() {
    const uint8_t cmd[] = {CmdEraseArea, EndOfCommand};
    return send_command("erase", cmd, sizeof cmd, t_.erase);
}

// Sends the block of image[offset...] and returns the image bytes it covers
// (0 when the line failed).
size_t Client::send_block(const uint8_t* image, size_t len, size_t offset) {
    uint8_t cmd[kMaxProgramBlock + kBlockOverhead];
    // Callers must pass an offset below len; otherwise the subtraction wraps or the block is
    // empty.
    const size_t n = len - offset < kMaxProgramBlock ? len - offset : kMaxProgramBlock;
    // Rounds up to whole words: with 4-byte words, 5 image bytes become 8. A full block is already
    // a whole number of words, so the result still fits cmd.
    const size_t padded = (n + kWordBytes - 1) / kWordBytes * kWordBytes;
    cmd[0] = CmdProgram;
    cmd[1] = uint8_t(padded);
    for (size_t i = 0; i < padded; ++i) cmd[2 + i] = i < n ? image[offset + i] : kErased;
    cmd[2 + padded] = EndOfCommand;
    // Returns the count without padding, so the caller's offsets end exactly at len.
    return link_.write(cmd, padded + kBlockOverhead) ? n : 0;
}

// Keeps the line filled with up to a window of blocks and matches replies to them by order alone.
// For 600 bytes, ends holds 252, 504 and 600, and the first Done confirms 252. An empty image
// sends nothing and succeeds.
Status Client::program(const uint8_t* image, size_t len, const Progress& progress) {
    const uint32_t window = this->window();
    const uint32_t timeout = block_reply_timeout();
    std::deque<size_t> ends;  // image offset after each outstanding block, oldest first
    size_t sent = 0, confirmed = 0;
    while (confirmed < len) {
        // Fills the window at first; after that each confirmed block makes room for one more.
        while (ends.size() < window && sent < len) {
            const size_t n = send_block(image, len, sent);
            if (n == 0) return Status::failure("program", link_.error() + " at offset " + hex(uint32_t(sent)));
            sent += n;
            ends.push_back(sent);
        }
        Status s = read_status("program", timeout);
        if (!s.ok()) {
            // The front entry is the block this reply belongs to; the others were sent after it
            // and still owe a reply.
            const size_t later = ends.size() - 1;
            // Let the replies still due arrive so that nothing is left on the line.
            for (size_t i = 0; i < later; ++i) read_status("program", timeout);
            // Catches bytes beyond the expected status pairs, such as the rest of a garbled reply.
            drain();
            std::string detail = s.detail + " at offset " + hex(uint32_t(confirmed));
            // Status carries text and no code, so a flash failure is recognised by its wording.
            // Missing replies and refusals have other texts and keep the plain offset.
            if (s.detail == describe_status(kFailedStatus)) {
                // For a block covering 252 to 504 the range is 224 to 480: the chunk at 224 was
                // completed by this block, and the bytes from 480 on stay staged. The last block's
                // range runs to the image's end instead.
                const size_t end = ends.front() == len ? len : align_down(ends.front());
                detail = s.detail + " writing area offsets " + hex(uint32_t(align_down(confirmed))) + " to " +
                         hex(uint32_t(end)) + " (block at " + hex(uint32_t(confirmed)) +
                         "; flash is written in chunks of " + std::to_string(kStagingChunk) +
                         " bytes, so the failed write may be the end of the block before)";
            }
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

// The order matters: programming needs an erased area, and the CRC covers what was just written.
// The first failure ends the sequence, and its step name tells write_image() whether a repeat
// makes sense.
Status Client::erase_program_verify(const uint8_t* image, size_t len, uint32_t area_size, const WriteEvents& events,
                                    uint32_t* board_crc) {
    auto begin = [&events](const char* step) {
        if (events.step) events.step(step);
    };
    begin("erase");
    Status s = erase();
    if (!s.ok()) return s;
    begin("program");
    s = program(image, len, events.progress);
    if (!s.ok()) return s;
    begin("verify");
    return verify(image, len, area_size, board_crc);
}

// Back to a known state after a failed streamed attempt: the loader may still
// be inside a command made of the bytes it kept.
Status Client::resync(uint32_t area_size) {
    // Sends nothing until the line has been quiet for longer than the loader's byte wait; a sync
    // sent earlier could be swallowed as data of an unfinished block.
    uint8_t sink[kDrainChunk];
    while (link_.read(sink, sizeof sink, kLoaderByteWaitMs + kGiveUpMarginMs) > 0) {
    }
    Status s = sync(kSpeedSyncAttempts);
    if (!s.ok()) return s;
    DeviceInfo info;
    s = identify(info);
    // The caller's area_size feeds the expected CRC, so a different size now would make the
    // repeat's verify meaningless.
    if (s.ok() && info.area_size != area_size) {
        return Status::failure("identify", "the board now reports an application area of " +
                                               std::to_string(info.area_size) + " bytes, before " +
                                               std::to_string(area_size));
    }
    return s;
}

Status Client::write_image(const uint8_t* image, size_t len, uint32_t area_size, const WriteEvents& events,
                           uint32_t* board_crc) {
    // Taken before the attempt, because the fallback below changes the mode that window() depends
    // on.
    const bool streamed = window() > 1;
    Status s = erase_program_verify(image, len, area_size, events, board_crc);
    // An erase failure happens before any block is streamed, and a device error would hit the
    // repeat too, so slower pacing helps neither.
    if (s.ok() || !streamed || s.step == "erase" || !link_.error().empty()) return s;
    if (events.fallback) events.fallback(s);
    // Set before the repeat so that program() sees a window of 1; it is not restored afterwards.
    streaming_ = Streaming::StopAndWait;
    s = resync(area_size);
    if (!s.ok()) return s;
    return erase_program_verify(image, len, area_size, events, board_crc);
}

// The long wait covers the computation before the first data byte; the closing status follows at
// the ordinary pace.
Status Client::read_crc(uint32_t& crc) {
    const uint8_t cmd[] = {CmdAreaCrc, EndOfCommand};
    Status s = put("verify", cmd, sizeof cmd);
    if (!s.ok()) return s;
    uint8_t word[kWordBytes];
    s = read_data("verify", word, sizeof word, t_.crc);
    if (!s.ok()) return s;
    crc = get_le32(word);
    return read_status("verify", t_.reply);
}

Status Client::verify(const uint8_t* image, size_t len, uint32_t area_size, uint32_t* board_crc) {
    uint32_t board = 0;
    Status s = read_crc(board);
    if (!s.ok()) return s;
    // Stored before the comparison, so the caller has the board's value on a mismatch as well.
    if (board_crc) *board_crc = board;
    uint32_t expected = area_crc(image, len, area_size);
    if (board != expected) {
        return Status::failure("verify",
                               "the board's CRC " + hex(board) + " differs from the image's " + hex(expected));
    }
    return Status::success();
}

// The new rate is tried on the host, the command goes out at the old rate, and only after the
// board's Done does the host move for good.
Status Client::set_speed(uint32_t baud) {
    if (baud < kMinBaud) {
        return Status::failure("set speed", std::to_string(baud) + " bit/s is below the loader's floor of " +
                                                std::to_string(kMinBaud) + " bit/s");
    }
    // Try the host side first: once the board has switched there is no way
    // back but a reset.
    if (!link_.set_baud(baud)) {
        return Status::failure("set speed", "the host cannot run the line at " + std::to_string(baud) +
                                                " bit/s (the board was not asked to change)");
    }
    // The board still listens at the old rate, so the command must be sent there.
    if (!link_.set_baud(baud_)) {
        return Status::failure("set speed", "the host cannot return the line to " + std::to_string(baud_) + " bit/s");
    }
    uint8_t cmd[2 + kWordBytes] = {CmdSetSpeed};
    put_le32(cmd + 1, baud);
    cmd[1 + kWordBytes] = EndOfCommand;
    Status s = send_command("set speed", cmd, sizeof cmd, t_.reply);
    if (!s.ok()) return s;
    if (!link_.set_baud(baud)) {
        return Status::failure("set speed", "the host could not switch to " + std::to_string(baud) +
                                                " bit/s after the board did (reset the board)");
    }
    // From here window() and the block time-out follow the new rate. It is recorded before the
    // sync, so it matches the host's line even if the board does not answer.
    baud_ = baud;
    // The board restarts its port a few ms after its reply; whatever
    // crossed the line meanwhile is garbage.
    drain();
    if (!sync(kSpeedSyncAttempts).ok()) {
        return Status::failure("set speed", "no answer at " + std::to_string(baud) + " bit/s");
    }
    return Status::success();
}

// Done tells that the command was accepted; whether the loader really left is for loader_left() to
// find out.
Status Client::boot() {
    const uint8_t cmd[] = {CmdBoot, EndOfCommand};
    return send_command("boot", cmd, sizeof cmd, t_.reply);
}

bool Client::loader_left() {
    uint8_t sink[kDrainChunk];
    // Reading serves as the sleep here, and also removes stray bytes before the syncs.
    link_.read(sink, sizeof sink, kBootPauseMs);  // the pause; nothing is due in it
    // With the defaults this is 500 / (100 + 20) + 1 = 5 attempts; unanswered ones take about 100
    // ms each, so together they fill the 500 ms. The added 1 guarantees an attempt when
    // start_check is shorter than a single one.
    const unsigned attempts = t_.start_check / (t_.sync_reply + t_.settle) + 1;
    return !sync(attempts).ok();
}

}  // namespace uploader
