// The application-area view of flash (support_flash.cpp) over the real
// flash driver and the modelled flash controller: sector numbering, the
// reach of a full erase, the 32-byte staging buffer and the identity words.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "board/flash.h"
#include "board_fixture.h"
#include "bootloader/support.h"
#include "flash_ctrl.h"
#include "dbgmcu.h"

namespace {

constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint32_t kAppBase = 0x08009000;
// 0x37000 bytes are 110 pages of 2048 bytes, which is where the sector numbers 109 (last) and 110
// (first past the end) below come from.
constexpr uint32_t kAppBytes = 0x37000;
constexpr uint32_t kCrashLogBase = 0x08005500;
constexpr uint32_t kErased = 0xFFFFFFFF;

// The helpers read the modelled chip and its event timeline directly, not through the functions
// under test, so a wrong address in the code under test cannot cancel itself out in the check.
class LoaderFlash : public BoardTest {
protected:
    // Takes an absolute flash address and does no range check, so the caller must stay inside the
    // modelled flash.
    uint32_t flash_word(uint32_t addr) {
        uint32_t w;
        std::memcpy(&w, m().flash() + (addr - kFlashBase), 4);
        return w;
    }
    // Application-area words [first, first + n) as the chip holds them.
    std::vector<uint32_t> app_words(uint32_t offset, uint32_t n) {
        std::vector<uint32_t> out;
        // The offset counts bytes while n counts words: app_words(32, 2) returns words 8 and 9 of
        // the area.
        for (uint32_t i = 0; i < n; ++i) out.push_back(flash_word(kAppBase + offset + 4 * i));
        return out;
    }
    // Flash addresses of double words programmed since the start of the test.
    std::vector<uint32_t> programmed() {
        std::vector<uint32_t> out;
        for (const sim::Event& e : m().timeline) {
            // Base 0 lets stoul choose the number base from the text's prefix. The result is a
            // snapshot, so tests call this between two writes to see which of them reached the
            // chip.
            if (e.name == "flash_program") out.push_back(uint32_t(std::stoul(e.get("addr"), nullptr, 0)));
        }
        return out;
    }
};

// Words 0x11111111, 0x22222222, ... so that any shifted word shows.
std::array<uint32_t, 16> numbered() {
    std::array<uint32_t, 16> w{};
    // Only the low elements are distinctive: element 14 is 0xFFFFFFFF, the same as erased flash,
    // and element 15 wraps to 0x11111110. The tests use the first ten at most.
    for (uint32_t i = 0; i < w.size(); ++i) w[i] = 0x11111111u * (i + 1);
    return w;
}

TEST_F(LoaderFlash, SectorsCountFromTheFirstPageAfterTheLoader) {
    // Each variable starts at a value its check rejects, so a run that ends before the assignment
    // fails the test.
    uint32_t before_init = 1, s0 = 0, s109 = 0, s110 = 1, s_max = 1;
    run([&] {
        before_init = flash_func_sector_size(0);
        flash_init();
        s0 = flash_func_sector_size(0);
        s109 = flash_func_sector_size(109);
        s110 = flash_func_sector_size(110);
        // A bound tested on the address instead of the index could miss this one: 0xFFFFFFFF *
        // 2048 wraps to 0xFFFFF800, and added to the application base that gives 0x08008800, a
        // loader page.
        s_max = flash_func_sector_size(0xFFFFFFFF);
    });
    EXPECT_EQ(before_init, 0u);
    EXPECT_EQ(s0, 2048u);
    EXPECT_EQ(s109, 2048u);
    EXPECT_EQ(s110, 0u);
    EXPECT_EQ(s_max, 0u);
}

TEST_F(LoaderFlash, FullEraseReachesEveryAppPageAndNothingBelow) {
    // With no byte blank at the start, each erased byte shows as 0xFF and each untouched one as
    // 0x5A.
    std::memset(m().flash(), 0x5A, sim::mem::kFlashSize);
    bool past_end = true, erased_first = false, erased_last = false, blank_past_end = true;
    uint32_t sectors = 0;
    run([&] {
        flash_init();
        past_end = flash_func_erase_sector(110, false);
        blank_past_end = flash_func_is_erased(110);
        // The size of 0 past the last sector ends the loop, so flash_init must come first: before
        // it even sector 0 has size 0 and nothing would be erased.
        for (uint32_t s = 0; flash_func_sector_size(s) != 0; ++s) {
            if (flash_func_erase_sector(s, true)) ++sectors;
        }
        erased_first = flash_func_is_erased(0);
        erased_last = flash_func_is_erased(109);
    });
    EXPECT_FALSE(past_end);
    EXPECT_FALSE(blank_past_end);
    EXPECT_EQ(sectors, 110u);
    // The controller's own count equals the loop's, so the refused call for sector 110 started no
    // erase.
    EXPECT_EQ(sim::flash_ctrl().erases(), 110u);
    EXPECT_TRUE(erased_first);
    EXPECT_TRUE(erased_last);
    // Loader pages and the crash-log area keep every byte.
    const uint8_t* f = m().flash();
    EXPECT_EQ(std::count(f, f + (kAppBase - kFlashBase), 0x5A), long(kAppBase - kFlashBase));
    EXPECT_EQ(f[kCrashLogBase - kFlashBase], 0x5A);
    // The range runs to the end of the chip, so this also shows that the application area ends
    // exactly there.
    EXPECT_EQ(std::count(f + (kAppBase - kFlashBase), f + sim::mem::kFlashSize, 0xFF), long(kAppBytes));
}

TEST_F(LoaderFlash, ReadWordSeesTheAppAreaFromItsBase) {
    uint32_t first = 0, last = 0;
    // Writes the array behind the controller's back, with no erase or programming needed. The
    // lowest address holds the least significant byte, hence 0x04030201.
    std::memcpy(m().flash() + (kAppBase - kFlashBase), "\x01\x02\x03\x04", 4);
    std::memcpy(m().flash() + sim::mem::kFlashSize - 4, "\xA1\xA2\xA3\xA4", 4);
    run([&] {
        flash_init();
        first = flash_func_read_word(0);
        last = flash_func_read_word(kAppBytes - 4);
    });
    EXPECT_EQ(first, 0x04030201u);
    EXPECT_EQ(last, 0xA4A3A2A1u);
}

TEST_F(LoaderFlash, AWordsWriteThatWouldWrapBelowTheAreaIsRefused) {
    const uint32_t words[2] = {1, 2};
    bool wrapped = true, past_end = true, last = false;
    run([&] {
        flash_init();
        // 0x08009000 + 0xFFFF7000 wraps on 32 bits to 0x08000000: the
        // loader's own vector table, which the driver would program.
        wrapped = flash_func_write_words(kFlashBase - kAppBase, words, 2);
        past_end = flash_func_write_words(kAppBytes, words, 2);
        // Two words fill the last double word of the area, at 0x0803FFF8, so the upper bound must
        // accept a write that ends exactly at the limit.
        last = flash_func_write_words(kAppBytes - 8, words, 2);
    });
    EXPECT_FALSE(wrapped);
    EXPECT_FALSE(past_end);
    EXPECT_TRUE(last);
    EXPECT_EQ(flash_word(kFlashBase), kErased);
    // A single entry means that neither refused write programmed anything, not even a first double
    // word.
    EXPECT_EQ(programmed(), std::vector<uint32_t>{kAppBase + kAppBytes - 8});
}

TEST_F(LoaderFlash, APartialChunkIsPaddedToThirtyTwoBytes) {
    const auto w = numbered();
    bool staged = false, flushed = false;
    std::vector<uint32_t> before;
    run([&] {
        flash_init();
        staged = flash_write_buffer(0, w.data(), 3);
        before = programmed();
        flushed = flash_write_flush();
    });
    EXPECT_TRUE(staged);
    EXPECT_TRUE(flushed);
    EXPECT_TRUE(before.empty()) << "three words stay staged until the flush";
    // Three data words, five of padding up to 32 bytes, and one word beyond the chunk.
    EXPECT_EQ(app_words(0, 9),
              (std::vector<uint32_t>{w[0], w[1], w[2], kErased, kErased, kErased, kErased, kErased, kErased}));
    // The padding is really programmed: the double words at 16 and 24 hold nothing but 0xFFFFFFFF.
    EXPECT_EQ(programmed(), (std::vector<uint32_t>{kAppBase, kAppBase + 8, kAppBase + 16, kAppBase + 24}));
}

TEST_F(LoaderFlash, ContiguousCallsShareOneChunk) {
    const auto w = numbered();
    std::vector<uint32_t> after_first, after_second;
    bool flushed = false;
    run([&] {
        flash_init();
        flash_write_buffer(0, w.data(), 5);
        after_first = programmed();
        // Five words of four bytes put the end of the run at offset 20, so this call continues it.
        flash_write_buffer(20, w.data() + 5, 5);
        after_second = programmed();
        flushed = flash_write_flush();
    });
    EXPECT_TRUE(after_first.empty());
    // The eighth word completes the chunk at 0; words 8 and 9 wait at 0x20.
    EXPECT_EQ(after_second, (std::vector<uint32_t>{kAppBase, kAppBase + 8, kAppBase + 16, kAppBase + 24}));
    EXPECT_TRUE(flushed);
    EXPECT_EQ(app_words(0, 11),
              (std::vector<uint32_t>{w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], kErased}));
    // Four double words for the full chunk and four for the padded one at 0x20, which carries only
    // two data words.
    EXPECT_EQ(programmed().size(), 8u);
}

