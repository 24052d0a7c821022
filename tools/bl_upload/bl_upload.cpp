// bl_upload: loads an application image into the board over the loader's
// serial protocol: predicts the loader's verdict on the image, waits for
// the loader, identifies it, optionally raises the line rate, erases,
// programs, verifies the CRC, boots, and confirms that the loader left.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "interrupt_note.h"
#include "client.h"
#include "imagelib.h"
#include "protocol.h"
#include "serial_link.h"

namespace {

constexpr const char* kProgram = "bl_upload";
constexpr uint32_t kDefaultWaitSeconds = 30;
constexpr uint32_t kMsPerSecond = 1000;
// The bar is drawn as this many characters, '#' for the part done and '.' for the rest, whatever
// the size of the image.
constexpr int kBarWidth = 40;
constexpr double kPercent = 100.0;
constexpr double kBytesPerKiB = 1024.0;
constexpr uint32_t kBoardTypeMask = 0xFFFF;  // the loader compares board types as 16 bits

const char kUsage[] =
    "usage: bl_upload --port DEV [--baud B] [--fast-baud B] [--wait S] [--force]\n"
    "                 [--no-pipeline] [--quiet] FILE\n"
    "       bl_upload --help | --version\n"
    "\n"
    "Loads the application image FILE (the raw .bin, as it sits in flash at\n"
    "0x08009000) into the board through its resident loader on the serial\n"
    "device DEV (a USB adapter, a UART, or the pseudo-terminal of bl_sim\n"
    "--serial).\n"
    "\n"
    "  --port DEV       serial device (required); taken exclusively: a second\n"
    "                   bl_upload on it stops with \"port busy\"\n"
    "  --baud B         line rate the loader listens at, bit/s (default 57600)\n"
    "  --fast-baud B    switch board and host to B bit/s before erasing; at\n"
    "                   least 9600 (the slowest rate the loader takes)\n"
    "  --wait S         seconds to keep trying to reach the loader (default 30);\n"
    "                   reset the board or start the simulator meanwhile\n"
    "  --force          upload even when the loader would not start the image\n"
    "                   (another board type, a bad CRC, no descriptor); never\n"
    "                   an image larger than the application area\n"
    "  --no-pipeline    wait for each program block's reply before sending the\n"
    "                   next one. By default up to 8 blocks are on the line\n"
    "                   while the loader writes flash; should that fail (an\n"
    "                   older loader loses bytes when several blocks arrive at\n"
    "                   once), bl_upload says so, erases again and programs one\n"
    "                   block at a time\n"
    "  --quiet          print only errors and the summary line\n"
    "  --help, --version\n"
    "\n"
    "Steps: check image, sync, identify, [set speed], erase, program, verify\n"
    "(CRC of the whole application area), boot, and a check that the loader\n"
    "has left (a loader that still answers refused to start the image). A\n"
    "progress bar is drawn only on a terminal; a log gets one line a step.\n"
    "The last line on standard output is a summary for scripts:\n"
    "  summary result=started|failed step=STEP bytes=N baud=B board_type=0xT\n"
    "          crc=0xC seconds=S\n"
    "\n"
    "Exit status: 0 when the image was loaded and started; 1 when a step\n"
    "failed or the image was refused (or FILE cannot be read); 2 for wrong\n"
    "arguments; 130 when stopped with Ctrl-C (the message says what state\n"
    "the board may be in and how to recover).\n";

// The values used when an option is absent. A fast_baud of 0 means the rate is left alone; it
// cannot be asked for on the command line, because parse_args() refuses 0 for each numeric option.
struct Options {
    std::string port;
    std::string file;
    uint32_t baud = uploader::kDefaultBaud;
    uint32_t fast_baud = 0;
    uint32_t wait_s = kDefaultWaitSeconds;
    bool force = false;
    bool no_pipeline = false;
    bool quiet = false;
};

// Returns an empty string when the arguments are good, else the complaint.
std::string parse_args(int argc, char** argv, Options& o) {
    // Options are stored as they are met, so a complaint can leave `o` partly filled and the
    // caller must not use it then. An option given twice keeps its last value, while a second file
    // name is an error.
    cli::ArgCursor args(argc, argv);
    while (!args.done()) {
        const std::string a = args.next();
        // Takes the argument after the current option and stores it in `out`, which stays
        // untouched on a complaint. The UINT32_MAX limit handed to parse_number() is what the
        // narrowing cast below relies on.
        auto number = [&](uint32_t& out) -> std::string {
            uint64_t v = 0;
            if (!cli::parse_number(args.value(), UINT32_MAX, &v) || v == 0) return a + " needs a positive number";
            out = uint32_t(v);
            return {};
        };
        // Collects the complaint of the numeric options, so that one test after the chain can
        // return it for all of them.
        std::string err;
        if (a == "--port") {
            const char* value = args.value();
            if (!value) return "--port needs a device";
            o.port = value;
        } else if (a == "--baud") {
            err = number(o.baud);
        } else if (a == "--fast-baud") {
            err = number(o.fast_baud);
            // A failed parse must be tested first: fast_baud may then still be 0, and the
            // complaint about a rate below the minimum would hide the real one.
            if (err.empty() && o.fast_baud < uploader::kMinBaud) {
                return "--fast-baud " + std::to_string(o.fast_baud) + " is below " +
                       std::to_string(uploader::kMinBaud) + " bit/s, the slowest rate the loader takes";
            }
        } else if (a == "--wait") {
            err = number(o.wait_s);
        } else if (a == "--force") {
            o.force = true;
        } else if (a == "--no-pipeline") {
            o.no_pipeline = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" does not come here: it has only one character, so it is taken as the
            // image file's name.
            return "unknown option " + a;
        } else if (o.file.empty()) {
            o.file = a;
        } else {
            return "more than one image file given";
        }
        if (!err.empty()) return err;
    }
    // Checked only after the loop, because the port and the file may come in either order among
    // the other options.
    if (o.port.empty()) return "--port DEV is required";
    if (o.file.empty()) return "no image file given";
    return {};
}

// ---- output ----

class Console {
public:
    // Whether standard output is a terminal is asked once, here; progress() then draws nothing
    // when it is a log or a pipe.
    explicit Console(bool quiet) : quiet_(quiet), tty_(isatty(STDOUT_FILENO) == 1) {}

