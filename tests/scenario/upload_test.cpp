// A whole upload with the uploader's own protocol code (tools/uploader)
// over the modelled serial line against the loader firmware: sync,
// identify, erase, program, verify, boot, ending in the start of the
// uploaded image, with no received byte lost, whether the client streams
// its blocks or waits for each reply. And what lets it stream at every
// rate: the USART1 handler runs from SRAM while the flash works; run from
// flash, it waits out each operation, bytes are lost, the client reports
// the failure and the image is never started. Both runners keep the chip's
// rule for code in flash while the flash is busy.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board/board_config.h"
#include "client.h"
#include "flash_ctrl.h"
#include "lockstep.h"
#include "runner_fixture.h"
#include "sim_link.h"
#include "tools/imagelib/imagelib.h"
#include "usart.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::ms;

constexpr uint32_t kLoaderBytes = 0x9000;
constexpr uint32_t kAppAreaBytes = 0x37000;
constexpr uint16_t kBoardType = board_config::kBoardType;
constexpr uint8_t kLoaderPattern = 0x5A;
// A board that has just been powered on answers within a few attempts.
constexpr unsigned kSyncAttempts = 50;

// The example application as the chip build stamps it; when the chip build
// has not run, an image of the same kind from the image library (a size
// that fills neither a whole program block nor a whole word at its end).
Bytes example_application(std::string& origin) {
    std::string root = __FILE__;
    root.erase(root.rfind("/tests/"));
    origin = root + "/build/target/examples/blink/blink.bin";
    std::ifstream in(origin, std::ios::binary);
    if (in) return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    origin = "imagelib image";
    imagelib::ImageRecipe recipe;
    recipe.length = 5 * 1024 + 3;
    recipe.board_type = kBoardType;
    return imagelib::build_image(recipe);
}

uint32_t word(const Bytes& image, size_t index) {
    uint32_t w;
    std::memcpy(&w, image.data() + index * 4, 4);
    return w;
}

class Upload : public testsupport::RunnerTest {};

