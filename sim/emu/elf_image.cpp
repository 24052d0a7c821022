/*
 * Reads an ELF file whole into memory, picks fields out by byte offset, and keeps the loadable
 * bytes and the named symbols. load() fills segments_ and symbols_; the lookups then work on those
 * copies alone, as the file data is gone when it returns. The symbols end up sorted by address,
 * which describe() needs for its binary search. The name lookups scan that same order, so of
 * several symbols with one name at different addresses the lowest wins.
 */
#include "elf_image.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace emu {
namespace {

constexpr uint8_t kElfClass32 = 1, kElfDataLsb = 1;
constexpr uint16_t kMachineArm = 40;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtSymtab = 2;
constexpr uint8_t kSttNotype = 0, kSttObject = 1, kSttFunc = 2;  // linker-made symbols have no type

// Gives back the name unchanged when it is not a mangled C++ name, so C symbols pass through. The
// demangler allocates its result with malloc, hence the free().
std::string demangled(const std::string& name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !text) return name;
    std::string out(text);
    std::free(text);
    return out;
}
constexpr size_t kEhdrSize = 52, kPhdrSize = 32, kShdrSize = 40, kSymSize = 16;

// The getters do no bounds check, so ok() has to come first for the range they read. They copy
// with memcpy because a file offset need not be aligned.
struct Reader {
    const std::vector<uint8_t>& data;
    // Testing off first keeps the subtraction from wrapping, and no sum of off and len is formed
    // that could overflow.
    bool ok(size_t off, size_t len) const { return off <= data.size() && len <= data.size() - off; }
    uint32_t u32(size_t off) const {
        uint32_t v = 0;
        std::memcpy(&v, data.data() + off, sizeof v);
        return v;
    }
    uint16_t u16(size_t off) const {
        uint16_t v = 0;
        std::memcpy(&v, data.data() + off, sizeof v);
        return v;
    }
};

}  // namespace

bool ElfImage::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error_ = "cannot open " + path;
        return false;
    }
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Reader r{data};
    if (!r.ok(0, kEhdrSize) ||
        std::memcmp(data.data(),
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        data[4] != kElfClass32 || data[5] != kElfDataLsb || r.u16(18) != kMachineArm) {
        error_ = path + " is not a 32-bit little-endian ARM ELF file";
        return false;
    }
    segments_.clear();
    symbols_.clear();
    const uint32_t phoff = r.u32(28), shoff = r.u32(32);
    const uint16_t phnum = r.u16(44), shnum = r.u16(48);
    for (uint32_t i = 0; i < phnum; ++i) {
        const size_t ph = phoff + i * kPhdrSize;
        if (!r.ok(ph, kPhdrSize)) break;
        const uint32_t offset = r.u32(ph + 4), paddr = r.u32(ph + 12), filesz = r.u32(ph + 16);
        // Only the bytes present in the file are kept. A segment with no file content, such as one
        // of pure zero-initialised data, is skipped.
        if (r.u32(ph) != kPtLoad || filesz == 0 || !r.ok(offset, filesz)) continue;
        segments_.push_back({paddr, std::vector<uint8_t>(data.begin() + offset, data.begin() + offset + filesz)});
    }
    for (uint32_t i = 0; i < shnum; ++i) {
        const size_t sh = shoff + i * kShdrSize;
        if (!r.ok(sh, kShdrSize) || r.u32(sh + 4) != kShtSymtab) continue;
        const uint32_t off = r.u32(sh + 16), size = r.u32(sh + 20), link = r.u32(sh + 24);
        const size_t strsh = shoff + link * kShdrSize;
        if (!r.ok(strsh, kShdrSize)) continue;
        const uint32_t stroff = r.u32(strsh + 16), strsize = r.u32(strsh + 20);
        for (uint32_t s = 0; s + kSymSize <= size; s += kSymSize) {
            const size_t e = off + s;
            if (!r.ok(e, kSymSize)) break;
            const uint8_t type = data[e + 12] & 0xF;
            const uint32_t name = r.u32(e);
            if ((type != kSttFunc && type != kSttObject && type != kSttNotype) || name >= strsize ||
                !r.ok(stroff + name, 1))
                continue;
            const char* str = reinterpret_cast<const char*>(data.data() + stroff + name);
            const size_t len = strnlen(str, strsize - name);
            if (len != 0 && str[0] == '$') continue;  // ARM mapping symbols ($t, $d) mark code and data, name nothing
            // A Thumb function's symbol value has bit 0 set: 0x08000101 is stored as 0x08000100,
            // the address its code really starts at.
            symbols_.push_back({r.u32(e + 4) & ~1u, r.u32(e + 8), std::string(str, len)});
        }
    }
    std::sort(symbols_.begin(), symbols_.end(), [](const Symbol& a, const Symbol& b) { return a.addr < b.addr; });
    return true;
}

uint32_t ElfImage::symbol(const std::string& name) const {
    for (const Symbol& s : symbols_)
        if (s.name == name) return s.addr;
    // A symbol whose address is 0 gives the same answer as an absent one.
    return 0;
}

const Symbol* ElfImage::find(const std::string& name) const {
    for (const Symbol& s : symbols_) {
        if (s.name == name) return &s;
        const std::string d = demangled(s.name);
        // The character after the match must end the name or open the parameter list: "sdStart"
        // finds "sdStart(int)" but not "sdStartAll(int)". The pointer returned goes into symbols_,
        // so the next successful load() invalidates it.
        if (d.compare(0, name.size(), name) == 0 && (d.size() == name.size() || d[name.size()] == '(')) return &s;
    }
    return nullptr;
}

std::string ElfImage::describe(uint32_t addr) const {
    // upper_bound finds the first symbol beyond addr, so the candidates lie before it.
    auto it = std::upper_bound(symbols_.begin(), symbols_.end(), addr,
                               [](uint32_t a, const Symbol& s) { return a < s.addr; });
    while (it != symbols_.begin()) {
        --it;
        if (addr < it->addr + std::max<uint32_t>(it->size, 1)) {
            char off[16];
            std::snprintf(off, sizeof off, "+0x%x", addr - it->addr);
            return demangled(it->name) + off;
        }
        // Symbols of size 0 count as one byte long and are stepped over. With a function at 0x100
        // of size 0x20 and a sizeless label at 0x108, address 0x10c misses the label and yields
        // the function with +0xc. A sized symbol that ends before addr stops the search.
        if (it->size != 0) break;
    }
    return "?";
}

}  // namespace emu