    // Prints one whole line, or nothing with --quiet. The attribute has the compiler check the
    // arguments against the format; it counts the hidden `this` as the first parameter, hence 2
    // and 3.
    void line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (quiet_) return;
        // A bar may still be on the current line with no newline after it; without this call the
        // text would be appended to it.
        end_line();
        va_list args;
        va_start(args, format);
        std::vprintf(format, args);
        va_end(args);
        std::printf("\n");
        std::fflush(stdout);
    }

    // Redraws the bar over itself by starting with a carriage return and no newline. With 51200 of
    // 204800 bytes done after 2 s, filled is 0.25 * 40 = 10, so it shows 10 '#' and 30 '.', 25%,
    // and 50 KiB / 2 s = 25.0 KiB/s. A total of 0 shows a full bar at 100% instead of dividing by
    // zero.
    void progress(size_t done, size_t total) {
        if (quiet_ || !tty_) return;
        const double secs = seconds();
        const double rate = secs > 0 ? double(done) / kBytesPerKiB / secs : 0;
        const int filled = total ? int(double(done) / double(total) * kBarWidth) : kBarWidth;
        std::string bar(size_t(filled), '#');
        bar.resize(kBarWidth, '.');
        std::printf("\rprogram [%s] %3.0f%% %zu/%zu bytes %.1f KiB/s", bar.c_str(),
                    total ? kPercent * double(done) / double(total) : kPercent, done, total, rate);
        std::fflush(stdout);
        line_open_ = true;
        // cli holds its own copy of this flag, so it has to change together with line_open_, here
        // and in end_line().
        cli::set_progress_line_open(true);
    }

    // An error always starts on a line of its own.
    int fail(const std::string& text) {
        // Unlike line(), this is not silenced by --quiet. The value returned is the exit status,
        // which steps() passes on through run() to main().
        end_line();
        return cli::fail(kProgram, text);
    }

