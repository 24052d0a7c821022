// The host side of the loader's serial protocol over any ByteLink: sync,
// identify, erase, program, CRC check, speed change, boot.
//
// Every operation returns a Status; a failed one names its step ("sync",
// "identify", "erase", "program", "verify", "set speed", "boot") and says
// what went wrong. Operations never throw and never retry on their own,
// except sync, which is made for a board that may just be coming out of
// reset. The client keeps no state beyond the link, its time-outs, the
// line rate and the streaming mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "byte_link.h"
#include "protocol.h"

namespace uploader {

struct Status {
    std::string step;    // empty on success
    std::string detail;  // what went wrong
    bool ok() const { return step.empty(); }
    std::string message() const { return step + ": " + detail; }
    static Status success() { return {}; }
    static Status failure(const char* step, std::string detail) { return {step, std::move(detail)}; }
};

// Waits for replies, in ms. Each bounds one wait for the next byte.
struct Timeouts {
    uint32_t sync_reply = 100;  // one sync attempt
    uint32_t reply = 1000;      // ordinary commands and program blocks
    uint32_t erase = 30000;     // erasing and blank-checking the whole area
    uint32_t crc = 10000;       // the board's CRC over the whole area
    uint32_t settle = 20;       // quiet time that ends a drain of the line
    // A command that returns data but is refused sends only its status.
    // Once the first two bytes read as a refusal, the rest of the data, if
    // it is data, would follow at once: this long without a byte decides.
    uint32_t data_gap = 100;
    // After the boot reply and its pause: how long the loader, if it
    // refused the image and still runs its loop, gets to answer a sync.
    uint32_t start_check = 500;
};

// Streaming of program blocks.
//
// The loader keeps receiving while it writes flash: its USART1 interrupt runs
// from SRAM, so neither a page erase nor a double word's programming stalls
// it, and its input queue holds kLoaderInputQueue bytes. The client may
// therefore keep as many blocks outstanding as fit that queue whole
// (kStreamWindow = 8 blocks of 255 bytes on the wire), at every rate: even if
// the loader took none of them yet, nothing is lost. That window is also what
// hides a USB serial adapter's round trip (1 to 16 ms): at 921600 bit/s eight
// blocks are 22 ms of line time. Nothing is sent while the loader erases the
// area: the erase reply comes first.
constexpr uint32_t kBitsPerByte = 10;  // start bit, 8 data bits, stop bit
constexpr uint32_t kLoaderInputQueue = 2048;
constexpr uint32_t kBlockOnWire = kMaxProgramBlock + 3;  // opcode, length, data, end byte
constexpr uint32_t kStreamWindow = kLoaderInputQueue / kBlockOnWire;
static_assert(kStreamWindow == 8, "eight whole blocks fit the loader's input queue");
// The loader stages program data in aligned chunks of this many bytes.
constexpr uint32_t kStagingChunk = 32;

// Program blocks the client may have outstanding (sent, reply not yet read)
// at `baud` bit/s: kStreamWindow, or 1 (stop-and-wait) for a rate of 0.
uint32_t program_window(uint32_t baud);

// How program() paces its blocks: Auto follows program_window() at the
// client's line rate; StopAndWait waits for each reply at any rate
// (bl_upload --no-pipeline); Forced streams at any rate (the same as Auto
// now that every rate streams).
enum class Streaming { Auto, StopAndWait, Forced };

struct DeviceInfo {
    uint32_t protocol_revision = 0;
    uint32_t board_type = 0;
    uint32_t area_size = 0;  // bytes of the application area
};

class Client {
public:
    // `baud` is the rate the link runs at now; set_speed() follows changes.
    explicit Client(ByteLink& link, Timeouts timeouts = {}, uint32_t baud = kDefaultBaud)
        : link_(link), t_(timeouts), baud_(baud) {}

    void set_streaming(Streaming mode) { streaming_ = mode; }
    // Blocks program() keeps outstanding with the current mode and rate.
    uint32_t window() const;
    uint32_t baud() const { return baud_; }

    // Sends CmdSync up to `attempts` times until the board answers Done and
    // the line then stays quiet (so no late reply of an earlier attempt is
    // left queued). Input received before each attempt is dropped.
    Status sync(unsigned attempts);

    // Keeps sending CmdSync for wait_ms by `now_ms` (a millisecond clock:
    // the wall clock in bl_upload, virtual time in tests), however long each
    // attempt takes. The failure names the likely causes.
    using Clock = std::function<uint64_t()>;
    Status sync_for(uint32_t wait_ms, const Clock& now_ms);

