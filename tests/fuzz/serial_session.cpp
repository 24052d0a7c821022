/*
 * Plays one fuzz input against the resident loader as a single boot and checks the board
 * afterwards. run() takes the setup byte, prepares the flash and the boot magic, then boots with
 * two event sources attached. One puts the remaining bytes on the line at their times; the other
 * watches for its finish and ends the boot a little later. Script builds the same format from the
 * other side, so its escapes and waits must change together with the decoder's.
 */
#include "serial_session.h"

#include <algorithm>

#include "board/board_config.h"
#include "board_oracles.h"
#include "fuzz_check.h"
#include "tools/imagelib/imagelib.h"

namespace fuzz::serial {

namespace {

using sim::ms;

constexpr sim::Time kTail = ms(500);
constexpr sim::Time kLimit = ms(40000);
constexpr uint8_t kMaxShortWait = kBaudCode;  // waits of 0..239 ms
// Indexed by the two magic bits of the setup byte, so it needs all four entries.
constexpr uint32_t kMagics[] = {0, 0xb0070001, 0xb0070002, 0xb0093a26};

// Plays the decoded input onto the line at its times, as one more event
// source of the runner.
class Feeder final : public sim::EventSource {
public:
    // Holds its own copy of the reader, so the setup byte must be consumed before this is
    // constructed.
    Feeder(Runner& r, Reader in) : r_(r), in_(in) {}
    sim::Time next_event() const override { return due_; }
    void on_time(sim::Time now) override {
        std::vector<uint8_t> burst;
        // Stays so when the input runs out; a wait control sets a new time.
        due_ = sim::kNever;
        while (!in_.empty()) {
            const uint8_t b = in_.u8();
            if (b != kEscape) {
                burst.push_back(b);
                continue;
            }
            // A lone kEscape at the end reads as k = 0, a wait of 0 ms; the next event then finds
            // the input empty and finishes.
            const uint8_t k = in_.u8();
            if (k == kEscape) {
                burst.push_back(k);
                continue;
            }
            // Bytes collected so far must go out before a speed change or wait takes effect.
            flush(burst);
            if (k >= kBaudCode && k < kBaudCode + kBaudCount) {
                r_.uart().set_baud(kBauds[k - kBaudCode]);
                continue;
            }
            // Codes without a meaning of their own, 0xFA to 0xFC and 0xFF, give no gap.
            const sim::Time gap = k == kLongWait ? ms(1000) : k < kMaxShortWait ? ms(k) : 0;
            // Counts from the end of transmission: if the line empties at 7 ms, a 20 ms wait ends
            // at 27 ms.
            due_ = std::max(now, r_.uart().tx_done_time()) + gap;
            return;
        }
        flush(burst);
        done_at_ = std::max(now, r_.uart().tx_done_time());
    }
    // When the last byte has left, once the input is used up.
    sim::Time done_at() const { return done_at_; }

private:
    void flush(std::vector<uint8_t>& burst) {
        if (!burst.empty()) r_.uart().send(burst);
        burst.clear();
    }
    Runner& r_;
    Reader in_;
    sim::Time due_ = 0;
    sim::Time done_at_ = sim::kNever;
};

// Ends the boot kTail after the feeder is done.
class Deadline final : public sim::EventSource {
public:
    Deadline(Runner& r, const Feeder& f) : r_(r), f_(f) {}
    sim::Time next_event() const override {
        // Testing for kNever first keeps kTail from being added to the sentinel; stopped_ makes
        // the event fire once.
        return f_.done_at() == sim::kNever || stopped_ ? sim::kNever : f_.done_at() + kTail;
    }
    void on_time(sim::Time) override {
        stopped_ = true;
        end_boot_at_end_of_input(r_);
    }

private:
    Runner& r_;
    const Feeder& f_;
    bool stopped_ = false;
};

void prepare_area(Runner& r, uint8_t setup) {
    const char* fixture = nullptr;
    switch (setup & kAreaMask) {
        case kAreaValid:
            fixture = "valid-form-a";
            break;
        case kAreaRefusedStart:
            fixture = "erased-lead-words";
            break;
        case kAreaZeroes: {
            const std::vector<uint8_t> zeroes(kAppBytes, 0);
            r.put(kAppBase, zeroes.data(), zeroes.size());
            return;
        }
        default:
            // A blank area needs no write on a fresh board.
            return;
    }
    const imagelib::Bytes image = imagelib::fixture(fixture, board_config::kBoardType).image;
    r.put(kAppBase, image.data(), image.size());
}

}  // namespace

void run(Runner& r, const uint8_t* data, size_t size) {
    Reader in(data, size);
    const uint8_t setup = in.u8();
    prepare_area(r, setup);
    r.board().tamp.set_backup(0, kMagics[(setup & kMagicMask) >> kMagicShift]);
    const FlashOutsideArea outside(r);

    Feeder feeder(r, in);
    Deadline deadline(r, feeder);
    r.add_source(&feeder);
    r.add_source(&deadline);
    // A power-on clears the backup registers: a magic needs another reset.
    const sim::ResetCause cause = setup & kWatchdogReset ? sim::ResetCause::Watchdog
                                  : setup & kMagicMask   ? sim::ResetCause::Software
                                                         : sim::ResetCause::Power;
    const sim::BootEnd end = r.boot(cause, kLimit);
    // Both sources are locals the runner holds by pointer, so they are detached before they go out
    // of scope.
    r.remove_source(&deadline);
    r.remove_source(&feeder);

    trace_end(end);
    outside.check(r);
    check_boot_end(r, end);
}

Script& Script::send(const std::vector<uint8_t>& b) {
    for (uint8_t x : b) {
        bytes_.push_back(x);
        if (x == kEscape) bytes_.push_back(kEscape);
    }
    return *this;
}

// 2600 ms becomes two long waits, then 239, 239 and 122 ms.
Script& Script::wait_ms(uint32_t ms_) {
    for (; ms_ >= 1000; ms_ -= 1000) bytes_.insert(bytes_.end(), {kEscape, kLongWait});
    for (; ms_ > 0; ms_ -= std::min<uint32_t>(ms_, kMaxShortWait - 1)) {
        bytes_.insert(bytes_.end(), {kEscape, uint8_t(std::min<uint32_t>(ms_, kMaxShortWait - 1))});
    }
    return *this;
}

// 115200 is entry 1 and gives FE F1; a rate outside kBauds adds nothing.
Script& Script::baud(uint32_t rate) {
    for (size_t i = 0; i < kBaudCount; ++i) {
        if (kBauds[i] == rate) bytes_.insert(bytes_.end(), {kEscape, uint8_t(kBaudCode + i)});
    }
    return *this;
}

}  // namespace fuzz::serial
