// The chip's memmem: a first-byte scan with memchr, each candidate checked
// with memcmp. Replaces the C library's two-way search, which costs about
// 1 KB of flash for speed that an 8-byte needle never needs. Same contract:
// the first occurrence of the needle in the haystack, the haystack itself
// for an empty needle, nullptr when there is none.
#include <cstddef>
#include <cstring>

extern "C" void* memmem(const void* haystack, size_t haystack_len, const void* needle, size_t needle_len) {
    if (needle_len == 0) return const_cast<void*>(haystack);
    if (needle_len > haystack_len) return nullptr;
    const unsigned char* const first = static_cast<const unsigned char*>(needle);
    const unsigned char* p = static_cast<const unsigned char*>(haystack);
    // The last place a whole needle still fits.
    const unsigned char* const last = p + (haystack_len - needle_len);
    while (p <= last) {
        const void* hit = memchr(p, *first, size_t(last - p) + 1);
        if (hit == nullptr) return nullptr;
        p = static_cast<const unsigned char*>(hit);
        if (memcmp(p + 1, first + 1, needle_len - 1) == 0) return const_cast<unsigned char*>(p);
        ++p;
    }
    return nullptr;
}
