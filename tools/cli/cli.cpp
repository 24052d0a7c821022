#include "cli.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cli {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

bool wants_help(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) return true;
    }
    return false;
}

bool wants_version(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--version")) return true;
    }
    return false;
}

}  // namespace

std::optional<int> prologue(int argc, char** argv, const Tool& tool, const std::function<std::string()>& parse) {
    if (wants_help(argc, argv)) {
        std::fputs(tool.usage.c_str(), tool.out);
        return kExitOk;
    }
    if (wants_version(argc, argv)) {
        std::fprintf(tool.out, "%s %s\n", tool.program, kToolsVersion);
        return kExitOk;
    }
    const std::string complaint = parse();
    if (complaint.empty()) return std::nullopt;
    if (tool.usage_after_complaint) {
        std::fprintf(tool.err, "%s: %s\n\n%s", tool.program, complaint.c_str(), tool.usage.c_str());
    } else {
        std::fprintf(tool.err, "%s: %s\n(try %s --help)\n", tool.program, complaint.c_str(), tool.program);
    }
    return kExitUsage;
}

bool parse_number(const char* text, uint64_t max, uint64_t* out) {
    constexpr int kDecimal = 10, kHex = 16;
    if (text && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // strtoull in base 16 would itself take a sign or a second 0x, so each character must be a
        // hex digit: 0x-5 and 0x0x5 stop here, and a bare 0x fails as empty text in
        // parse_unsigned.
        for (const char* c = text + 2; *c; ++c) {
            if (!std::isxdigit(static_cast<unsigned char>(*c))) return false;
        }
        return parse_unsigned(text + 2, kHex, max, out);
    }
    return parse_unsigned(text, kDecimal, max, out);
}

bool parse_unsigned(const char* text, int base, uint64_t max, uint64_t* out) {
    // strtoull accepts a sign and leading blanks, and wraps "-5" round.
    if (!text || !*text || *text == '-' || *text == '+' || *text == ' ') return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it, so an old value would look like a
    // failure.
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, base);
    if (errno || *end || v > max) return false;
    *out = v;
    return true;
}

bool read_file(const std::string& path, std::vector<uint8_t>* out, std::string* error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    out->clear();
    uint8_t chunk[kReadChunk];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out->insert(out->end(), chunk, chunk + n);
    const bool failed = std::ferror(f);
    // fclose may change errno, so the reason for a failed read is kept first.
    const int reason = errno;
    std::fclose(f);
    if (failed) *error = "cannot read " + path + ": " + std::strerror(reason);
    return !failed;
}

int fail(const char* program, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", program, text.c_str());
    return kExitFailure;
}

}  // namespace cli
