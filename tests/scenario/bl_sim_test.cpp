// bl_sim as a user runs it: flash file in and out, the loader's chip image
// in the loader area, the timeline as JSON lines, the exit conditions and
// the complaints about bad arguments. Unpaced, so nothing waits for the
// wall clock.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board/board_config.h"
#include "event_filter.h"
#include "tools/imagelib/imagelib.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kFlashBytes = 256 * 1024;
constexpr size_t kLoaderBytes = 0x9000;
constexpr uint16_t kBoardType = board_config::kBoardType;

std::string build_dir() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = 0;
    std::string s = path;
    return s.substr(0, s.rfind('/'));
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The raw text of `key`'s value in a one-line JSON object, or "".
std::string field(const std::string& json, const std::string& key) {
    size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return "";
    at += key.size() + 3;
    size_t end = json[at] == '"' ? json.find('"', at + 1) + 1 : json.find_first_of(",}", at);
    return json.substr(at, end - at);
}

class BlSim : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bl_sim_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    // Runs bl_sim with `args`; returns its exit status, its stderr in `err`.
    int run(const std::string& args, std::string* err = nullptr) {
        std::string log = dir + "/stderr.txt";
        int status = std::system((build_dir() + "/tools/bl_sim/bl_sim " + args + " 2>" + log).c_str());
        if (err) {
            Bytes b = read_file(log);
            err->assign(b.begin(), b.end());
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string dir;
};

TEST_F(BlSim, BlankBoardStaysResidentAndKeepsItsFlash) {
    const std::string flash = dir + "/flash.bin", loader = dir + "/loader.bin", events = dir + "/events.json";
    Bytes loader_image(1000);
    for (size_t i = 0; i < loader_image.size(); ++i) loader_image[i] = uint8_t(i * 13);
    write_file(loader, loader_image);

    ASSERT_EQ(run("--flash " + flash + " --loader " + loader + " --events " + events + " --run-for 3000 --unpaced"), 0);

    auto lines = lines_of(events);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), R"({"t_us":0,"event":"boot","cause":"power"})");
    int led_on = 0, led_off = 0;
    for (const std::string& l : lines) {
        EXPECT_EQ(l.front(), '{');
        EXPECT_EQ(l.back(), '}');
        EXPECT_NE(field(l, "event"), "\"app_start\"") << l;
        if (field(l, "event") == "\"led\"") (field(l, "on") == "true" ? led_on : led_off)++;
    }
    EXPECT_GE(led_on, 2) << "a resident loader blinks";
    EXPECT_GE(led_off, 2);
    EXPECT_LE(std::stoull(field(lines.back(), "t_us")), 3000000u);

    Bytes saved = read_file(flash);
    ASSERT_EQ(saved.size(), kFlashBytes);
    EXPECT_EQ(Bytes(saved.begin(), saved.begin() + loader_image.size()), loader_image);
    EXPECT_EQ(Bytes(saved.begin() + loader_image.size(), saved.end()), Bytes(kFlashBytes - loader_image.size(), 0xFF));
}

// A valid image in the flash file starts after the stay-resident window;
// the boot magic given on the command line reaches the loader before the
// first boot and changes that.
TEST_F(BlSim, ValidImageStartsAsTheBootMagicSays) {
    const Bytes image = imagelib::fixture("valid-form-a", kBoardType).image;
    Bytes contents(kFlashBytes, 0xFF);
    std::copy(image.begin(), image.end(), contents.begin() + kLoaderBytes);
    char entry[16];
    std::snprintf(entry, sizeof entry, "\"0x%08x\"", imagelib::get32(image, 4));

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
        write_file(flash, contents);
        EXPECT_EQ(run("--flash " + flash + " --events " + events + " " + row.magic_arg +
                      " --exit-on app --run-for 5000 --unpaced"),
                  row.status);
        auto lines = lines_of(events);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(field(lines.front(), "cause"), std::string("\"") + row.first_cause + "\"");
        const std::string& last = lines.back();
        if (row.status == 0) {
            EXPECT_EQ(field(last, "event"), "\"app_start\"");
            EXPECT_EQ(field(last, "entry"), entry);
            uint64_t t = std::stoull(field(last, "t_us"));
            EXPECT_GE(t, row.start_after_us);
            EXPECT_LT(t, row.start_before_us);
        } else {
            for (const std::string& l : lines) EXPECT_NE(field(l, "event"), "\"app_start\"") << l;
        }
        EXPECT_EQ(read_file(flash), contents) << "starting or not, the flash is unchanged";
    }
}

TEST_F(BlSim, ExitOnAppFailsWhenNoImageStarts) {
    std::string err;
    EXPECT_EQ(run("--flash " + dir + "/f.bin --exit-on app --run-for 100 --unpaced", &err), 1);
    EXPECT_NE(err.find("no application start within 100 ms"), std::string::npos) << err;
}

TEST_F(BlSim, BadArgumentsAreNamed) {
    write_file(dir + "/short.bin", Bytes(1000, 0xFF));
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
        {nullptr, "boot", true},          {nullptr, "flash_program", true}, {nullptr, "uart_rx", false},
        {nullptr, "uart_tx", false},      {nullptr, "can_frame", true},     {"all", "uart_rx", true},
        {"boot,uart_tx", "uart_tx", true}, {"boot,uart_tx", "boot", true},   {"boot,uart_tx", "uart_rx", false},
        {"boot,uart_tx", "led", false},   {nullptr, "can_rx", false},       {nullptr, "can_tx", false},
        {"all", "can_tx", true},           {"can_rx", "can_rx", true},       {"can_rx", "can_tx", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.list ? r.list : "(default)") + " " + r.event);
        blsim::EventFilter f;
        std::string error;
        if (r.list) {
            ASSERT_TRUE(f.parse(r.list, error)) << error;
        }
        EXPECT_EQ(f.wants(r.event), r.written);
        EXPECT_EQ(f.wants_uart_bytes(), f.wants("uart_rx") || f.wants("uart_tx"));
        EXPECT_EQ(f.wants_can_frames(), f.wants("can_rx") || f.wants("can_tx"));
    }
    blsim::EventFilter f;
    std::string error;
    ASSERT_TRUE(f.parse("led", error));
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
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"t_us":0,"event":"boot","cause":"power"})");
    EXPECT_EQ(field(lines[1], "event"), "\"app_start\"");
}

}  // namespace
