// bl_upload: loads an application image into the board over the loader's
// serial protocol: waits for the loader, identifies it, checks that the
// image is for this board and fits, optionally raises the line rate,
// erases, programs, verifies the CRC and boots.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "client.h"
#include "imagelib.h"
#include "protocol.h"
#include "serial_link.h"

namespace {

constexpr const char* kProgram = "bl_upload";
constexpr uint32_t kDefaultWaitSeconds = 30;
constexpr uint32_t kMsPerSecond = 1000;
constexpr int kBarWidth = 40;
constexpr double kPercent = 100.0;
constexpr double kBytesPerKiB = 1024.0;
constexpr uint32_t kBoardTypeMask = 0xFFFF;  // the loader compares board types as 16 bits

const char kUsage[] =
    "usage: bl_upload --port DEV [--baud B] [--fast-baud B] [--wait S] [--force]\n"
    "                 [--no-pipeline] FILE\n"
    "\n"
    "Loads the application image FILE into the board through its resident\n"
    "loader on the serial device DEV (a USB adapter, a UART, or the pseudo-\n"
    "terminal of bl_sim --serial).\n"
    "\n"
    "  --port DEV       serial device (required)\n"
    "  --baud B         line rate the loader listens at, bit/s (default 57600)\n"
    "  --fast-baud B    switch board and host to B bit/s before erasing\n"
    "  --wait S         seconds to keep trying to reach the loader (default 30);\n"
    "                   reset the board or start the simulator meanwhile\n"
    "  --force          upload even when the image's descriptor names another\n"
    "                   board type, or the image has no descriptor\n"
    "  --no-pipeline    wait for each program block's reply before sending the\n"
    "                   next one, at any rate. By default the next block is\n"
    "                   already sent while the loader programs the last one, at\n"
    "                   rates up to 73421 bit/s (57600, not 115200), where no\n"
    "                   byte can be lost while flash programming stalls the chip\n"
    "  --help           this text\n"
    "\n"
    "Steps: sync, identify, check image, [set speed], erase, program, verify\n"
    "(CRC of the whole application area), boot. Any failure names its step\n"
    "and ends with exit status 1; wrong arguments end with status 2.\n";

struct Options {
    std::string port;
    std::string file;
    uint32_t baud = uploader::kDefaultBaud;
    uint32_t fast_baud = 0;
    uint32_t wait_s = kDefaultWaitSeconds;
    bool force = false;
    bool no_pipeline = false;
};

// Returns an empty string when the arguments are good, else the complaint.
std::string parse_args(int argc, char** argv, Options& o) {
    cli::ArgCursor args(argc, argv);
    while (!args.done()) {
        const std::string a = args.next();
        auto number = [&](uint32_t& out) -> std::string {
            uint64_t v = 0;
            if (!cli::parse_unsigned(args.value(), 0, UINT32_MAX, &v) || v == 0) return a + " needs a positive number";
            out = uint32_t(v);
            return {};
        };
        std::string err;
        if (a == "--port") {
            const char* value = args.value();
            if (!value) return "--port needs a device";
            o.port = value;
        } else if (a == "--baud") {
            err = number(o.baud);
        } else if (a == "--fast-baud") {
            err = number(o.fast_baud);
        } else if (a == "--wait") {
            err = number(o.wait_s);
        } else if (a == "--force") {
            o.force = true;
        } else if (a == "--no-pipeline") {
            o.no_pipeline = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return "unknown option " + a;
        } else if (o.file.empty()) {
            o.file = a;
        } else {
            return "more than one image file given";
        }
        if (!err.empty()) return err;
    }
    if (o.port.empty()) return "--port DEV is required";
    if (o.file.empty()) return "no image file given";
    return {};
}

std::optional<imagelib::Descriptor> descriptor_of(const std::vector<uint8_t>& image) {
    auto d = imagelib::find_descriptor(image, imagelib::Form::A);
    return d ? d : imagelib::find_descriptor(image, imagelib::Form::B);
}

// The image must be for this board and fit its area; --force lets a
// mismatch or a missing descriptor through, never an oversize.
std::string check_image(const std::vector<uint8_t>& image, const uploader::DeviceInfo& info, bool force) {
    if (image.size() > info.area_size) {
        return "image of " + std::to_string(image.size()) + " bytes does not fit the board's application area of " +
               std::to_string(info.area_size) + " bytes";
    }
    auto d = descriptor_of(image);
    if (!d) {
        if (force) return {};
        return "the image has no application descriptor, so the loader would not start it (--force uploads it anyway)";
    }
    uint32_t board = info.board_type & kBoardTypeMask;
    if (d->board_type != board && !force) {
        char text[160];
        std::snprintf(text, sizeof text, "the image is for board type 0x%04x, the board is type 0x%04x (--force uploads it anyway)",
                      d->board_type, board);
        return text;
    }
    return {};
}

class ProgressBar {
public:
    ProgressBar() : start_(std::chrono::steady_clock::now()) {}
    void show(size_t done, size_t total) {
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        double rate = secs > 0 ? done / kBytesPerKiB / secs : 0;
        int filled = total ? int(double(done) / double(total) * kBarWidth) : kBarWidth;
        std::string bar(size_t(filled), '#');
        bar.resize(kBarWidth, '.');
        std::printf("\rprogram [%s] %3.0f%% %zu/%zu bytes %.1f KiB/s", bar.c_str(),
                    total ? kPercent * double(done) / double(total) : kPercent, done, total, rate);
        std::fflush(stdout);
    }
    void finish() { std::printf("\n"); }

private:
    std::chrono::steady_clock::time_point start_;
};

int upload(const Options& o) {
    std::vector<uint8_t> image;
    std::string error;
    if (!cli::read_file(o.file, &image, &error)) return cli::fail(kProgram, "read image: " + error);
    if (image.empty()) return cli::fail(kProgram, "read image: " + o.file + " is empty");

    auto link = uploader::SerialLink::open(o.port, o.baud, error);
    if (!link) return cli::fail(kProgram, "open port: " + error);

    uploader::Timeouts timeouts;
    uploader::Client client(*link, timeouts, o.baud);
    if (o.no_pipeline) client.set_streaming(uploader::Streaming::StopAndWait);
    std::printf("waiting for the loader on %s at %u bit/s\n", o.port.c_str(), o.baud);
    std::fflush(stdout);
    unsigned attempts = o.wait_s * kMsPerSecond / (timeouts.sync_reply + timeouts.settle);
    uploader::Status s = client.sync(attempts ? attempts : 1);
    if (!s.ok()) return cli::fail(kProgram, s.message());

    uploader::DeviceInfo info;
    s = client.identify(info);
    if (!s.ok()) return cli::fail(kProgram, s.message());
    std::printf("loader: protocol revision %u, board type 0x%04x, application area %u bytes\n", info.protocol_revision,
                info.board_type, info.area_size);

    std::string refusal = check_image(image, info, o.force);
    if (!refusal.empty()) return cli::fail(kProgram, "check image: " + refusal);

    if (o.fast_baud && o.fast_baud != o.baud) {
        s = client.set_speed(o.fast_baud);
        if (!s.ok()) return cli::fail(kProgram, s.message());
        std::printf("line rate now %u bit/s\n", o.fast_baud);
    }

    std::printf("erasing the application area\n");
    std::fflush(stdout);
    s = client.erase();
    if (!s.ok()) return cli::fail(kProgram, s.message());

    const uint32_t window = client.window();
    std::printf("programming %zu bytes, %s\n", image.size(),
                window > 1 ? "next block sent while the loader programs the last" : "one block at a time");
    ProgressBar bar;
    bar.show(0, image.size());
    s = client.program(image.data(), image.size(), [&bar](size_t done, size_t total) { bar.show(done, total); });
    bar.finish();
    if (!s.ok()) return cli::fail(kProgram, s.message());

    s = client.verify(image.data(), image.size(), info.area_size);
    if (!s.ok()) return cli::fail(kProgram, s.message());
    std::printf("verify: CRC of the application area matches\n");

    s = client.boot();
    if (!s.ok()) return cli::fail(kProgram, s.message());
    std::printf("boot: the loader is starting the image\n");
    return cli::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (cli::wants_help(argc, argv)) {
        std::fputs(kUsage, stdout);
        return cli::kExitOk;
    }
    Options o;
    const std::string err = parse_args(argc, argv, o);
    if (!err.empty()) return cli::usage_error(kProgram, err);
    return upload(o);
}
