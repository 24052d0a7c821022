// bl_sim and bl_upload as a user runs them: flash file in and out, the
// loader's chip image in the loader area, the timeline as JSON lines, the
// exit conditions and the complaints about bad arguments (unpaced, so
// nothing waits for the wall clock); and one session as in the README:
// bl_sim paced on a pseudo-terminal, bl_upload loading images into it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "board/board_config.h"
#include "event_filter.h"
#include "flash_file.h"
#include "host_process.h"
#include "machine.h"
#include "pacer.h"
#include "pty_port.h"
#include "tools/imagelib/imagelib.h"

namespace {

using testsupport::build_dir;
using testsupport::exit_status;
using testsupport::json_field;
using testsupport::lines_of;
using testsupport::spawn;
using testsupport::text_of;

using Bytes = std::vector<uint8_t>;

// 256 * 1024 is 262144 bytes, the size expected of every saved flash file; tests assert it before
// slicing a file, since the ranges they build would otherwise run past its end.
constexpr size_t kFlashBytes = 256 * 1024;
// Offset of the application in the flash, 36864 bytes in: images are copied to this place, and the
// bytes below it are the loader area. An image can be at most 262144 - 36864 = 225280 bytes, or
// the copies below would write past their buffer.
constexpr size_t kLoaderBytes = 0x9000;
constexpr uint16_t kBoardType = board_config::kBoardType;

// A file that cannot be opened gives an empty vector and no error, so callers check for emptiness
// or size where that matters.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces what the file held, which lets the loops below put the same flash.bin back before each
// run.
void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Gives each test its own temporary directory. GoogleTest builds a new fixture object per test, so
// no files pass from one test to the next; within one test the names are shared, and loops reuse
// them.
class BlSim : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal, and dir can be copied from it only after the call.
        char tmpl[] = "/tmp/bl_sim_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    // Runs bl_sim with `args`; returns its exit status, its stderr in `err`.
    int run(const std::string& args, std::string* err = nullptr) {
        std::string log = dir + "/stderr.txt";
        // The command goes through the shell, which splits args at spaces: one string can carry
        // several options, and an empty one adds no argument. The paths are not quoted either, so
        // none may contain a space. Each run overwrites the log of the one before.
        int status = std::system((build_dir() + "/tools/bl_sim/bl_sim " + args + " 2>" + log).c_str());
        if (err) {
            Bytes b = read_file(log);
            err->assign(b.begin(), b.end());
        }
        // std::system returns a wait status, not an exit code, and WEXITSTATUS means something
        // only after a normal exit. The -1 for any other end matches none of the statuses expected
        // here, so a run that was cut off fails its test.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Has no trailing slash; tests append "/name".
    std::string dir;
};

TEST_F(BlSim, BlankBoardStaysResidentAndKeepsItsFlash) {
    const std::string flash = dir + "/flash.bin", loader = dir + "/loader.bin", events = dir + "/events.json";
    Bytes loader_image(1000);
    // 13 is odd, so the low byte takes all 256 values before the pattern repeats: i = 20 gives
    // 260, stored as 4. A copy that is shifted by a few bytes therefore does not compare equal.
    for (size_t i = 0; i < loader_image.size(); ++i) loader_image[i] = uint8_t(i * 13);
    write_file(loader, loader_image);

    // flash.bin does not exist yet, so this run also has to create it. Without --exit-on, reaching
    // the end of the 3000 ms is a success.
    ASSERT_EQ(run("--flash " + flash + " --loader " + loader + " --events " + events + " --run-for 3000 --unpaced"), 0);

    auto lines = lines_of(events);
    ASSERT_FALSE(lines.empty());
    // The whole line is compared, which fixes the order of the fields and the spacing as well as
    // the values.
    EXPECT_EQ(lines.front(), R"({"t_us":0,"event":"boot","cause":"power"})");
    int led_on = 0, led_off = 0;
    for (const std::string& l : lines) {
        EXPECT_EQ(l.front(), '{');
        EXPECT_EQ(l.back(), '}');
        // json_field gives the value as it stands in the JSON, so strings keep their quotes and
        // are compared with them, while numbers can go straight to stoull.
        EXPECT_NE(json_field(l, "event"), "\"app_start\"") << l;
        // The conditional picks one of the two counters and the ++ applies to the one picked; the
        // outer parentheses are needed for that.
        if (json_field(l, "event") == "\"led\"") (json_field(l, "on") == "true" ? led_on : led_off)++;
    }
    EXPECT_GE(led_on, 2) << "a resident loader blinks";
    EXPECT_GE(led_off, 2);
    // --run-for counts milliseconds and t_us microseconds, so 3000 becomes the bound 3000000. It
    // is simulated time, as the run is unpaced.
    EXPECT_LE(std::stoull(json_field(lines.back(), "t_us")), 3000000u);

    Bytes saved = read_file(flash);
    ASSERT_EQ(saved.size(), kFlashBytes);
    EXPECT_EQ(Bytes(saved.begin(), saved.begin() + std::ptrdiff_t(loader_image.size())), loader_image);
    // Everything after the 1000 loader bytes must still be erased: 262144 - 1000 = 261144 bytes of
    // 0xFF, the application area included.
    EXPECT_EQ(Bytes(saved.begin() + std::ptrdiff_t(loader_image.size()), saved.end()),
              Bytes(kFlashBytes - loader_image.size(), 0xFF));
}

// A valid image in the flash file starts after the stay-resident window;
// the boot magic given on the command line reaches the loader before the
// first boot and changes that.
TEST_F(BlSim, ValidImageStartsAsTheBootMagicSays) {
    const Bytes image = imagelib::fixture("valid-form-a", kBoardType).image;
    Bytes contents(kFlashBytes, 0xFF);
    std::copy(image.begin(), image.end(), contents.begin() + kLoaderBytes);
    // The expected text includes the JSON quotes, to match what json_field returns: 2 quotes,
    // "0x", 8 digits and the terminator make 13 of the 16 bytes. The address is the 32-bit word at
    // offset 4 of the image.
    char entry[16];
    std::snprintf(entry, sizeof entry, "\"0x%08x\"", imagelib::get32(image, 4));

    // The rows give the magic once with 0x and once without; both forms must be accepted. The last
    // row expects status 1 because --exit-on app turns a run that ends with no application started
    // into a failure.
    struct Row {
        const char* magic_arg;
        const char* first_cause;
        int status;
        uint64_t start_after_us, start_before_us;  // app_start window (status 0)
    } rows[] = {
        {"", "power", 0, 2500000, 3000000},                     // the ordinary 2.5 s stay
        {"--boot-magic 0xb0070002", "software", 0, 0, 100000},  // start at once
        {"--boot-magic b0070001", "software", 1, 0, 0},         // stay resident for good
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.magic_arg);
        const std::string flash = dir + "/flash.bin", events = dir + "/events.json";
        // Written again for each row, so that a row does not start from what the run before it
        // saved.
        write_file(flash, contents);
        EXPECT_EQ(run("--flash " + flash + " --events " + events + " " + row.magic_arg +
                      " --exit-on app --run-for 5000 --unpaced"),
                  row.status);
        auto lines = lines_of(events);
        ASSERT_FALSE(lines.empty());
        // Relies on bl_sim starting the events file anew: if it appended, the second row would
        // still find the first row's "power" at the front.
        EXPECT_EQ(json_field(lines.front(), "cause"), std::string("\"") + row.first_cause + "\"");
        const std::string& last = lines.back();
        if (row.status == 0) {
            // With --exit-on app the run stops at the start, so app_start has to be the last line,
            // not just one of them.
            EXPECT_EQ(json_field(last, "event"), "\"app_start\"");
            EXPECT_EQ(json_field(last, "entry"), entry);
            uint64_t t = std::stoull(json_field(last, "t_us"));
            EXPECT_GE(t, row.start_after_us);
            // The window excludes its upper end: a start at 2500000 us passes in the first row and
            // one at 3000000 us does not.
            EXPECT_LT(t, row.start_before_us);
        } else {
            for (const std::string& l : lines) EXPECT_NE(json_field(l, "event"), "\"app_start\"") << l;
        }
        EXPECT_EQ(read_file(flash), contents) << "starting or not, the flash is unchanged";
    }
}

