// `make bench`: the serial update path measured in virtual time on the
// modelled board. Each run is a whole boot: power-on with no valid image (so
// the loader stays resident), then the uploader's own client over the
// modelled line: sync, identify, set speed (unless 57600), erase, program a
// stamped 200 KiB image, verify the area CRC, boot, until the image starts.
// Also the idle loop's service rate while resident.
//
// Everything is virtual time, so two runs print the same figures. The model
// charges register accesses, flash stalls and line time; the CPU's own
// compute (the loader's bit-by-bit CRC over the area, the image check) costs
// nothing here.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board/board_config.h"
#include "bootloader/bl_protocol.h"
#include "client.h"
#include "flash_ctrl.h"
#include "lockstep.h"
#include "machine.h"
#include "sim_link.h"
#include "startup.h"
#include "tools/imagelib/imagelib.h"
#include "usart.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::Time;
using uploader::Streaming;

constexpr uint32_t kImageBytes = 200 * 1024;
constexpr unsigned kSyncAttempts = 50;
constexpr Time kBootBudget = sim::ms(10 * 60 * 1000);
constexpr Time kAfterBoot = sim::ms(1000);  // the loader starts the image 100 ms after its reply
constexpr Time kIdleWindow = sim::ms(1000);
constexpr double kNsPerSecond = 1e9;
constexpr double kPercent = 100.0;
// The delay of the sleep that ends each CAN service pass (can_update).
constexpr sysinterval_t kServicePassSleepTicks = 200;
// The delay of the sleep after an empty serial poll.
constexpr sysinterval_t kEmptyPollSleepTicks = 500;

const uint32_t kRates[] = {57600, 115200, 921600};

double seconds(Time t) { return double(t) / kNsPerSecond; }

struct Phases {
    Time connect = 0;  // power-on to the end of identify (and set speed)
    Time erase = 0;
    Time program = 0;
    Time verify = 0;
    Time boot = 0;  // boot command to the image's first instruction
};

struct UploadRun {
    std::string failure;  // empty when the image started
    Phases phases;
    Time total = 0;  // power-on to image start
    uint64_t overruns = 0;
    uint32_t window = 0;
};

void power_on() {
    sim::machine().power_on_fresh();
    sim::machine().set_vector_table(vector_table.entry, kVectorCount);
}

Bytes stamped_image() {
    imagelib::ImageRecipe spec;
    spec.length = kImageBytes;
    spec.board_type = board_config::kBoardType;
    return imagelib::build_image(spec);
}

// Runs the client's steps, timing each; stops at the first failure.
void upload_steps(sim::PeerApi& p, const Bytes& image, uint32_t baud, Streaming mode, UploadRun& run) {
    uploader::SimLink link(p);
    uploader::Client client(link);
    client.set_streaming(mode);
    uploader::DeviceInfo info;
    Time mark = p.now();
    auto timed = [&](Time& phase, const uploader::Status& s) {
        phase += p.now() - mark;
        mark = p.now();
        if (!s.ok()) run.failure = s.message();
        return s.ok();
    };
    if (!timed(run.phases.connect, client.sync(kSyncAttempts))) return;
    if (!timed(run.phases.connect, client.identify(info))) return;
    if (baud != uploader::kDefaultBaud && !timed(run.phases.connect, client.set_speed(baud))) return;
    run.window = client.window();
    if (!timed(run.phases.erase, client.erase())) return;
    if (!timed(run.phases.program, client.program(image.data(), image.size()))) return;
    if (!timed(run.phases.verify, client.verify(image.data(), image.size(), info.area_size))) return;
    if (!timed(run.phases.boot, client.boot())) return;
    p.wait_until(p.now() + kAfterBoot);
}

UploadRun measure_upload(const Bytes& image, uint32_t baud, Streaming mode, sim::FlashCtrl::Timing timing) {
    power_on();
    sim::flash_ctrl().set_timing(timing);
    UploadRun run;
    Time boot_sent = 0;
    const sim::BootEnd end = sim::run_with_peer(
        [] { return sim::machine().boot(sim::ResetCause::Power, kBootBudget); },
        [&](sim::PeerApi& p) {
            upload_steps(p, image, baud, mode, run);
            boot_sent = run.phases.connect + run.phases.erase + run.phases.program + run.phases.verify;
        });
    run.overruns = sim::usart1_stats().overruns;
    sim::flash_ctrl().clear_faults();
    if (!run.failure.empty()) return run;
    if (end.kind != sim::BootEnd::AppStarted) {
        run.failure = std::string("the image did not start: ") + sim::end_name(end.kind) + " " + end.reason;
        return run;
    }
    const uint8_t* area = sim::machine().flash() + board_config::kLoaderSize;
    if (std::memcmp(area, image.data(), image.size()) != 0) run.failure = "flash differs from the image";
    run.total = end.t;
    run.phases.boot = end.t - boot_sent;
    return run;
}

// Counts can_update passes without touching the firmware: each pass ends
// with one 200-tick kernel sleep, and the kernel's sleep timer is reachable
// from the 1 ms step's timer (systick_vt) in the pending list whenever the
// step re-arms during a sleep. After every event of the board (the sleep's
// own expiry among them, seen before its interrupt runs) an armed sleep of
// 200 ticks with a new start stamp is one more pass.
class PassCounter {
public:
    void probe() {
        if (!sleep_) sleep_ = find_sleep_timer();
        if (!sleep_ || !sleep_->func || sleep_->delay != kServicePassSleepTicks) return;
        if (seen_ && sleep_->start == last_start_) return;
        seen_ = true;
        last_start_ = sleep_->start;
        ++passes_;
    }
    uint64_t passes() const { return passes_; }

private:
    static const virtual_timer_t* find_sleep_timer() {
        for (const virtual_timer_t* t = systick_vt.next; t; t = t->next) {
            if (t->delay == kServicePassSleepTicks || t->delay == kEmptyPollSleepTicks) return t;
        }
        return nullptr;
    }
    const virtual_timer_t* sleep_ = nullptr;
    bool seen_ = false;
    systime_t last_start_ = 0;
    uint64_t passes_ = 0;
};