    // Ends a bar left open and does nothing otherwise, so it can be called before any output
    // without adding blank lines.
    void end_line() {
        if (!line_open_) return;
        std::printf("\n");
        std::fflush(stdout);
        line_open_ = false;
        cli::set_progress_line_open(false);
    }

    // Restarts the clock behind the KiB/s figures, so that the time spent waiting for the loader
    // and erasing does not count against the programming rate.
    void start_clock() { start_ = std::chrono::steady_clock::now(); }
    double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

private:
    bool quiet_;
    bool tty_;
    bool line_open_ = false;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Starts out as the summary of a failure, so each early return leaves it true without extra work.
// Fields not reached yet print as 0, such as the board type when the loader never answered.
struct Summary {
    const char* result = "failed";
    std::string step = "check image";
    size_t bytes = 0;
    uint32_t baud = 0;
    uint32_t board_type = 0;
    uint32_t crc = 0;
};

// Goes straight to printf rather than through Console::line(), because scripts need this line with
// --quiet as well.
void print_summary(const Summary& s, double seconds) {
    std::printf("summary result=%s step=%s bytes=%zu baud=%u board_type=0x%04x crc=0x%08x seconds=%.2f\n", s.result,
                s.step.c_str(), s.bytes, s.baud, s.board_type, s.crc, seconds);
    std::fflush(stdout);
}

// ---- the upload ----

// What the loader will make of the image on this board. Empty when it
// would start it, else why not.
std::string predicted_refusal(const std::vector<uint8_t>& image, uint16_t board_type, uint32_t area_size) {
    // The same test serves the check before the port is opened, with the image's own board types,
    // and the one after identify(), with the type and area the board reported.
    const imagelib::Prediction p = imagelib::predict(image, board_type, area_size);
    if (imagelib::would_start(p)) return {};
    return imagelib::verdict(p, image.size(), board_type);
}

// What the loader would refuse on any board: the image checked for the
// board type each of its descriptors names. "" when one of them would make
// it start; the board's own type and area are checked once it answers.
std::string refusal_on_any_board(const std::vector<uint8_t>& image) {
    // Board type 0 is passed only to get at the descriptors. Each one found is then judged again
    // below as if the board had exactly the type it names, so a mismatch of type cannot count
    // against the image yet.
    const imagelib::Prediction p = imagelib::predict(image, 0);
    for (const std::optional<imagelib::Descriptor>& d : {p.a, p.b}) {
        if (d && predicted_refusal(image, d->board_type, imagelib::kAppAreaSize).empty()) return {};
    }
    // Nothing would start, so a reason is needed: it is worded for the type of the descriptor that
    // decides, or for type 0 when there is none.
    const imagelib::Descriptor* deciding = imagelib::deciding_descriptor(p);
    return predicted_refusal(image, deciding ? deciding->board_type : 0, imagelib::kAppAreaSize);
}

// Builds the text shown on an interrupt: `area` says what may have happened, and the rest how to
// recover from `baud`, the rate the board may be at. With --baud 57600 and a board at 115200 it
// advises a reset to get back to 57600, or another run with --baud 115200. At an unchanged rate it
// just advises another run, and an empty `area` then gives an empty text.
std::string board_state(const Options& o, uint32_t baud, const char* area) {
    std::string text = area;
    if (baud != o.baud) {
        text += "; the board is still at " + std::to_string(baud) + " bit/s: reset it to bring it back to " +
                std::to_string(o.baud) + ", or run bl_upload again with --baud " + std::to_string(baud);
    } else if (*area) {
        text += "; run bl_upload again";
    }
    return text;
}

// Runs one upload. steps() does the work and returns at the first failure; before each stage it
// puts the stage's name in summary_.step, so that the summary names the place where it stopped.
// Before the stages that change the board it also replaces the interrupt note.
class Upload {
public:
    explicit Upload(const Options& o) : o_(o), out_(o.quiet) {}