// --emulate: the chip image itself decides, on the emulator; its segments
// are the loader area of the saved flash.
TEST_F(BlSim, EmulatedChipImageStartsTheApplicationTheBootMagicAsks) {
    // Finds the source tree by cutting this file's path at the last "/tests/":
    // /src/tests/scenario/x.cpp gives /src. The path given to the compiler must contain that part
    // with its leading slash; otherwise rfind returns npos and erase throws std::out_of_range.
    std::string root = __FILE__;
    root.erase(root.rfind("/tests/"));
    const std::string elf = root + "/build/target/bootloader.elf";
    // The emulator is given the .elf; the .bin of the same build serves as the expected contents
    // of the loader area.
    const Bytes bin = read_file(root + "/build/target/bootloader.bin");
    ASSERT_FALSE(bin.empty()) << "build the chip image first: make target";
    const Bytes image = imagelib::fixture("valid-form-a", kBoardType).image;
    Bytes contents(kFlashBytes, 0xFF);
    std::copy(image.begin(), image.end(), contents.begin() + kLoaderBytes);
    const std::string flash = dir + "/flash.bin", events = dir + "/events.json";
    write_file(flash, contents);
    char entry[16];
    std::snprintf(entry, sizeof entry, "\"0x%08x\"", imagelib::get32(image, 4));

    // 1000 ms is shorter than the ordinary 2.5 s stay, so the run can end with status 0 only if
    // the loader in the chip image saw the magic and started the application early.
    ASSERT_EQ(run("--flash " + flash + " --emulate " + elf + " --events " + events +
                  " --boot-magic 0xb0070002 --exit-on app --run-for 1000 --unpaced"),
              0);
    auto lines = lines_of(events);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(json_field(lines.front(), "cause"), "\"software\"");
    EXPECT_EQ(json_field(lines.back(), "event"), "\"app_start\"");
    EXPECT_EQ(json_field(lines.back(), "entry"), entry);
    const Bytes saved = read_file(flash);
    ASSERT_EQ(saved.size(), kFlashBytes);
    // The loader must lie at the start of the flash byte for byte, and everything from 0x9000 on
    // must be as it was before the run. The gap between the end of the loader and 0x9000 is not
    // compared.
    EXPECT_EQ(Bytes(saved.begin(), saved.begin() + std::ptrdiff_t(bin.size())), bin);
    EXPECT_EQ(Bytes(saved.begin() + kLoaderBytes, saved.end()), Bytes(contents.begin() + kLoaderBytes, contents.end()));
}