// A gap or a step back (words that overlap the staged run) both end the
// run: the staged chunk is programmed as it stands before the new words.
TEST_F(LoaderFlash, AWriteThatDoesNotContinueTheRunFlushesItFirst) {
    // After three words the run would continue at 12, so 64 leaves a gap and 8 steps back over the
    // third word.
    for (uint32_t next : {64u, 8u}) {
        SCOPED_TRACE(next);
        // The framework calls SetUp once per test, not per round; without this call the second
        // round would start with the first one's flash contents and events.
        SetUp();
        const auto w = numbered();
        std::vector<uint32_t> after_jump;
        run([&] {
            flash_init();
            flash_write_buffer(0, w.data(), 3);
            flash_write_buffer(next, w.data() + 3, 2);
            after_jump = programmed();
        });
        EXPECT_EQ(after_jump, (std::vector<uint32_t>{kAppBase, kAppBase + 8, kAppBase + 16, kAppBase + 24}));
        // For the step back to 8, word 2 still holds w[2] and not w[3]: the new words did not
        // overwrite the staged ones.
        EXPECT_EQ(app_words(0, 4), (std::vector<uint32_t>{w[0], w[1], w[2], kErased}));
        EXPECT_EQ(app_words(64, 2), (std::vector<uint32_t>{kErased, kErased})) << "the new run is only staged";
    }
}