// can_update passes per second while resident, host taken over, line quiet.
double idle_service_rate(std::string& failure) {
    power_on();
    uint64_t passes = 0;
    sim::run_with_peer([] { return sim::machine().boot(sim::ResetCause::Power, kBootBudget); },
                       [&](sim::PeerApi& p) {
                           uploader::SimLink link(p);
                           uploader::Client client(link);
                           uploader::DeviceInfo info;
                           uploader::Status s = client.sync(kSyncAttempts);
                           if (s.ok()) s = client.identify(info);
                           if (!s.ok()) {
                               failure = s.message();
                               return;
                           }
                           PassCounter counter;
                           const Time end = p.now() + kIdleWindow;
                           p.wait_for(
                               [&] {
                                   counter.probe();
                                   return false;
                               },
                               end);
                           passes = counter.passes();
                       });
    return double(passes) / seconds(kIdleWindow);
}

const char* mode_name(Streaming mode) {
    switch (mode) {
    case Streaming::StopAndWait: return "stop-and-wait";
    case Streaming::Auto: return "auto";
    case Streaming::Forced: return "forced stream";
    }
    return "?";
}

void print_header() {
    std::printf("%-7s %-13s %3s %8s %8s %7s %8s %7s %6s %10s %6s %10s %6s %8s\n", "bit/s", "client", "win", "total s",
                "connect", "erase", "program", "verify", "boot", "prog B/s", "ratio", "whole B/s", "ratio",
                "overruns");
}

void print_row(uint32_t baud, Streaming mode, const Bytes& image, const UploadRun& r) {
    const double limit = double(baud) / uploader::kBitsPerByte;  // bytes/s the line can carry
    if (!r.failure.empty()) {
        std::printf("%-7u %-13s %3u FAILED (%llu overruns): %s\n", baud, mode_name(mode), r.window,
                    (unsigned long long)r.overruns, r.failure.c_str());
        return;
    }
    const double program_rate = double(image.size()) / seconds(r.phases.program);
    const double whole_rate = double(image.size()) / seconds(r.total);
    std::printf("%-7u %-13s %3u %8.3f %8.3f %7.3f %8.3f %7.3f %6.3f %10.0f %5.1f%% %10.0f %5.1f%% %8llu\n", baud,
                mode_name(mode), r.window, seconds(r.total), seconds(r.phases.connect), seconds(r.phases.erase),
                seconds(r.phases.program), seconds(r.phases.verify), seconds(r.phases.boot), program_rate,
                kPercent * program_rate / limit, whole_rate, kPercent * whole_rate / limit,
                (unsigned long long)r.overruns);
}

}  // namespace

int main() {
    sim::usart1_record_timeline(false);
    const Bytes image = stamped_image();
    std::printf("Serial update of a stamped %u-byte image on the modelled board (virtual time)\n", kImageBytes);
    std::printf("Phases in s; prog B/s = image bytes / program phase, whole B/s = image bytes / total (power-on to\n"
                "image start); ratio = that rate / (bit/s / 10), the line's limit for 8-N-1. Flash timing typical.\n"
                "Modelled: register accesses, flash stalls, line time. Not modelled: CPU compute time (the loader's\n"
                "bit-by-bit CRC over the area, the image check), so verify and boot are shorter than on a chip.\n\n");
    print_header();
    bool all_ok = true;
    for (uint32_t baud : kRates) {
        const UploadRun before = measure_upload(image, baud, Streaming::StopAndWait, sim::FlashCtrl::Timing::Typical);
        print_row(baud, Streaming::StopAndWait, image, before);
        // Where the policy keeps one block outstanding the client does exactly
        // what stop-and-wait does: the same run.
        const bool streams = uploader::program_window(baud) > 1;
        const UploadRun after =
            streams ? measure_upload(image, baud, Streaming::Auto, sim::FlashCtrl::Timing::Typical) : before;
        print_row(baud, Streaming::Auto, image, after);
        all_ok = all_ok && before.failure.empty() && after.failure.empty() && before.overruns == 0 &&
                 after.overruns == 0;
    }

    std::printf("\nWhy 115200 does not stream: a byte takes 86.8 us, a double word up to 90.8 us (typ. 81.7 us).\n");
    print_header();
    for (sim::FlashCtrl::Timing timing : {sim::FlashCtrl::Timing::Typical, sim::FlashCtrl::Timing::Max}) {
        std::printf("flash %s:\n", timing == sim::FlashCtrl::Timing::Max ? "maximum" : "typical");
        print_row(115200, Streaming::Forced, image, measure_upload(image, 115200, Streaming::Forced, timing));
    }

    std::string failure;
    const double rate = idle_service_rate(failure);
    if (!failure.empty()) {
        std::printf("\nidle service rate: FAILED: %s\n", failure.c_str());
        all_ok = false;
    } else {
        std::printf("\nIdle loop while resident (host synced and identified, line quiet): %.0f can_update passes/s\n",
                    rate);
    }
    return all_ok ? 0 : 1;
}