// After the hand-off the emulator executes the application (blink toggles
// its LED every 500 ms); the host runner idles in its place and says so.
TEST_F(BlSim, TheApplicationRunsOnTheEmulatorAndIdlesOnTheHost) {
    std::string root = __FILE__;
    root.erase(root.rfind("/tests/"));
    const Bytes blink = read_file(root + "/build/target/examples/blink/blink.bin");
    ASSERT_FALSE(blink.empty()) << "build the chip image first: make target";
    Bytes contents(kFlashBytes, 0xFF);
    std::copy(blink.begin(), blink.end(), contents.begin() + kLoaderBytes);
    // Both runners get the same flash contents and options, so differences in the events come from
    // the runner alone.
    for (const bool emulate : {false, true}) {
        SCOPED_TRACE(emulate ? "--emulate" : "host runner");
        const std::string flash = dir + "/flash.bin", events = dir + "/events.json";
        write_file(flash, contents);
        const std::string runner = emulate ? " --emulate " + root + "/build/target/bootloader.elf" : "";
        ASSERT_EQ(run("--flash " + flash + runner + " --events " + events +
                      " --events-filter app_start,app_idle,led,reset --boot-magic 0xb0070002 --run-for 2600 --unpaced"),
                  0);
        std::vector<uint64_t> leds;
        int idles = 0, resets = 0;
        bool started = false;
        for (const std::string& line : lines_of(events)) {
            const std::string kind = json_field(line, "event");
            started = started || kind == "\"app_start\"";
            // The loader blinks the LED too. Events before the hand-off are skipped, so that its
            // toggles are not taken for the application's; the app_start line itself sets the
            // flag.
            if (!started) continue;
            if (kind == "\"led\"") leds.push_back(std::stoull(json_field(line, "t_us")));
            idles += kind == "\"app_idle\"";
            resets += kind == "\"reset\"";
        }
        ASSERT_TRUE(started);
        EXPECT_EQ(resets, 0) << "the watchdog is reloaded";
        // The host runner must report app_idle exactly once, not repeatedly while it idles; on the
        // emulator the application really runs, so the event must not appear.
        EXPECT_EQ(idles, emulate ? 0 : 1);
        if (!emulate) {
            EXPECT_TRUE(leds.empty());
            continue;
        }
        // At one toggle per 500 ms, five take 2500 ms and fit in the 2600 ms run when the
        // application starts at once. The minimum must be asserted, because the loop below checks
        // nothing when there are fewer than two toggles.
        ASSERT_GE(leds.size(), 5u);
        // Each gap may differ from 500000 us by 50 us, or 0.01 percent. Such a narrow limit holds
        // because the times are simulated, not taken from the wall clock.
        for (size_t i = 1; i < leds.size(); ++i) EXPECT_NEAR(double(leds[i] - leds[i - 1]), 500000.0, 50.0);
    }
}

