// The chip's own memmem, memcpy and memset (arch/target/, built here under
// the names chip_memmem, chip_memcpy and chip_memset) against the host C
// library's, which they replace on the chip.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" void* chip_memmem(const void* haystack, size_t haystack_len, const void* needle, size_t needle_len);
extern "C" void* chip_memcpy(void* dst, const void* src, size_t n);
extern "C" void* chip_memset(void* dst, int value, size_t n);

namespace {

// Offset of the match, or -1 for none, so that a failure prints readably.
long found_at(void* hit, const std::string& haystack) {
    return hit ? static_cast<const char*>(hit) - haystack.data() : -1;
}

void expect_same(const std::string& haystack, const std::string& needle) {
    const long want = found_at(memmem(haystack.data(), haystack.size(), needle.data(), needle.size()), haystack);
    const long got = found_at(chip_memmem(haystack.data(), haystack.size(), needle.data(), needle.size()), haystack);
    EXPECT_EQ(got, want) << "haystack \"" << haystack << "\" needle \"" << needle << "\"";
}

TEST(ChipMemmem, MatchesTheCLibraryOnTheEdges) {
    const struct {
        const char* haystack;
        const char* needle;
    } cases[] = {
        {"", ""},        {"abc", ""},      {"", "a"},        {"ab", "abc"},
        {"abc", "abc"},  {"abcdef", "ab"}, {"abcdef", "ef"}, {"abcdef", "efg"},
        {"aaab", "aab"}, {"abab", "bab"},  {"xxxx", "y"},    {"\x40\x40\xa2\x40", "\x40\xa2"},
    };
    for (const auto& c : cases) expect_same(c.haystack, c.needle);
    // Bytes past the given length are never part of a match.
    const char cut[] = "abcd";
    EXPECT_EQ(chip_memmem(cut, 3, "cd", 2), nullptr);
}

// Every haystack of up to 9 bytes and every needle of up to 4 over a
// two-letter alphabet: overlaps, repeats and near-misses at every position.
TEST(ChipMemmem, MatchesTheCLibraryOnEverySmallInput) {
    auto word = [](unsigned bits, unsigned len) {
        std::string s;
        for (unsigned i = 0; i < len; ++i) s += (bits >> i & 1u) ? 'b' : 'a';
        return s;
    };
    for (unsigned hl = 0; hl <= 9; ++hl)
        for (unsigned h = 0; h < 1u << hl; ++h)
            for (unsigned nl = 0; nl <= 4; ++nl)
                for (unsigned n = 0; n < 1u << nl; ++n) expect_same(word(h, hl), word(n, nl));
}

// Every length up to a few words at every alignment of both ends, inside
// guard bytes: the same bytes land where the C library puts them, nothing
// outside the area changes, and the destination comes back.
TEST(ChipMemoryFunctions, CopyAndFillMatchTheCLibraryAtEveryAlignment) {
    constexpr size_t kArea = 48, kGuard = 0xA5;
    std::array<uint8_t, kArea> src{};
    for (size_t i = 0; i < kArea; ++i) src[i] = uint8_t(i * 37 + 11);
    for (size_t to = 0; to < 4; ++to)
        for (size_t from = 0; from < 4; ++from)
            for (size_t n = 0; n <= 19; ++n) {
                alignas(4) std::array<uint8_t, kArea> got, want;
                got.fill(kGuard), want.fill(kGuard);
                EXPECT_EQ(chip_memcpy(got.data() + to, src.data() + from, n), got.data() + to);
                memcpy(want.data() + to, src.data() + from, n);
                EXPECT_EQ(got, want) << "memcpy to +" << to << " from +" << from << " n " << n;
                // Only the low byte of the value counts.
                EXPECT_EQ(chip_memset(got.data() + to, 0x1C3, n), got.data() + to);
                memset(want.data() + to, 0x1C3, n);
                EXPECT_EQ(got, want) << "memset at +" << to << " n " << n;
            }
}

}  // namespace
