// `make bench`: the serial update path measured in virtual time on the
// modelled board. Each run is a whole boot: power-on with no valid image (so
// the loader stays resident), then the uploader's own client over the
// modelled line: sync, identify, set speed (unless 57600), erase, program a
// stamped 200 KiB image, verify the area CRC, boot, until the image starts.
// The same with every byte from the board reaching the client 16 ms late,
// as behind a USB serial adapter. Also the idle loop's service rate while
// resident.
//
// Everything is virtual time, so two runs print the same figures. The model
// charges register accesses, flash stalls and line time; the CPU's own
// compute (the loader's CRC over the area, the image check) costs
// nothing here.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "app_image.h"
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
    Time update = 0;  // erase command sent to image start
    Time bound = 0;   // the protocol's bound for that span
};

// Bytes on the line from the erase command on, both directions: commands,
// blocks (opcode, length, data, end byte) and replies.
uint64_t update_line_bytes(size_t image_bytes) {
    constexpr uint64_t kCommand = 2, kStatus = 2, kCrcData = 4, kBlockOverhead = 3;
    const uint64_t blocks = (image_bytes + uploader::kMaxProgramBlock - 1) / uploader::kMaxProgramBlock;
    const uint64_t out = kCommand + image_bytes + blocks * kBlockOverhead + kCommand + kCommand;
    const uint64_t in = kStatus + blocks * kStatus + kCrcData + kStatus + kStatus;
    return out + in;
}

// Page erase time + the larger of line time and flash programming time +
// the loader's 100 ms pause before it starts the image.
Time protocol_bound(size_t image_bytes, uint32_t baud) {
    const sim::FlashCtrl& f = sim::flash_ctrl();
    const Time line = Time(update_line_bytes(image_bytes) * uploader::kBitsPerByte * uint64_t(kNsPerSecond) / baud);
    const Time programming = f.programs() * f.program_time();
    return f.erases() * f.erase_time() + std::max(line, programming) + sim::ms(uploader::kBootPauseMs);
}

void power_on() {
    sim::machine().power_on_fresh();
    sim::flash_ctrl().reset_counters();  // they survive resets; the bound counts one run's operations
    sim::machine().set_vector_table(vector_table.entry, kVectorCount);
}

Bytes stamped_image() {
    return testsupport::board_image(kImageBytes);
}

// The modelled line behind a USB serial adapter: a byte from the board
// reaches the host program `latency` after its stop bit (the adapter's
// latency timer and the USB poll, 1 to 16 ms on common adapters); bytes to
// the board go out at once.
class AdapterLink : public uploader::ByteLink {
public:
    AdapterLink(sim::PeerApi& peer, Time latency) : peer_(peer), latency_(latency) {}

    bool write(const uint8_t* data, size_t len) override {
        peer_.write(data, len);
        return true;
    }
    size_t read(uint8_t* buf, size_t n, uint32_t timeout_ms) override {
        size_t got = 0;
        while (got < n && next_due(peer_.now() + sim::ms(timeout_ms))) {
            buf[got++] = held_.front().value;
            held_.pop_front();
        }
        return got;
    }
    bool set_baud(uint32_t baud) override {
        peer_.uart().set_baud(baud);
        return baud > 0;
    }
    // Only what has come through the adapter; the rest is still on its way.
    void discard_input() override {
        take();
        while (!held_.empty() && held_.front().t + latency_ <= peer_.now()) held_.pop_front();
    }

private:
    void take() {
        sim::UartPeer::RxByte b;
        while (peer_.uart().take_byte(&b)) held_.push_back(b);
    }
    // Waits until the oldest byte is through the adapter; false when that is
    // not by `deadline`.
    bool next_due(Time deadline) {
        take();
        if (held_.empty()) {
            sim::UartPeer& line = peer_.uart();
            const Time arrive_by = deadline > latency_ ? deadline - latency_ : 0;
            if (arrive_by <= peer_.now() || !peer_.wait_for([&line] { return line.available() > 0; }, arrive_by)) {
                if (deadline > peer_.now()) peer_.wait_until(deadline);
                return false;
            }
            take();
        }
        const Time due = held_.front().t + latency_;
        if (due > deadline) {
            peer_.wait_until(deadline);
            return false;
        }
        if (due > peer_.now()) peer_.wait_until(due);
        return true;
    }

    sim::PeerApi& peer_;
    Time latency_;
    std::deque<sim::UartPeer::RxByte> held_;
};