TEST_F(BlSim, ExitOnAppFailsWhenNoImageStarts) {
    std::string err;
    // f.bin does not exist beforehand, so the flash is blank and there is nothing to start.
    EXPECT_EQ(run("--flash " + dir + "/f.bin --exit-on app --run-for 100 --unpaced", &err), 1);
    EXPECT_NE(err.find("no application start within 100 ms"), std::string::npos) << err;
}

TEST_F(BlSim, BadArgumentsAreNamed) {
    write_file(dir + "/short.bin", Bytes(1000, 0xFF));
    // Status 2 stands for a command line that is wrong in itself, status 1 for one that is well
    // formed but names a file that cannot be used. The message need only occur somewhere in
    // stderr.
    struct Case {
        std::string args;
        int status;
        const char* message;
    } cases[] = {
        {"--run-for 10", 2, "--flash FILE is required"},
        {"--flash x --frobnicate", 2, "unknown argument --frobnicate"},
        {"--flash x --exit-on boot", 2, "--exit-on takes only 'app'"},
        {"--flash x --boot-magic zz", 2, "--boot-magic needs a 32-bit hex number"},
        {"--flash x --run-for -5", 2, "--run-for needs a positive number"},
        {"--flash x --events - --events-filter boot,leds", 2, "no event is named 'leds'"},
        {"--flash x --events - --events-filter boot,,led", 2, "empty item"},
        {"--flash x --events - --events-filter", 2, "--events-filter needs a list"},
        {"--flash x --events-filter boot", 2, "--events-filter needs --events"},
        {"--flash " + dir + "/short.bin --run-for 10", 1, "not a whole flash"},
        {"--flash " + dir + "/f.bin --loader " + dir + "/none.bin --run-for 10", 1, "cannot read"},
        {"--flash " + dir + " --run-for 10", 1, "is a directory"},
        {"--flash " + dir + "/f.bin --loader " + dir + " --run-for 10", 1, "is a directory"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(run(c.args, &err), c.status) << c.args;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.args << ": " << err;
    }
}

// The per-byte serial and per-frame CAN events are left out unless asked for; a list keeps
// exactly the kinds it names.
TEST(BlSimEventFilter, ChoosesEventKinds) {
    struct Row {
        const char* list;  // nullptr: the default
        const char* event;
        bool written;
    } rows[] = {
        {nullptr, "boot", true},
        {nullptr, "flash_program", true},
        {nullptr, "uart_rx", false},
        {nullptr, "uart_tx", false},
        {nullptr, "can_frame", true},
        {"all", "uart_rx", true},
        {"boot,uart_tx", "uart_tx", true},
        {"boot,uart_tx", "boot", true},
        {"boot,uart_tx", "uart_rx", false},
        {"boot,uart_tx", "led", false},
        {nullptr, "can_rx", false},
        {nullptr, "can_tx", false},
        {"all", "can_tx", true},
        {"can_rx", "can_rx", true},
        {"can_rx", "can_tx", false},
        {nullptr, "node_status", true},
        {"node_id_allocated,node_info", "node_info", true},
        {"node_id_allocated,node_info", "node_status", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.list ? r.list : "(default)") + " " + r.event);
        // A new filter for each row: parse changes the filter, and rows with a null list must see
        // the default selection.
        blsim::EventFilter f;
        std::string error;
        if (r.list) {
            ASSERT_TRUE(f.parse(r.list, error)) << error;
        }
        EXPECT_EQ(f.wants(r.event), r.written);
        // The two group questions must agree with the single kinds: each is true as soon as either
        // of its two kinds is wanted. With "can_rx" alone, wants_can_frames() is true although
        // can_tx is not written.
        EXPECT_EQ(f.wants_uart_bytes(), f.wants("uart_rx") || f.wants("uart_tx"));
        EXPECT_EQ(f.wants_can_frames(), f.wants("can_rx") || f.wants("can_tx"));
    }
    blsim::EventFilter f;
    std::string error;
    ASSERT_TRUE(f.parse("led", error));
    // The trailing comma makes an empty item. That led is still wanted and boot still is not shows
    // that the refused list neither cleared the filter nor put it back to the default, which would
    // include boot.
    EXPECT_FALSE(f.parse("led,", error)) << "a refused list leaves the filter as it was";
    EXPECT_TRUE(f.wants("led"));
    EXPECT_FALSE(f.wants("boot"));
}

