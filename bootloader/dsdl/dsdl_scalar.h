// Shared by the message codecs: scalar fields and byte arrays on top of
// canardEncodeScalar / canardDecodeScalar, with the width handling those
// calls leave to the caller. Bit offsets count from the payload's first bit.
#pragma once

#include <cstdint>

#include "canard/canard.h"

constexpr uint32_t kBitsPerByte = 8;

// The DSDL default cast mode for unsigned fields narrower than their C type:
// values above the field's range go out as its maximum.
inline uint64_t dsdl_saturate(uint64_t value, uint8_t bits) {
    const uint64_t max = bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
    return value > max ? max : value;
}

// Writes the low `bits` (1..64) of value at `bit`; returns the bit after it.
inline uint32_t dsdl_put(uint8_t* buffer, uint32_t bit, uint8_t bits, uint64_t value) {
    if (bits <= 8) {
        const uint8_t v = uint8_t(value);
        canardEncodeScalar(buffer, bit, bits, &v);
    } else if (bits <= 16) {
        const uint16_t v = uint16_t(value);
        canardEncodeScalar(buffer, bit, bits, &v);
    } else if (bits <= 32) {
        const uint32_t v = uint32_t(value);
        canardEncodeScalar(buffer, bit, bits, &v);
    } else {
        canardEncodeScalar(buffer, bit, bits, &value);
    }
    return bit + bits;
}

// Writes `len` bytes as uint8 elements; returns the bit after them.
inline uint32_t dsdl_put_bytes(uint8_t* buffer, uint32_t bit, const uint8_t* bytes, uint32_t len) {
    for (uint32_t i = 0; i < len; ++i) bit = dsdl_put(buffer, bit, 8, bytes[i]);
    return bit;
}

// Reads an unsigned field of `bits` (2..8) at `bit`; false past the payload.
inline bool dsdl_get_u8(const CanardRxTransfer* t, uint32_t bit, uint8_t bits, uint8_t* out) {
    return canardDecodeScalar(t, bit, bits, false, out) == bits;
}

// Reads `len` uint8 elements; false past the payload.
inline bool dsdl_get_bytes(const CanardRxTransfer* t, uint32_t bit, uint8_t* out, uint32_t len) {
    for (uint32_t i = 0; i < len; ++i, bit += kBitsPerByte) {
        if (!dsdl_get_u8(t, bit, 8, &out[i])) return false;
    }
    return true;
}

// The length of a tail-array-optimised uint8 array that follows `fixed_bytes`
// bytes of fixed fields: whatever the payload holds after them. Returns
// false when the payload is shorter than the fixed fields, the array longer
// than `capacity`, or the transfer not tail-array-optimised.
inline bool dsdl_tail_length(const CanardRxTransfer* t, uint32_t fixed_bytes, uint32_t capacity, uint32_t* out) {
    if (!t->tail_array_optimized || t->payload_len < fixed_bytes) return false;
    *out = t->payload_len - fixed_bytes;
    return *out <= capacity;
}
