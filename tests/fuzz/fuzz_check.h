// What a fuzz target does when an oracle fails: says which and why, then
// aborts, so libFuzzer keeps the input as a crash and a replay fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, ...)                                                                    \
    do {                                                                                         \
        if (!(cond)) {                                                                           \
            std::fprintf(stderr, "fuzz oracle failed: %s (%s:%d): ", #cond, __FILE__, __LINE__); \
            std::fprintf(stderr, __VA_ARGS__);                                                   \
            std::fprintf(stderr, "\n");                                                          \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

namespace fuzz {

// Reads a fuzz input front to back; past its end every read gives zeros,
// so any input decodes to something.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
    bool empty() const { return at_ >= n_; }
    size_t left() const { return empty() ? 0 : n_ - at_; }
    uint8_t u8() { return empty() ? 0 : p_[at_++]; }
    uint16_t u16() {
        const uint16_t lo = u8();
        return uint16_t(lo | uint16_t(u8()) << 8);
    }
    uint32_t u32() {
        const uint32_t lo = u16();
        return lo | uint32_t(u16()) << 16;
    }
    // Up to n bytes (fewer at the end).
    const uint8_t* take(size_t n, size_t* got) {
        *got = n < left() ? n : left();
        const uint8_t* at = p_ + at_;
        at_ += *got;
        return at;
    }

private:
    const uint8_t* p_;
    size_t n_;
    size_t at_ = 0;
};

}  // namespace fuzz