// Runs the client's steps, timing each; stops at the first failure.
void upload_steps(sim::PeerApi& p, const Bytes& image, uint32_t baud, Streaming mode, Time latency, UploadRun& run) {
    AdapterLink link(p, latency);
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

UploadRun measure_upload(const Bytes& image, uint32_t baud, Streaming mode, sim::FlashCtrl::Timing timing,
                         Time latency = 0) {
    power_on();
    sim::flash_ctrl().set_timing(timing);
    UploadRun run;
    Time boot_sent = 0;
    const sim::BootEnd end = sim::run_with_peer(
        sim::machine(),
        [] { return sim::machine().boot(sim::ResetCause::Power, kBootBudget); },
        [&](sim::PeerApi& p) {
            upload_steps(p, image, baud, mode, latency, run);
            boot_sent = run.phases.connect + run.phases.erase + run.phases.program + run.phases.verify;
        });
    run.overruns = sim::usart1_stats().overruns;
    run.bound = protocol_bound(image.size(), baud);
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
    run.update = end.t - run.phases.connect;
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
    sim::run_with_peer(sim::machine(), [] { return sim::machine().boot(sim::ResetCause::Power, kBootBudget); },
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
    std::printf("%-7s %-13s %3s %8s %8s %7s %8s %7s %6s %10s %6s %8s %8s %7s %8s\n", "bit/s", "client", "win",
                "total s", "connect", "erase", "program", "verify", "boot", "prog B/s", "ratio", "update", "bound",
                "vs bnd", "overruns");
}

void print_row(uint32_t baud, Streaming mode, const Bytes& image, const UploadRun& r) {
    const double limit = double(baud) / uploader::kBitsPerByte;  // bytes/s the line can carry
    if (!r.failure.empty()) {
        std::printf("%-7u %-13s %3u FAILED (%llu overruns): %s\n", baud, mode_name(mode), r.window,
                    (unsigned long long)r.overruns, r.failure.c_str());
        return;
    }
    const double program_rate = double(image.size()) / seconds(r.phases.program);
    std::printf("%-7u %-13s %3u %8.3f %8.3f %7.3f %8.3f %7.3f %6.3f %10.0f %5.1f%% %8.3f %8.3f %6.2f%% %8llu\n",
                baud, mode_name(mode), r.window, seconds(r.total), seconds(r.phases.connect), seconds(r.phases.erase),
                seconds(r.phases.program), seconds(r.phases.verify), seconds(r.phases.boot), program_rate,
                kPercent * program_rate / limit, seconds(r.update), seconds(r.bound),
                kPercent * (double(r.update) / double(r.bound) - 1.0), (unsigned long long)r.overruns);
}

}  // namespace

int main() {
    sim::usart1_record_timeline(false);
    const Bytes image = stamped_image();
    std::printf("Serial update of a stamped %u-byte image on the modelled board (virtual time)\n", kImageBytes);
    std::printf("Phases in s; prog B/s = image bytes / program phase; ratio = that rate / (bit/s / 10), the line's\n"
                "limit for 8-N-1.\n"
                "Modelled: register accesses, flash stalls, line time. Not modelled: CPU compute time (the loader's\n"
                "CRC over the area, the image check), so verify and boot are shorter than on a chip.\n\n");
    std::printf("update = erase command to image start; bound = page erases + max(line time of every byte from\n"
                "the erase command on, both directions; flash programming time) + the 100 ms pause; vs bnd = update\n"
                "over bound. Target: within 3 %%.\n\n");
    print_header();
    bool all_ok = true;
    constexpr double kBoundTolerance = 1.03;
    for (sim::FlashCtrl::Timing timing : {sim::FlashCtrl::Timing::Typical, sim::FlashCtrl::Timing::Max}) {
        std::printf("flash %s:\n", timing == sim::FlashCtrl::Timing::Max ? "maximum" : "typical");
        for (uint32_t baud : kRates) {
            for (Streaming mode : {Streaming::StopAndWait, Streaming::Auto}) {
                const UploadRun r = measure_upload(image, baud, mode, timing);
                print_row(baud, mode, image, r);
                const bool ok = r.failure.empty() && r.overruns == 0;
                const bool within = double(r.update) <= kBoundTolerance * double(r.bound);
                all_ok = all_ok && ok && (mode == Streaming::StopAndWait || within);
            }
        }
    }

    constexpr Time kAdapterLatency = sim::ms(16);
    std::printf("flash typical, replies reach the host 16 ms late (a USB adapter's latency timer):\n");
    for (uint32_t baud : kRates) {
        for (Streaming mode : {Streaming::StopAndWait, Streaming::Auto}) {
            const UploadRun r = measure_upload(image, baud, mode, sim::FlashCtrl::Timing::Typical, kAdapterLatency);
            print_row(baud, mode, image, r);
            const bool ok = r.failure.empty() && r.overruns == 0;
            const bool within = double(r.update) <= kBoundTolerance * double(r.bound);
            all_ok = all_ok && ok && (mode == Streaming::StopAndWait || within);
        }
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
