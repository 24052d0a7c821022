#include "allocation_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace uavcan_peers {

namespace {

constexpr int kHexBase = 16;
constexpr unsigned kNibbleBits = 4;
constexpr mode_t kDirMode = 0755;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_unique_id(const std::string& text, UniqueId& out) {
    if (text.size() != 2 * kUniqueIdSize) return false;
    for (size_t i = 0; i < kUniqueIdSize; ++i) {
        const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = uint8_t(unsigned(hi) << kNibbleBits | unsigned(lo));
    }
    return true;
}

bool parse_node_id(const std::string& text, uint8_t& out) {
    if (text.empty() || text.size() > 3) return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    if (v < CANARD_MIN_NODE_ID || v > CANARD_MAX_NODE_ID) return false;
    out = uint8_t(v);
    return true;
}

// Makes every missing directory of `path`'s parent.
bool make_parent(const std::string& path, std::string& error) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) {
            error = "cannot make " + dir + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace

bool load_allocation_file(const std::string& path, std::vector<AllocationEntry>& entries, std::string& error) {
    entries.clear();
    std::ifstream in(path);
    if (!in) {
        if (errno == ENOENT) return true;
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    for (size_t number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string uid, id, extra;
        AllocationEntry e;
        if (!(words >> uid >> id) || (words >> extra) || !parse_unique_id(uid, e.unique_id) ||
            !parse_node_id(id, e.node_id)) {
            error = path + ":" + std::to_string(number) + ": not \"UNIQUE-ID NODE-ID\" (32 hex digits, 1..127)";
            return false;
        }
        entries.push_back(e);
    }
    return true;
}

bool save_allocation_file(const std::string& path, const std::vector<AllocationEntry>& table, std::string& error) {
    if (!make_parent(path, error)) return false;
    const std::string temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << "# unique ID -> node ID, kept by the node-ID allocator\n";
        for (const AllocationEntry& e : table) {
            if (e.static_node) continue;
            char hex[2 * kUniqueIdSize + 1];
            for (size_t i = 0; i < kUniqueIdSize; ++i) std::snprintf(hex + 2 * i, 3, "%02x", e.unique_id[i]);
            out << hex << ' ' << unsigned(e.node_id) << '\n';
        }
        out.flush();
        if (!out) {
            error = "cannot write " + temp + ": " + std::strerror(errno);
            return false;
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot replace " + path + ": " + std::strerror(errno);
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace uavcan_peers
