// The firmware's image check and hand-off against images built by
// tools/imagelib and placed in the modelled flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "app_image.h"
#include "board/board_config.h"
#include "board_fixture.h"
#include "bootloader/CheckFirmware.h"
#include "bootloader/bl_protocol.h"
#include "bootloader/crc.h"
#include "bootloader/support.h"
#include "board/flash.h"
#include "flash_ctrl.h"
#include "gpio.h"
#include "imagelib.h"
#include "iwdg.h"
#include "rcc.h"
#include "scs.h"

namespace {

using imagelib::Result;
using imagelib::Start;

const uint16_t kBoard = uint16_t(board_info.board_type);

// The firmware's LED state, read once (it is volatile).
unsigned led_now() { return unsigned(led_state); }

class ImageCheck : public BoardTest {
protected:
    FirmwareCheckResult check() {
        static FirmwareCheckResult r;
        r = FirmwareCheckResult(0xFF);
        const sim::BootEnd end = run([] { r = check_good_firmware(); });
        EXPECT_EQ(end.kind, sim::BootEnd::Returned);
        return r;
    }
};

TEST(Crc32Small, KnownValuesFromStateZero) {
    const uint8_t abc[] = {'a', 'b', 'c'};
    const uint8_t ones[] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(crc32_small(0, abc, 3), 0xca6598d0u);
    EXPECT_EQ(crc32_small(0, ones, 4), 0xdebb20e3u);
    // Continuing from a state is the same as one pass over both parts.
    EXPECT_EQ(crc32_small(crc32_small(0, abc, 1), abc + 1, 2), 0xca6598d0u);
}

// The bitwise algorithm the loader used to run, as the reference.
uint32_t crc32_bitwise(uint32_t crc, const uint8_t* buf, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        crc ^= buf[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

// Every length up to a few words, at every alignment, from several states,
// and a whole area's worth split at odd places: the same as bit by bit and
// as the host tools' CRC.
TEST(Crc32Small, MatchesTheBitwiseAlgorithmAndTheHostTools) {
    std::vector<uint8_t> data(0x37000);
    uint32_t x = 0x12345678;
    for (uint8_t& b : data) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 24);
    }
    for (uint32_t state : {0u, 0xFFFFFFFFu, 0x900d2283u}) {
        for (size_t align = 0; align < 4; ++align) {
            for (size_t len = 0; len <= 19; ++len) {
                EXPECT_EQ(crc32_small(state, data.data() + align, uint32_t(len)),
                          crc32_bitwise(state, data.data() + align, len))
                    << "state " << state << " align " << align << " len " << len;
            }
        }
    }
    uint32_t split = 0;
    size_t at = 0;
    for (size_t part : {size_t(1), size_t(7), size_t(0x1003), size_t(2)}) {
        split = crc32_small(split, data.data() + at, uint32_t(part));
        at += part;
    }
    split = crc32_small(split, data.data() + at, uint32_t(data.size() - at));
    EXPECT_EQ(split, crc32_bitwise(0, data.data(), data.size()));
    EXPECT_EQ(split, imagelib::crc32(0, data.data(), data.size()));
}

// One row per property of the check; the expected code is stated here, not
// taken from imagelib, so the library's own prediction is checked too.
struct CheckRow {
    const char* fixture;
    FirmwareCheckResult expected;
};

const CheckRow kCheckTable[] = {
    {"blank", NoDescriptor},
    {"valid-form-a", ImageValid},
    {"valid-form-b", ImageValid},
    {"too-large-wrong-board-type", ImageTooLarge},
    {"wrong-board-type", WrongBoardType},
    {"bad-head-crc", CrcMismatch},
    {"bad-tail-crc", CrcMismatch},
    {"too-short", ImageTooShort},
    {"empty-tail", ImageValid},
    {"form-B-rescues-bad-form-A", ImageValid},
    {"form-B-wrong-board-type", NoDescriptor},
    {"bad-form-A-bad-form-B", CrcMismatch},
    {"uncovered-bytes-changed", ImageValid},
    {"covered-byte-changed", CrcMismatch},
    {"erased-lead-words", ImageValid},
    {"entry-outside-area", ImageValid},
};

TEST_F(ImageCheck, TableOfImages) {
    for (const CheckRow& row : kCheckTable) {
        SCOPED_TRACE(row.fixture);
        const imagelib::Fixture f = imagelib::fixture(row.fixture, kBoard);
        testsupport::write_app_image(f.image);
        EXPECT_EQ(check(), row.expected);
        EXPECT_EQ(unsigned(f.result), unsigned(row.expected));
    }
}

// Descriptors at the edges of the searched range and the area. A signature
// moved one byte further is no longer found.
TEST_F(ImageCheck, DescriptorPlacementAndLengthLimits) {
    const uint32_t area = board_info.fw_size;
    const uint32_t sizeA = imagelib::layout(imagelib::Form::A).size;
    const uint32_t sizeB = imagelib::layout(imagelib::Form::B).size;
    struct Row {
        const char* what;
        imagelib::Form form;
        uint32_t at, length;
        bool shift_by_one;
        FirmwareCheckResult expected;
    } rows[] = {
        {"form A filling the area, last place searched", imagelib::Form::A, area - sizeA - 8, area, false, ImageValid},
        {"form A one byte past the searched range", imagelib::Form::A, area - sizeA - 8, area, true, NoDescriptor},
        {"form B last place searched", imagelib::Form::B, area - sizeB - 8, area, false, ImageValid},
        {"form B one byte past the searched range", imagelib::Form::B, area - sizeB - 8, area, true, NoDescriptor},
        {"form A at an odd offset", imagelib::Form::A, 0x123, 0x1000, false, ImageValid},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        imagelib::ImageRecipe recipe;
        recipe.form = r.form;
        recipe.descriptor_at = r.at;
        recipe.length = r.length;
        recipe.board_type = kBoard;
        imagelib::Bytes image = imagelib::build_image(recipe);
        if (r.shift_by_one) std::memmove(&image[r.at + 1], &image[r.at], imagelib::layout(r.form).size - 1);
        testsupport::write_app_image(image);
        EXPECT_EQ(check(), r.expected);
    }
}

// Form B is looked for after every way form A can fail, not only a CRC:
// each row breaks a valid form A in one way (its CRCs kept right where the
// field is under them), shows that alone it fails so, and that a valid
// form B behind it still gives a valid image.
TEST_F(ImageCheck, FormBRescuesEveryFailureOfFormA) {
    using imagelib::Form;
    const imagelib::Layout& a = imagelib::layout(Form::A);
    const imagelib::Layout& b = imagelib::layout(Form::B);
    struct Row {
        const char* what;
        uint32_t field;  // offset inside form A
        uint32_t value;
        FirmwareCheckResult alone;
    };
    const uint32_t kFormAAt = 0x100;  // where the fixture has it
    const Row rows[] = {
        {"CRC", a.crc_tail_at, 0x0BAD7A11, CrcMismatch},
        {"another board type", a.board_type_at, uint32_t(kBoard ^ 0x0100), WrongBoardType},
        {"longer than the area", a.image_length_at, board_info.fw_size + 4, ImageTooLarge},
        {"ending inside its CRC-excluded block", a.image_length_at, kFormAAt + a.excluded_end - 4, ImageTooShort},
    };
    const auto restamp = [](imagelib::Bytes& image, Form form, uint32_t length) {
        const imagelib::Descriptor d = *imagelib::find_descriptor(image, form);
        const imagelib::Layout& l = imagelib::layout(form);
        const imagelib::Crcs crcs = *imagelib::compute_crcs(image, {form, d.offset, 0, 0, length, d.board_type});
        imagelib::put32(image, d.offset + l.crc_head_at, crcs.head);
        imagelib::put32(image, d.offset + l.crc_tail_at, crcs.tail);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        imagelib::Bytes image = imagelib::fixture("form-B-rescues-bad-form-A", kBoard).image;
        const uint32_t length = uint32_t(image.size());
        ASSERT_EQ(imagelib::find_descriptor(image, Form::A)->offset, kFormAAt);
        restamp(image, Form::A, length);  // the fixture's form A has a bad CRC: mend it
        if (row.field == a.board_type_at) {
            imagelib::put16(image, kFormAAt + row.field, uint16_t(row.value));
            restamp(image, Form::A, length);
        } else {
            imagelib::put32(image, kFormAAt + row.field, row.value);
        }
        restamp(image, Form::B, length);  // its CRCs cover form A's bytes

        imagelib::Bytes without_b = image;
        const uint32_t b_at = imagelib::find_descriptor(image, Form::B)->offset;
        std::fill(without_b.begin() + b_at, without_b.begin() + b_at + b.size, 0x00);
        testsupport::write_app_image(without_b);
        EXPECT_EQ(check(), row.alone) << "form A alone";
        testsupport::write_app_image(image);
        EXPECT_EQ(check(), ImageValid) << "with form B behind it";
    }
}

// Only the first copy of a signature is examined: a broken copy in front
// of a valid descriptor decides.
TEST_F(ImageCheck, LaterValidCopyOfSignatureAIsNotTried) {
    imagelib::ImageRecipe recipe;
    recipe.board_type = kBoard;
    recipe.length = 0x800;
    recipe.descriptor_at = 0x600;
    imagelib::Bytes image = imagelib::build_image(recipe);
    std::memcpy(&image[0x100], &image[0x600], 36);  // a copy whose CRCs are stale
    // Restamp the one at 0x600 so that it is valid for the image as it is now.
    const imagelib::Descriptor later{imagelib::Form::A, 0x600, 0, 0, 0x800, kBoard};
    const imagelib::Crcs crcs = *imagelib::compute_crcs(image, later);
    imagelib::put32(image, 0x600 + 8, crcs.head);
    imagelib::put32(image, 0x600 + 12, crcs.tail);
    testsupport::write_app_image(image);
    EXPECT_EQ(check(), CrcMismatch);
}

// An image_length up to the area is accepted whatever flash beyond holds.
TEST_F(ImageCheck, BytesBeyondTheImageAreNotRead) {
    testsupport::write_app_image(imagelib::fixture("valid-form-a", kBoard).image);
    std::memset(m().flash() + testsupport::kAppAreaOffset + 0x400, 0x00, 0x1000);
    EXPECT_EQ(check(), ImageValid);
}

// ---- jump_to_app ----

class JumpToApp : public BoardTest {
protected:
    // Some APB clocks on and the flash in a keep-unlocked span, as a serial
    // upload leaves the board, then jump_to_app.
    sim::BootEnd jump_from_resident_state() {
        return run([] {
            arch::reg_write(sim::rcc::kBase + sim::rcc::APB1ENR1, 0x12000401);  // TIM2, RTCAPB, FDCAN, PWR
            arch::reg_write(sim::rcc::kBase + sim::rcc::APB2ENR, 0x00004001);   // SYSCFG, USART1
            arch::reg_write(sim::kGpioBase + sim::gpio::MODER, 0xABFFFFF7);     // PA1 output
            led_set(led_state::steady_on);
            stm32_flash_keep_unlocked(true);
            jump_to_app();
        });
    }
};

TEST_F(JumpToApp, ValidImageStartsWithTheStatePromised) {
    const imagelib::Bytes image = imagelib::fixture("valid-form-a", kBoard).image;
    testsupport::write_app_image(image);

    const sim::BootEnd end = jump_from_resident_state();

    ASSERT_EQ(end.kind, sim::BootEnd::AppStarted) << end.reason;
    EXPECT_EQ(end.sp, imagelib::get32(image, 0));
    EXPECT_EQ(end.entry, imagelib::get32(image, 4));
    EXPECT_EQ(end.vtor, 0x08009000u);
    EXPECT_EQ(end.primask, 1u);
    EXPECT_EQ(end.basepri, 0x30u);

    EXPECT_TRUE(sim::iwdg_running());
    EXPECT_GT(sim::iwdg_time_to_expiry(), sim::ms(1900));  // about 2 s until the first reload
    EXPECT_EQ(sim::iwdg_reloads(), 1u);                    // started, then reloaded once
    EXPECT_TRUE(sim::flash_ctrl().locked());
    EXPECT_EQ(sim::gpio_peek(sim::gpio::A, sim::gpio::ODR) & 0x2u, 0u);
    EXPECT_EQ(led_now(), unsigned(led_state::steady_off));

    for (uint32_t enr : {sim::rcc::APB1ENR1, sim::rcc::APB1ENR2, sim::rcc::APB2ENR, sim::rcc::APB1SMENR1,
                         sim::rcc::APB1SMENR2, sim::rcc::APB2SMENR}) {
        EXPECT_EQ(sim::rcc_peek(enr), 0u) << std::hex << enr;
    }
    EXPECT_NE(sim::rcc_peek(sim::rcc::AHB2ENR) | sim::rcc_peek(sim::rcc::AHB1ENR), 0u) << "AHB clocks stay";
    // The enables go in pairs with their sleep-mode enables, APB1 first.
    const auto& log = sim::rcc_write_log();
    ASSERT_GE(log.size(), 6u);
    const uint32_t order[] = {sim::rcc::APB1ENR1,   sim::rcc::APB1SMENR1, sim::rcc::APB1ENR2,
                              sim::rcc::APB1SMENR2, sim::rcc::APB2ENR,    sim::rcc::APB2SMENR};
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ(log[log.size() - 6 + i].offset, order[i]);
        EXPECT_EQ(log[log.size() - 6 + i].value, 0u);
    }
}

