// Hex digits as SLCAN and candump write them: upper case out, either case in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace canlink::hex {

constexpr uint32_t kNibbleBits = 4;
constexpr uint32_t kNibbleMask = 0xF;
constexpr int kLetterBase = 10;

// The value of one hex digit, -1 for any other character.
inline int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + kLetterBase;
    if (c >= 'A' && c <= 'F') return c - 'A' + kLetterBase;
    return -1;
}

// Reads `digits` digits of s at pos into value; false when s is too short
// there or a character is not a hex digit.
inline bool parse(const std::string& s, size_t pos, size_t digits, uint32_t& value) {
    if (pos + digits > s.size()) return false;
    value = 0;
    for (size_t i = 0; i < digits; ++i) {
        const int v = digit_value(s[pos + i]);
        if (v < 0) return false;
        value = (value << kNibbleBits) | uint32_t(v);
    }
    return true;
}

// Appends the low `digits` digits of value, upper case, leading zeros kept.
inline void append(std::string& s, uint32_t value, size_t digits) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (size_t i = digits; i > 0; --i) s += kDigits[(value >> (kNibbleBits * (i - 1))) & kNibbleMask];
}

}  // namespace canlink::hex