TEST_F(LoaderFlash, AnEmptyCallFlushesOnlyARunItDoesNotContinue) {
    const auto w = numbered();
    bool continuing = false, elsewhere = true, flush_after = false;
    size_t programs_after_continuing = 99;
    run([&] {
        flash_init();
        // Staged at offset 4: its chunk can never be programmed (819).
        flash_write_buffer(4, w.data(), 2);
        // Two words from offset 4 end at 12, so an empty call there continues the run and must
        // leave it staged.
        continuing = flash_write_buffer(12, w.data(), 0);
        programs_after_continuing = programmed().size();
        // Offset 100 is not 12, so even a call without words forces the staged run out.
        elsewhere = flash_write_buffer(100, w.data(), 0);
        flush_after = flash_write_flush();
    });
    EXPECT_TRUE(continuing);
    EXPECT_EQ(programs_after_continuing, 0u);
    EXPECT_FALSE(elsewhere) << "the forced flush of the misaligned run fails";
    EXPECT_EQ(_flash_fail_line, kFlashFailMisaligned);
    EXPECT_TRUE(flush_after) << "the failed chunk was dropped";
    EXPECT_TRUE(programmed().empty());
}

TEST_F(LoaderFlash, AFailedChunkDropsEveryStagedWord) {
    const auto w = numbered();
    // Word 1 is 0x22222222, with bit 31 clear, so a bit held at 1 there makes the read-back
    // differ.
    sim::flash_ctrl().stick_bits(kAppBase + 4, 0x80000000u);
    bool first = true, flush_after = false;
    run([&] {
        flash_init();
        // Words 0 to 7 fill the chunk and trigger programming inside this call; its failure must
        // also discard words 8 and 9, which come after it.
        first = flash_write_buffer(0, w.data(), 10);
        flush_after = flash_write_flush();
    });
    EXPECT_FALSE(first);
    EXPECT_EQ(_flash_fail_line, kFlashFailReadBack);
    EXPECT_TRUE(flush_after) << "words 8 and 9 of the failed call are not staged";
    EXPECT_EQ(app_words(32, 2), (std::vector<uint32_t>{kErased, kErased}));
}