// bl_sim writes only the listed kinds, in time order, and nothing else.
TEST_F(BlSim, EventsFilterKeepsTheListedKinds) {
    const Bytes image = imagelib::fixture("valid-form-a", kBoardType).image;
    Bytes contents(kFlashBytes, 0xFF);
    std::copy(image.begin(), image.end(), contents.begin() + kLoaderBytes);
    const std::string flash = dir + "/flash.bin", events = dir + "/events.json";
    write_file(flash, contents);

    ASSERT_EQ(run("--flash " + flash + " --events " + events +
                  " --events-filter boot,app_start --exit-on app --run-for 5000 --unpaced"),
              0);
    auto lines = lines_of(events);
    // Exactly two lines: the loader stays resident for about 2.5 s before the start, and nothing
    // from that time, such as its LED events, may get through.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"t_us":0,"event":"boot","cause":"power"})");
    EXPECT_EQ(json_field(lines[1], "event"), "\"app_start\"");
}

// ---- the flash file and the pseudo-terminal ----

TEST_F(BlSim, FlashFileIsCreatedErasedWrittenAsMarkedAndHeldByOneSimulator) {
    const std::string path = dir + "/flash.bin";
    // Starts as zeros, so that the 0xFF found after open can only have been put there by open.
    Bytes flash(kFlashBytes, 0);
    std::string error;
    auto file = blsim::FlashFile::open(path, flash.data(), flash.size(), error);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(flash, Bytes(kFlashBytes, 0xFF));
    EXPECT_EQ(read_file(path), flash);

    flash[0x9000] = 0x12;  // changed, not marked: not written
    flash[0x9801] = 0x34;
    // Marks 0x9800 to 0x9807, which covers the change at 0x9801 but not the one at 0x9000. flush
    // takes no buffer and still sees both changes made after open, so the file object works on the
    // caller's memory: flash must outlive it and must not be reallocated.
    file->mark(0x9800, 8);
    ASSERT_TRUE(file->flush(error)) << error;
    Bytes on_disk = read_file(path);
    EXPECT_EQ(on_disk[0x9000], 0xFF);
    EXPECT_EQ(on_disk[0x9801], 0x34);

    Bytes other(kFlashBytes);
    EXPECT_FALSE(blsim::FlashFile::open(path, other.data(), other.size(), error));
    EXPECT_NE(error.find("in use by another bl_sim"), std::string::npos) << error;
    // Destroying the object gives up the claim on the file; the same open that was just refused
    // then succeeds.
    file.reset();
    EXPECT_TRUE(blsim::FlashFile::open(path, other.data(), other.size(), error)) << error;
    // The second open loads the existing contents instead of erasing them. The byte at 0x9000
    // comes back as 0xFF, since 0x12 never reached the file.
    EXPECT_EQ(other, on_disk);
}

// What the host program does not read is kept, then dropped and counted;
// a second simulator cannot take the path over, and the link is removed
// only by the one that made it.
TEST_F(BlSim, PtyPortKeepsCountsDropsAndClaimsItsPath) {
    const std::string link = dir + "/tty";
    std::string error;
    auto port = blsim::PtyPort::open(link, 57600, error);
    ASSERT_TRUE(port) << error;
    EXPECT_FALSE(blsim::PtyPort::open(link, 57600, error));
    EXPECT_NE(error.find("in use by another bl_sim"), std::string::npos) << error;
    struct stat st {};
    // lstat looks at the link itself; stat would follow it to the terminal device.
    ASSERT_EQ(lstat(link.c_str(), &st), 0) << "the refused simulator left the link alone";

    // O_NONBLOCK makes the read below fail instead of hanging if nothing arrived, and O_NOCTTY
    // keeps the terminal from becoming the test's controlling terminal.
    const int host = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(host, 0);
    Bytes burst(blsim::PtyPort::kMaxPending, 0);
    for (size_t i = 0; i < burst.size(); ++i) burst[i] = uint8_t(i);
    // Four full bursts with nobody reading. The terminal takes what it can hold, the port keeps
    // kMaxPending bytes, and the remainder is dropped; this works as long as the terminal holds
    // less than the other three bursts.
    for (int i = 0; i < 4; ++i) port->write_to_host(burst.data(), burst.size());
    EXPECT_GT(port->dropped(), 0u);
    EXPECT_EQ(port->pending(), blsim::PtyPort::kMaxPending);
    Bytes got(4096);
    const ssize_t n = ::read(host, got.data(), got.size());
    ASSERT_GT(n, 0);
    // The first bytes written must come out first, so it is later data that gets dropped. The
    // comparison needs n to be no larger than one burst.
    EXPECT_EQ(Bytes(got.begin(), got.begin() + n), Bytes(burst.begin(), burst.begin() + n)) << "in order";
    ::close(host);

    port.reset();
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link goes with its simulator";
}