// The order of the hand-off, from the register writes it makes: watchdog
// started and reloaded, LED dark, then PRIMASK set before the first clock
// stops (an interrupt of an unclocked peripheral could not be cleared), and
// VTOR moved last, still masked.
TEST_F(JumpToApp, HandOffStepsComeInOrder) {
    constexpr uint32_t kIwdgKr = 0x40003000, kKeyStart = 0xCCCC, kKeyReload = 0xAAAA;
    constexpr uint32_t kGpioaBsrr = sim::kGpioBase + sim::gpio::BSRR, kLedPinReset = 1u << (16 + 1);
    constexpr uint32_t kScbVtor = 0xE000ED08;
    struct Write {
        uint32_t addr, value, primask;
    };
    std::vector<Write> trace;
    testsupport::write_app_image(imagelib::fixture("valid-form-a", kBoard).image);
    m().on_reg_write = [&](uint32_t addr, uint32_t value) { trace.push_back({addr, value, m().core.primask}); };
    const sim::BootEnd end = jump_from_resident_state();
    m().on_reg_write = nullptr;
    ASSERT_EQ(end.kind, sim::BootEnd::AppStarted) << end.reason;

    const auto first = [&](auto pred) {
        for (size_t i = 0; i < trace.size(); ++i) {
            if (pred(trace[i])) return i;
        }
        return trace.size();
    };
    const auto is_clock_stop = [](const Write& w) {
        const uint32_t off = w.addr - sim::rcc::kBase;
        return w.value == 0 &&
               (off == sim::rcc::APB1ENR1 || off == sim::rcc::APB1ENR2 || off == sim::rcc::APB2ENR ||
                off == sim::rcc::APB1SMENR1 || off == sim::rcc::APB1SMENR2 || off == sim::rcc::APB2SMENR);
    };
    const size_t started = first([](const Write& w) { return w.addr == kIwdgKr && w.value == kKeyStart; });
    const size_t reloaded = first([](const Write& w) { return w.addr == kIwdgKr && w.value == kKeyReload; });
    const size_t led_dark = first([](const Write& w) { return w.addr == kGpioaBsrr && w.value == kLedPinReset; });
    const size_t masked = first([](const Write& w) { return w.primask != 0; });
    const size_t clocks_stop = first(is_clock_stop);
    const size_t vtor = first([](const Write& w) { return w.addr == kScbVtor; });
    ASSERT_LT(vtor, trace.size());
    EXPECT_LT(started, reloaded);
    EXPECT_LT(reloaded, led_dark);
    EXPECT_LT(led_dark, masked) << "the LED goes dark while interrupts still run";
    EXPECT_LE(masked, clocks_stop) << "interrupts masked before any clock stops";
    EXPECT_LT(clocks_stop, vtor);
    for (size_t i = masked; i < trace.size(); ++i) EXPECT_EQ(trace[i].primask, 1u) << "masks never lifted again";
}