TEST_F(LoaderFlash, UniqueIdWordsAndNothingBeyondThem) {
    const std::array<uint32_t, 3> uid = {0xCAFE0001, 0xBEEF0002, 0xF00D0003};
    sim::set_unique_id(uid[0], uid[1], uid[2]);
    struct Case {
        uint32_t offset;
        uint32_t expected;
    };
    // Offsets are in bytes from the start of the ID; only 0, 4 and 8 name a whole word of it, and
    // the others must read as 0.
    const Case cases[] = {
        {0, uid[0]},     {4, uid[1]}, {8, uid[2]}, {12, 0},  // the first word past the ID
        {2, 0},                                              // straddles two words of the ID
        {0xFFFFFFFC, 0},                                     // wraps to the word just below the ID
        {0x4E70, 0},                                         // 0x1FFFC400: the option bytes
    };
    for (const Case& c : cases) {
        uint32_t got = 1;
        run([&] { got = flash_func_read_sn(c.offset); });
        EXPECT_EQ(got, c.expected) << "offset " << c.offset;
    }
    uint32_t otp = 1;
    // The OR is 0 only if all three reads return 0.
    run([&] { otp = flash_func_read_otp(0) | flash_func_read_otp(7) | flash_func_read_otp(0xFFFFFFFF); });
    EXPECT_EQ(otp, 0u);
}

TEST_F(LoaderFlash, DeviceIdAndDescription) {
    struct Case {
        uint32_t idcode;
        uint32_t max;
        const char* text;
    };
    const Case cases[] = {
        {0x10000479, 20, ","},  // a real DEV_ID has no record
        {0x10000000, 20, "STM32G4??,"},
        {0x10000000, 11, "STM32G4??,"},
        {0x10000000, 10, "STM32G4??"},
        {0x10000000, 5, "STM3"},
        {0x10000000, 1, ""},
        {0x10000000, 0, ""},
        {0x10000479, 1, ""},
        {0x10000479, 2, ","},
    };
    for (const Case& c : cases) {
        sim::set_idcode(c.idcode);
        uint8_t buf[24];
        std::memset(buf, 0xEE, sizeof buf);
        uint32_t n = 99, id = 0;
        run([&] {
            id = get_mcu_id();
            // Starting one byte into the buffer leaves a guard byte in front of the text as well
            // as behind it.
            n = get_mcu_desc(c.max, buf + 1);
        });
        EXPECT_EQ(id, c.idcode);
        // The length must come from n, as the text has no terminator.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 1), n), c.text) << "max " << c.max;
        EXPECT_EQ(buf[0], 0xEE);
        EXPECT_EQ(buf[1 + n], 0xEE) << "nothing (no NUL) after the text, max " << c.max;
    }
}

}  // namespace