    int run() {
        // Every way out of steps() comes back here, so the summary is printed once whatever
        // happened, and after the bar's line is closed so that it stands on a line of its own.
        const int rc = steps();
        if (rc == cli::kExitOk) summary_.result = "started";
        out_.end_line();
        print_summary(summary_, std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
        return rc;
    }

private:
    int failed(const uploader::Status& s) {
        // The step named by the status wins over the one set in steps(), because a single client
        // call such as write_image() goes through several steps.
        summary_.step = s.step;
        return out_.fail(s.message());
    }

    int steps() {
        std::string error = imagelib::read_raw_image(o_.file, &image_);
        if (!error.empty()) return out_.fail("read image: " + error);
        summary_.bytes = image_.size();
        // A fault of the image itself needs no board to be found: say so
        // before waiting for one.
        const std::string own_fault = refusal_on_any_board(image_);
        // With --force the fault is passed over in silence here; the check made once the board has
        // answered is the one that reports it.
        if (!own_fault.empty() && !o_.force)
            return out_.fail("check image: " + own_fault + " (--force uploads it anyway)");

        summary_.step = "open port";
        // The client below holds a reference to this link. Being declared after it, the client is
        // destroyed first on every return, and the port is released before run() prints the
        // summary.
        auto link = uploader::SerialLink::open(o_.port, o_.baud, error);
        if (!link) return out_.fail("open port: " + error);

        uploader::Timeouts timeouts;
        uploader::Client client(*link, timeouts, o_.baud);
        if (o_.no_pipeline) client.set_streaming(uploader::Streaming::StopAndWait);
        summary_.baud = o_.baud;

        summary_.step = "sync";
        out_.line("waiting up to %u s for the loader on %s at %u bit/s", o_.wait_s, o_.port.c_str(), o_.baud);
        // Milliseconds on the steady clock, so that a change of the system time during the wait
        // neither cuts it short nor stretches it.
        const auto clock = [] {
            return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
        };
        // --wait is in seconds and sync_for() takes milliseconds: the default of 30 becomes 30000.
        uploader::Status s = client.sync_for(o_.wait_s * kMsPerSecond, clock);
        if (!s.ok()) return failed(s);

        uploader::DeviceInfo info;
        s = client.identify(info);
        if (!s.ok()) return failed(s);
        // Only the low 16 bits go into the summary and the prediction, to match the loader's own
        // comparison: 0x12345 would count as 0x2345. The line printed next shows the value as
        // reported.
        summary_.board_type = info.board_type & kBoardTypeMask;
        out_.line("loader: protocol revision %u, board type 0x%04x, application area %u bytes", info.protocol_revision,
                  info.board_type, info.area_size);

        summary_.step = "check image";
        // Tested without regard to --force, and before the checks that --force can override, so an
        // image too large for the area goes no further.
        if (image_.size() > info.area_size) {
            return out_.fail("check image: image of " + std::to_string(image_.size()) +
                             " bytes does not fit the board's application area of " + std::to_string(info.area_size) +
                             " bytes");
        }
        // Kept in a member because the boot step needs it again, to explain a refusal that was
        // foreseen but overridden.
        refusal_ = predicted_refusal(image_, uint16_t(summary_.board_type), info.area_size);
        if (!refusal_.empty() && !o_.force)
            return out_.fail("check image: " + refusal_ + " (--force uploads it anyway)");
        if (!refusal_.empty()) out_.line("uploading anyway (--force): %s", refusal_.c_str());

        // Asking for the rate already in use is treated like not asking: no command is sent.
        if (o_.fast_baud && o_.fast_baud != o_.baud) {
            summary_.step = "set speed";
            // Set before the command goes out: from then on the board may be at either rate, and
            // an interrupt has to tell the user about the new one. summary_.baud follows only
            // after success.
            cli::set_interrupt_state(board_state(o_, o_.fast_baud, "the board may have switched its rate"));
            s = client.set_speed(o_.fast_baud);
            if (!s.ok()) return failed(s);
            summary_.baud = o_.fast_baud;
            out_.line("line rate now %u bit/s", o_.fast_baud);
        }

        summary_.step = "erase";
        // Has to precede write_image(), since the first thing that does to the board is the erase.
        // The rate comes from the client, so the advice fits whether or not the speed was changed
        // above.
        cli::set_interrupt_state(
            board_state(o_, client.baud(),
                        "the application area may be partly erased or written, so the loader will not start "
                        "it and stays resident"));
        // These callbacks hold `this` and a reference to the local client, so they must not be
        // used after steps() returns.
        uploader::Client::WriteEvents events;
        events.step = [&](const char* step) { begin_step(client, step); };
        events.progress = [this](size_t done, size_t total) { out_.progress(done, total); };
        events.fallback = [this](const uploader::Status& streamed) {
            out_.line("%s", streamed.message().c_str());
            out_.line(
                "streaming failed; the loader may be an older one that loses bytes when several blocks are "
                "on the line: erasing again and programming one block at a time (--no-pipeline does so "
                "from the start)");
        };
        // The area's size goes along with the image's, because the CRC covers the whole
        // application area and not just the bytes of the file. The CRC lands in the summary.
        s = client.write_image(image_.data(), image_.size(), info.area_size, events, &summary_.crc);
        if (!s.ok()) return failed(s);
        out_.line("verify: CRC 0x%08x of the application area matches", summary_.crc);

        summary_.step = "boot";
        // Replaces the note about a half-written area, which no longer holds once the CRC has
        // matched.
        cli::set_interrupt_state(
            board_state(o_, client.baud(), "the boot command may have been sent; the board may be starting the image"));
        s = client.boot();
        if (!s.ok()) return failed(s);
        // A good status from boot() does not prove that the image runs: a loader that refuses it
        // stays and goes on answering, so its absence is what counts as success.
        if (!client.loader_left()) {
            // refusal_ can be non-empty here only with --force, as the upload would have ended at
            // the check otherwise.
            const std::string why = refusal_.empty() ? "for a reason this tool did not foresee (bl_image info shows "
                                                       "what the image holds)"
                                                     : refusal_;
            return out_.fail("boot: the loader refused to start the image and stays resident: " + why);
        }
        out_.line("boot: the loader has left and started the image");
        return cli::kExitOk;
    }

    // Opens each step of write_image(); the verify step closes the program
    // step's bar with its figures.
    void begin_step(const uploader::Client& client, const char* step) {
        // Stored first so that the tests below compare text through std::string; comparing the
        // `const char*` itself would compare addresses.
        summary_.step = step;
        if (summary_.step == "erase") {
            out_.line("erasing the application area");
        } else if (summary_.step == "program") {
            out_.line(
                "programming %zu bytes, %s", image_.size(),
                client.window() > 1 ? "several blocks on the line while the loader writes" : "one block at a time");
            // The clock must restart before the empty bar is drawn, as each bar works out its rate
            // from it. Should programming begin again after a fallback, the new attempt gets its
            // own timing.
            out_.start_clock();
            out_.progress(0, image_.size());
        } else {
            // Reached for any step other than erase and program. The figures count from the
            // start_clock() of the program step, so that step must have come before.
            out_.end_line();
            const double secs = out_.seconds();
            out_.line("program: %zu bytes written in %.1f s (%.1f KiB/s)", image_.size(), secs,
                      secs > 0 ? double(image_.size()) / kBytesPerKiB / secs : 0.0);
        }
    }

    // A reference, not a copy: the options must outlive the upload, as main() sees to.
    const Options& o_;
    Console out_;
    Summary summary_;
    std::vector<uint8_t> image_;
    std::string refusal_;
    // Runs from construction to the summary and so includes the wait for the loader, unlike the
    // clock in Console, which restarts for programming.
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Holds an exit status when the run is over before any upload, and is empty when the arguments
    // were good and `o` is filled in.
    const std::optional<int> ended =
        cli::prologue(argc, argv, {kProgram, kUsage}, [&] { return parse_args(argc, argv, o); });
    if (ended) return *ended;
    // Installed before the port is opened. The text is true until steps() replaces it, which it
    // does ahead of each command that may alter the board.
    cli::install_interrupt_note(kProgram, "the board was not changed");
    return Upload(o).run();
}