// A host too slow to keep up is reported, once per lag, as an event with
// the lag; the pacing then starts again from now. A reset request from a
// signal is handed on once.
TEST(BlSimPacer, ReportsFallingBehindAndHandsOnResetRequests) {
    const volatile std::sig_atomic_t stop = 0;
    // Plays the part of a signal handler's flag: volatile sig_atomic_t is the type a handler may
    // write. The pacer keeps the address and not the value, which is how it sees the assignment
    // further down, so both flags must outlive it.
    volatile std::sig_atomic_t request = blsim::Pacer::None;
    blsim::Pacer pacer(sim::machine(), nullptr, nullptr, true, &stop, &request);
    std::vector<sim::Event> notes;
    pacer.note = [&notes](const sim::Event& e) { notes.push_back(e); };
    std::vector<blsim::Pacer::Request> handed;
    pacer.on_request = [&handed](blsim::Pacer::Request r) { handed.push_back(r); };

    // Ties simulated time 0 to the present moment; the lag is measured from here.
    pacer.on_time(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the host stalls past the 200 ms limit
    pacer.on_time(pacer.next_event());
    // The second call shows the restart: had the pacer kept its old time base, it would still be
    // about 250 ms late and would report again.
    pacer.on_time(pacer.next_event());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].name, "pacing_behind");
    EXPECT_GT(std::stoi(notes[0].get("lag_ms")), 200);
    EXPECT_EQ(notes[0].get("count"), "1");
    EXPECT_EQ(pacer.times_behind(), 1u);

    EXPECT_FALSE(pacer.take_request());
    // take_request hands a pending request to on_request and clears it, so the first call returns
    // true and the next false, as does a call made before any request.
    request = blsim::Pacer::EnterLoader;
    EXPECT_TRUE(pacer.take_request());
    EXPECT_FALSE(pacer.take_request());
    EXPECT_EQ(handed, std::vector<blsim::Pacer::Request>({blsim::Pacer::EnterLoader}));
}

// ---- bl_upload ----

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Moves on by one character and not by the length of part, so overlapping matches count: "aa"
    // is found twice in "aaa". part must not be empty, as an empty string matches at every
    // position.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Polls (no time is asserted) until `path` holds `text` `times` times, or
// about 30 s.
bool wait_for_text(const std::string& path, const std::string& text, size_t times = 1) {
    // 3000 rounds of 10 ms give the 30 s, plus the time for reading the whole file each round.
    // More than `times` matches also count, so a caller waiting for something new has to count
    // what is already there first.
    for (int i = 0; i < 3000; ++i) {
        if (count_of(text_of(path), text) >= times) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Starts the tools through spawn with an argument list, not through the shell, which gives a
// process id: a test can leave a tool running, send it signals and collect its status later.
class BlUpload : public BlSim {
protected:
    std::string tool(const char* name) { return build_dir() + "/tools/" + name + "/" + name; }
    // Runs bl_upload to its end; `out` and `err` get what it printed.
    int upload(std::vector<std::string> args) {
        args.insert(args.begin(), tool("bl_upload"));
        return exit_status(spawn(args, dir + "/out.txt", dir + "/err.txt"));
    }
    std::string out() { return text_of(dir + "/out.txt"); }
    std::string err() { return text_of(dir + "/err.txt"); }
    // A pseudo-terminal with nothing behind it: a port where no loader
    // answers. Its master end, or -1.
    static int open_pty() {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) return master;
        if (master >= 0) ::close(master);
        return -1;
    }
    std::string image(const char* fixture) {
        const std::string path = dir + "/" + fixture + ".bin";
        write_file(path, imagelib::fixture(fixture, kBoardType).image);
        return path;
    }
};

TEST_F(BlUpload, RefusesBadArgumentsAndFilesThatAreNoRawImage) {
    const std::string elf = dir + "/app.elf", hex = dir + "/app.hex";
    // The first bytes are those that open an ELF file, and the text below begins with ':' as Intel
    // HEX records do; neither needs to be a complete file to be recognised.
    write_file(elf, Bytes{0x7F, 'E', 'L', 'F', 1, 1, 1, 0});
    const std::string hex_text = ":020000040800F2\n:10900000\n";
    write_file(hex, Bytes(hex_text.begin(), hex_text.end()));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"--port", "/dev/null", "--fast-baud", "4800", elf}, 2, "below 9600 bit/s"},
        {{"--port", "/dev/null", "--fast-baud", "0131x", elf}, 2, "needs a positive number"},
        {{"--port", "/dev/null", elf}, 1, "ELF file"},
        {{"--port", "/dev/null", hex}, 1, "Intel HEX file"},
        {{"--port", "/dev/null", dir + "/none.bin"}, 1, "cannot read"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(upload(c.args), c.status) << c.message;
        EXPECT_NE(err().find(c.message), std::string::npos) << err();
    }
    EXPECT_EQ(upload({"--version"}), 0);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(out().rfind("bl_upload ", 0), 0u) << out();
}

