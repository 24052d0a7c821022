// A chip image read from an ELF file: the loadable segments at their load
// (physical) addresses and the function and object symbols, for loading the
// emulated memories and for naming code addresses in failure reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

struct Segment {
    uint32_t addr;  // load address (p_paddr)
    std::vector<uint8_t> bytes;
};

struct Symbol {
    uint32_t addr;  // Thumb bit cleared
    uint32_t size;
    std::string name;
};

class ElfImage {
public:
    // Reads a 32-bit little-endian ARM executable. Returns false and sets
    // error() if the file is missing or not such an ELF; never throws.
    bool load(const std::string& path);
    const std::string& error() const { return error_; }
    const std::vector<Segment>& segments() const { return segments_; }
    // Address of a symbol by name (Thumb bit cleared), or 0 if absent.
    uint32_t symbol(const std::string& name) const;
    // The symbol whose name, mangled or demangled without its parameter
    // list ("sdStart"), is `name`; nullptr if none is.
    const Symbol* find(const std::string& name) const;
    // "name+0xoff" for the symbol that holds addr, or "?" when none does.
    std::string describe(uint32_t addr) const;

private:
    std::string error_;
    std::vector<Segment> segments_;
    std::vector<Symbol> symbols_;  // sorted by address
};

}  // namespace emu