    // Asks sub-codes 1, 2 and 4 (which, after a sync, open the board's gate
    // for erase, program and set speed). Fails on a protocol revision other
    // than kProtocolRevision or an area size of 0.
    Status identify(DeviceInfo& info);

    // Erases and blank-checks the whole application area.
    Status erase();

    // Programs image[0, len) from area offset 0 on, in blocks of
    // kMaxProgramBlock bytes; the last block is padded with 0xFF to a whole
    // word. Up to window() blocks are outstanding; replies are checked in
    // order, each must be Done. `progress` (if set) gets the bytes the
    // board has confirmed after each reply. Needs a preceding erase.
    // Stops sending at the first block not answered Done and reports its
    // offset. A flash failure is reported with the range the command wrote:
    // the loader programs in aligned chunks of kStagingChunk bytes and keeps
    // a block's incomplete last chunk until the next command, so the failed
    // write may be the tail of the block before. A later block already on
    // the line may then have been written
    // at that offset (the loader keeps its write offset after a failure),
    // which the message says: the upload must start again from the erase.
    // The line is drained of the replies still due before returning.
    using Progress = std::function<void(size_t done, size_t total)>;
    Status program(const uint8_t* image, size_t len, const Progress& progress = {});

    // What write_image() tells as it goes; every member may be left empty.
    struct WriteEvents {
        std::function<void(const char* step)> step;  // "erase", "program", "verify", as each begins
        Progress progress;                           // as for program()
        // The streamed attempt failed with `streamed`; the client now waits
        // for the loader to give up any command it is in, syncs, identifies
        // and starts again from the erase, one block at a time.
        std::function<void(const Status& streamed)> fallback;
    };

    // Erases, programs image[0, len) and verifies the area CRC (area_size
    // bytes, as identify() reported). When the client streams (window() > 1)
    // and the program or verify step fails for a reason other than a device
    // error (replies missing, garbled or not Done, or a CRC mismatch), the
    // whole sequence is repeated once stop-and-wait, and the client stays
    // stop-and-wait: a loader whose input queue is smaller than the window
    // loses bytes of the blocks it cannot take, with the same revision and
    // the same answers to identify, so nothing tells it apart beforehand.
    // A failed erase, a device error or a failure without streaming is
    // returned as it is; so is the repeat's failure. `board_crc` (if set)
    // gets the board's area CRC once it was read.
    Status write_image(const uint8_t* image, size_t len, uint32_t area_size, const WriteEvents& events = {},
                       uint32_t* board_crc = nullptr);

    // Reads the board's CRC of its whole application area.
    Status read_crc(uint32_t& crc);

    // Compares the board's area CRC with the one computed here for `image`
    // padded with 0xFF to area_size. `board_crc` (if set) gets the board's.
    Status verify(const uint8_t* image, size_t len, uint32_t area_size, uint32_t* board_crc = nullptr);

    // Moves board and host to `baud`. First proves that the host side can
    // run at `baud` (switches and switches back), so the board is never left
    // at a rate the host cannot reach; then the board answers at the old
    // rate, the host switches and syncs again at the new one. Refuses rates
    // below kMinBaud without sending anything.
    Status set_speed(uint32_t baud);

    // Writes the held-back first words and leaves the loader, which then
    // starts the image if it is valid.
    Status boot();

    // After boot(): true when the loader did leave (it no longer answers a
    // sync at the current rate within the pause and t.start_check); false
    // when it still answers, i.e. it refused to start the image.
    bool loader_left();

private:
    Status put(const char* step, const uint8_t* bytes, size_t len);
    Status send_command(const char* step, const uint8_t* bytes, size_t len, uint32_t timeout_ms);
    Status no_reply(const char* step, size_t got, size_t want, uint32_t timeout_ms) const;
    Status read_data(const char* step, uint8_t* out, size_t n, uint32_t timeout_ms);
    Status read_status(const char* step, uint32_t timeout_ms);
    Status get_info(InfoCode code, uint32_t& value);
    bool sync_once();
    void drain();
    size_t send_block(const uint8_t* image, size_t len, size_t offset);
    uint32_t block_reply_timeout() const;
    Status erase_program_verify(const uint8_t* image, size_t len, uint32_t area_size, const WriteEvents& events,
                                uint32_t* board_crc);
    Status resync(uint32_t area_size);

    ByteLink& link_;
    Timeouts t_;
    uint32_t baud_;
    Streaming streaming_ = Streaming::Auto;
};

}  // namespace uploader