// Ctrl-C ends the line and says what the board may be in; nothing was
// changed on a board that never answered.
TEST_F(BlUpload, CtrlCSaysWhatStateTheBoardIsIn) {
    const int master = open_pty();
    ASSERT_GE(master, 0);
    const pid_t pid = spawn({tool("bl_upload"), "--port", ptsname(master), "--wait", "60", image("valid-form-a")},
                            dir + "/out.txt", dir + "/err.txt");
    // The signal must not be sent before the tool says it is waiting; sooner, it could arrive
    // while bl_upload is still starting up.
    ASSERT_TRUE(wait_for_text(dir + "/out.txt", "waiting up to 60 s"));
    kill(pid, SIGINT);
    // 130 is 128 + 2, SIGINT being signal 2. exit_status also waits for the process, so its stderr
    // is complete when it is read next.
    EXPECT_EQ(exit_status(pid), 130);
    EXPECT_NE(err().find("interrupted; the board was not changed"), std::string::npos) << err();
    ::close(master);
}

// An image that no board would start is refused before bl_upload waits
// for one: nothing answers on this port, and --wait is long.
TEST_F(BlUpload, ImageFaultIsNamedBeforeWaitingForTheBoard) {
    const int master = open_pty();
    ASSERT_GE(master, 0);
    struct Case {
        const char* fixture;
        const char* said;
    } cases[] = {
        {"bad-tail-crc", "a stored CRC does not match"},
        {"too-short", "image_length ends inside the descriptor"},
        {"erased-lead-words", "lead vector-table words is erased"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        EXPECT_EQ(upload({"--port", ptsname(master), "--wait", "60", image(c.fixture)}), 1);
        EXPECT_NE(err().find(std::string("check image: the loader would NOT start this image: ")), std::string::npos)
            << err();
        EXPECT_NE(err().find(c.said), std::string::npos) << err();
        // The missing "waiting up to" line is what proves the order: the check came before any
        // attempt to reach a board.
        EXPECT_EQ(out().find("waiting up to"), std::string::npos) << out();
        EXPECT_NE(out().find("summary result=failed step=check image"), std::string::npos) << out();
    }
    // Built for another board: only the board can tell, so bl_upload waits.
    const pid_t pid = spawn({tool("bl_upload"), "--port", ptsname(master), "--wait", "60", image("wrong-board-type")},
                            dir + "/out.txt", dir + "/err.txt");
    EXPECT_TRUE(wait_for_text(dir + "/out.txt", "waiting up to 60 s"));
    kill(pid, SIGINT);
    EXPECT_EQ(exit_status(pid), 130);
    ::close(master);
}

// The README's session: bl_sim paced on a pseudo-terminal, resident (boot
// magic), and bl_upload against it. An image the loader would refuse is
// refused before anything is erased; forced through, the loader's refusal
// to start it is seen and reported; a valid image starts. A second uploader
// finds the port busy, a second simulator the path in use. The flash file
// holds the upload even when bl_sim is killed outright, and SIGUSR2 brings
// the board back into the loader.
TEST_F(BlUpload, SessionAgainstTheSimulatedBoard) {
    const std::string tty = dir + "/tty", flash = dir + "/flash.bin", events = dir + "/events.json";
    // Has no --run-for, so it runs until this test kills it, and no --unpaced, so it keeps pace
    // with real time as bl_upload's timeouts need.
    const pid_t sim =
        spawn({tool("bl_sim"), "--flash", flash, "--serial", tty, "--events", events, "--boot-magic", "0xb0070001"},
              dir + "/sim_out.txt", dir + "/sim_err.txt");
    // The link exists only once the simulator has opened its port, so nothing may use the path
    // before this line appears.
    ASSERT_TRUE(wait_for_text(dir + "/sim_err.txt", "USART1 on")) << text_of(dir + "/sim_err.txt");

    // Gets a flash file of its own, so that the refusal can be due only to the shared serial path
    // and not to the claim on flash.bin.
    const pid_t second = spawn({tool("bl_sim"), "--flash", dir + "/other.bin", "--serial", tty, "--run-for", "10"},
                               dir + "/sim2_out.txt", dir + "/sim2_err.txt");
    EXPECT_EQ(exit_status(second), 1);
    EXPECT_NE(text_of(dir + "/sim2_err.txt").find("in use by another bl_sim"), std::string::npos);

    const std::string bad = image("bad-tail-crc"), good = image("valid-form-a");
    EXPECT_EQ(upload({"--port", tty, "--wait", "10", bad}), 1);
    EXPECT_NE(err().find("check image: the loader would NOT start this image: a stored CRC"), std::string::npos)
        << err();
    EXPECT_NE(out().find("summary result=failed step=check image"), std::string::npos) << out();
    EXPECT_EQ(text_of(events).find("flash_erase"), std::string::npos) << "nothing was erased";

    EXPECT_EQ(upload({"--port", tty, "--wait", "10", "--force", bad}), 1);
    EXPECT_NE(err().find("boot: the loader refused to start the image and stays resident: the loader would NOT "
                         "start this image: a stored CRC"),
              std::string::npos)
        << err();
    EXPECT_NE(out().find("summary result=failed step=boot"), std::string::npos) << out();

    // Writes to its own log files, because the upload() call below fills out.txt and err.txt while
    // this one is still running.
    const pid_t first = spawn({tool("bl_upload"), "--port", tty, "--wait", "10", "--fast-baud", "115200", good},
                              dir + "/up_out.txt", dir + "/up_err.txt");
    // By now the first uploader has the port, so the next one must find it busy.
    ASSERT_TRUE(wait_for_text(dir + "/up_out.txt", "waiting up to"));
    EXPECT_EQ(upload({"--port", tty, good}), 1);
    EXPECT_NE(err().find("port busy"), std::string::npos) << err();
    EXPECT_EQ(exit_status(first), 0) << text_of(dir + "/up_err.txt");
    const std::string log = text_of(dir + "/up_out.txt");
    EXPECT_EQ(log.find('\r'), std::string::npos) << "no progress bar in a log";
    EXPECT_NE(log.find("program: "), std::string::npos) << log;
    EXPECT_NE(log.find("summary result=started step=boot bytes=1024 baud=115200"), std::string::npos) << log;
    // The refused image never started, so the first app_start in the file belongs to this upload.
    ASSERT_TRUE(wait_for_text(events, "\"event\":\"app_start\""));

    const std::string boot = "\"event\":\"boot\"";
    // Boots are counted before the signal, as the file already holds at least one. Waiting for
    // just any boot line would succeed at once, without a restart.
    const size_t boots = count_of(text_of(events), boot);
    kill(sim, SIGUSR2);
    ASSERT_TRUE(wait_for_text(events, boot, boots + 1)) << "a new boot";
    EXPECT_EQ(upload({"--port", tty, "--wait", "10", "--quiet", good}), 0) << err();
    EXPECT_EQ(out().find("erasing"), std::string::npos) << "--quiet: " << out();
    EXPECT_NE(out().find("summary result=started"), std::string::npos) << out();

    // SIGKILL cannot be caught, so bl_sim has no chance to save on exit: what the file holds must
    // have been written during the session.
    kill(sim, SIGKILL);
    // Waits until the process is gone before the file is read. The status is ignored, since the
    // process was killed on purpose.
    exit_status(sim);
    const Bytes saved = read_file(flash);
    ASSERT_EQ(saved.size(), kFlashBytes);
    const Bytes expected = imagelib::fixture("valid-form-a", kBoardType).image;
    EXPECT_EQ(Bytes(saved.begin() + kLoaderBytes, saved.begin() + kLoaderBytes + long(expected.size())), expected)
        << "the flash file follows the board";
}

}  // namespace