TEST_P(Upload, UploaderLoadsAndStartsTheExampleApplication) {
    std::string origin;
    const Bytes image = example_application(origin);
    SCOPED_TRACE(origin);
    ASSERT_GT(image.size(), 32u);

    struct Row {
        const char* name;
        uint32_t fast_baud;  // 0: stay at 57600
        uploader::Streaming streaming;
        uint32_t window;  // what the client chose
    } rows[] = {
        {"at 57600 bit/s, streaming", 0, uploader::Streaming::Auto, 8},
        {"at 57600 bit/s, stop-and-wait", 0, uploader::Streaming::StopAndWait, 1},
        {"switched to 115200 bit/s", 115200, uploader::Streaming::Auto, 8},
        {"switched to 921600 bit/s", 921600, uploader::Streaming::Auto, 8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fresh_board();
        uint8_t* flash = runner().board().flash.data();
        // On the host runner a pattern stands for the loader's own image;
        // the emulator runs the real one from there.
        if (!emulated()) std::memset(flash, kLoaderPattern, kLoaderBytes);
        const Bytes loader(flash, flash + kLoaderBytes);
        uint32_t window = 0;
        std::vector<std::string> steps;
        uploader::DeviceInfo info;

        const sim::BootEnd end =
            runner().boot_with_peer(sim::ResetCause::Power, runner().now() + ms(60000), [&](sim::PeerApi& p) {
                uploader::SimLink link(p);
                uploader::Client client(link);
                client.set_streaming(row.streaming);
                auto step = [&](const uploader::Status& s) {
                    steps.push_back(s.ok() ? "ok" : s.message());
                    return s.ok();
                };
                if (!step(client.sync(kSyncAttempts)) || !step(client.identify(info))) return;
                if (row.fast_baud && !step(client.set_speed(row.fast_baud))) return;
                window = client.window();
                if (!step(client.erase()) || !step(client.program(image.data(), image.size()))) return;
                if (!step(client.verify(image.data(), image.size(), info.area_size)) || !step(client.boot())) return;
                p.wait_until(p.now() + ms(1000));  // the loader starts the image 100 ms after its reply
            });

        for (const std::string& s : steps) EXPECT_EQ(s, "ok");
        EXPECT_EQ(window, row.window);
        EXPECT_EQ(runner().board().usart1.stats.overruns, 0u);
        EXPECT_EQ(runner().board().usart1.stats.framing_errors, 0u);
        EXPECT_EQ(info.board_type, kBoardType);
        EXPECT_EQ(info.area_size, kAppAreaBytes);
        ASSERT_EQ(end.kind, sim::BootEnd::AppStarted) << sim::end_name(end.kind) << " " << end.reason;
        EXPECT_EQ(end.entry, word(image, 1));
        EXPECT_EQ(end.sp, word(image, 0));

        const uint8_t* app = flash + kLoaderBytes;
        EXPECT_EQ(Bytes(app, app + image.size()), image);
        EXPECT_EQ(app[image.size()], 0xFF);
        EXPECT_EQ(Bytes(flash, flash + kLoaderBytes), loader) << "the upload touched the loader area";
    }
}

// With the flash at its datasheet maximum (90.8 us a double word, 24.5 ms a
// page), blocks streamed at 921600 bit/s (10.85 us a byte) lose nothing: the
// USART1 interrupt runs from SRAM while the flash works. The same handler
// run from flash stalls at its entry until each operation ends, so bytes
// that complete meanwhile overrun and the upload fails.
TEST_P(Upload, StreamingLosesNoByteWithTheSlowestFlashUnlessTheHandlerRunsFromFlash) {
    imagelib::ImageRecipe recipe;
    recipe.length = 16 * uploader::kMaxProgramBlock;
    recipe.board_type = kBoardType;
    const Bytes image = imagelib::build_image(recipe);
    struct Row {
        const char* name;
        uint32_t baud;
        bool handler_in_flash;
        bool starts;
    } rows[] = {
        {"57600", 57600, false, true},
        {"921600", 921600, false, true},
        {"921600, USART1 handler in flash", 921600, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fresh_board();
        runner().board().flash_ctrl.set_timing(sim::FlashCtrl::Timing::Max);
        runner().usart1_handler_in_flash(row.handler_in_flash);
        std::string program_step, last_step;
        const sim::BootEnd end =
            runner().boot_with_peer(sim::ResetCause::Power, runner().now() + ms(60000), [&](sim::PeerApi& p) {
                uploader::SimLink link(p);
                uploader::Client client(link);
                uploader::DeviceInfo info;
                if (!client.sync(kSyncAttempts).ok() || !client.identify(info).ok()) return;
                if (row.baud != uploader::kDefaultBaud && !client.set_speed(row.baud).ok()) return;
                if (client.window() != uploader::kStreamWindow || !client.erase().ok()) return;
                uploader::Status s = client.program(image.data(), image.size());
                program_step = s.ok() ? "ok" : s.message();
                if (s.ok()) s = client.verify(image.data(), image.size(), info.area_size);
                if (s.ok()) s = client.boot();
                last_step = s.ok() ? "ok" : s.message();
                p.wait_until(p.now() + ms(1000));
            });
        runner().board().flash_ctrl.clear_faults();
        runner().usart1_handler_in_flash(false);

        if (row.starts) {
            EXPECT_EQ(runner().flash_waits(), 0u) << "no code waited for the flash";
            EXPECT_EQ(program_step, "ok");
            EXPECT_EQ(last_step, "ok");
            EXPECT_EQ(runner().board().usart1.stats.overruns, 0u);
            EXPECT_EQ(end.kind, sim::BootEnd::AppStarted) << sim::end_name(end.kind) << " " << end.reason;
            continue;
        }
        EXPECT_GT(runner().flash_waits(), 0u);
        EXPECT_GT(runner().board().usart1.stats.overruns, 0u);
        EXPECT_EQ(program_step.rfind("program: ", 0), 0u) << program_step;
        EXPECT_NE(program_step.find("later block(s) were already sent"), std::string::npos) << program_step;
        EXPECT_EQ(end.kind, sim::BootEnd::PeerDone) << sim::end_name(end.kind);
        uint32_t lead;
        std::memcpy(&lead, runner().board().flash.data() + kLoaderBytes, sizeof lead);
        EXPECT_EQ(lead, 0xFFFFFFFFu) << "the lead words stay held back";
    }
}

INSTANTIATE_TEST_SUITE_P(Runners, Upload, testsupport::kRunners, testsupport::runner_test_name);

}  // namespace
