/*
 * Judges a finished boot of the loader. The flash outside the application area is copied before
 * the boot and compared after it, the timeline is searched for stray flash operations, and an
 * image start is held against what imagelib predicts for the same bytes. A broken rule ends in
 * FUZZ_CHECK.
 */
#include "board_oracles.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/board_config.h"
#include "fuzz_check.h"
#include "tools/imagelib/imagelib.h"

namespace fuzz {

namespace {

// Comes to 0x08040000, the same as kFlashEnd, so tail_ is empty here and loader_ holds 0x9000
// bytes.
constexpr uint32_t kAppEnd = kAppBase + kAppBytes;
constexpr uint32_t kFlashEnd = kFlashBase + kFlashBytes;

const uint8_t* flash_at(Runner& r, uint32_t addr) { return r.board().flash.ptr(addr, 1); }

std::vector<uint8_t> copy(Runner& r, uint32_t from, uint32_t to) {
    if (from >= to) return {};
    const uint8_t* p = flash_at(r, from);
    return std::vector<uint8_t>(p, p + (to - from));
}

}  // namespace

FlashOutsideArea::FlashOutsideArea(Runner& r)
    : loader_(copy(r, kFlashBase, kAppBase)), tail_(copy(r, kAppEnd, kFlashEnd)) {}

void FlashOutsideArea::check(Runner& r) const {
    FUZZ_CHECK(std::memcmp(flash_at(r, kFlashBase), loader_.data(), loader_.size()) == 0, "the loader's pages changed");
    // The area runs to the end of the flash on this part; kept for one
    // that has pages beyond it.
    FUZZ_CHECK(tail_.empty() || std::memcmp(flash_at(r, kAppEnd), tail_.data(), tail_.size()) == 0,
               "flash past the application area changed");
    // Erasing a blank page or writing the same bytes back leaves the compare equal; the logged
    // operation still shows it.
    for (const sim::Event& e : r.timeline()) {
        if (e.name != "flash_erase" && e.name != "flash_program") continue;
        // Base 0 takes 0x-prefixed and decimal text; text that is no number gives 0, which lies
        // below kAppBase and fails.
        const uint32_t addr = uint32_t(std::strtoul(e.get("addr").c_str(), nullptr, 0));
        FUZZ_CHECK(addr >= kAppBase && addr < kAppEnd, "%s at 0x%08x, outside the application area", e.name.c_str(),
                   unsigned(addr));
    }
}

void trace_end(const sim::BootEnd& end, const char* what) {
    if (std::getenv("FUZZ_TRACE") == nullptr) return;
    std::fprintf(stderr, "  boot ended: %s at %.3f s %s %s\n", sim::end_name(end.kind), double(end.t) / 1e9,
                 end.reason.c_str(), what);
}

void end_boot_at_end_of_input(Runner& r) { r.context().request_stop(sim::StopKind::Halt, kEndOfInput); }

void check_boot_end(Runner& r, const sim::BootEnd& end) {
    switch (end.kind) {
        case sim::BootEnd::Halted:
            // A stop request also ends the boot as Halted, so the reason alone tells the end of
            // the input from a real halt, which falls through to the failure.
            if (end.reason == kEndOfInput) break;
            [[fallthrough]];
        case sim::BootEnd::Stuck:
        case sim::BootEnd::WatchdogReset:
            FUZZ_CHECK(false, "the boot ended as %s: %s", sim::end_name(end.kind), end.reason.c_str());
            break;
        case sim::BootEnd::AppStarted: {
            const uint8_t* area = flash_at(r, kAppBase);
            const imagelib::Bytes image(area, area + kAppBytes);
            const imagelib::Prediction p = imagelib::predict(image, board_config::kBoardType);
            FUZZ_CHECK(p.result == imagelib::Result::ImageValid, "started an image the check refuses: %s",
                       imagelib::result_name(p.result));
            FUZZ_CHECK(p.start == imagelib::Start::Starts, "started an image whose start is refused: %s",
                       imagelib::start_name(p.start));
            // Bit 0 is the Thumb bit, so 0x08009201 and 0x08009200 count as the same entry.
            FUZZ_CHECK((end.entry | 1u) == (p.entry | 1u), "entered at 0x%08x, the image's entry is 0x%08x",
                       unsigned(end.entry), unsigned(p.entry));
            break;
        }
        default:
            break;
    }
}

}  // namespace fuzz