TEST_F(JumpToApp, ImageStartedByFormBWithEntryAtTheFirstByte) {
    for (const char* name : {"form-B-rescues-bad-form-A", "entry-first-byte"}) {
        SCOPED_TRACE(name);
        SetUp();
        testsupport::write_app_image(imagelib::fixture(name, kBoard).image);
        const sim::BootEnd end = run([] { jump_to_app(); });
        EXPECT_EQ(end.kind, sim::BootEnd::AppStarted) << end.reason;
    }
}

// Refusals return; an invalid image sets the slow blink, a refused vector
// table changes nothing at all.
TEST_F(JumpToApp, RefusalsReturn) {
    struct Row {
        const char* fixture;
        enum led_state led_after;
    } rows[] = {
        {"blank", led_state::blink_slow},
        {"bad-tail-crc", led_state::blink_slow},
        {"erased-lead-words", led_state::steady_on},
        {"entry-outside-area", led_state::steady_on},
        {"entry-below-area", led_state::steady_on},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fixture);
        SetUp();
        testsupport::write_app_image(imagelib::fixture(row.fixture, kBoard).image);
        const size_t rcc_writes = sim::rcc_write_log().size();
        const sim::BootEnd end = jump_from_resident_state();
        EXPECT_EQ(end.kind, sim::BootEnd::Returned);
        EXPECT_EQ(led_now(), unsigned(row.led_after));
        EXPECT_FALSE(sim::iwdg_running());
        EXPECT_FALSE(sim::flash_ctrl().locked()) << "the keep-unlocked span goes on";
        EXPECT_EQ(sim::rcc_write_log().size(), rcc_writes + 2) << "only the test's own enables";
        EXPECT_EQ(sim::scb_vtor(), 0u);
        EXPECT_EQ(m().core.primask, 0u);
    }
}

}  // namespace
