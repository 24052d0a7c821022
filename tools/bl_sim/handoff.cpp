/*
 * Turns the SERVER:OWN:PATH text into a hand-off record and copies that record into the modelled
 * SRAM. Parsing fills a local record and hands it out only when each part has passed.
 */
#include "handoff.h"

#include <cstdlib>
#include <cstring>

namespace blsim {

namespace {

constexpr uint64_t kMaxNodeId = 127;
constexpr int kAnyBase = 0;

bool parse_node_id(const std::string& text, bool zero_allowed, uint8_t& out) {
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    // Base 0 takes the prefixes of C: "0x10" is 16 and "010" is 8. A number too large comes back
    // as the maximum and fails the range check.
    const uint64_t n = std::strtoull(text.c_str(), &end, kAnyBase);
    if (*end != '\0' || n > kMaxNodeId || (n == 0 && !zero_allowed)) return false;
    out = uint8_t(n);
    return true;
}

}  // namespace

bool parse_handoff(const std::string& text, HandoffRecord& out, std::string& error) {
    error =
        "--handoff needs SERVER:OWN:PATH (server node ID 1..127, own node ID 0..127 with 0 to allocate, a path of "
        "1.." +
        std::to_string(kHandoffPathSize - 1) + " characters): " + text;
    const size_t first = text.find(':');
    // Only the first two colons split, so "10:0:a:b" has the path "a:b".
    const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos) return false;
    HandoffRecord r;
    // Clears padding and the unused tail of file_path too, as plant_handoff() copies the whole
    // struct.
    std::memset(&r, 0, sizeof r);
    const std::string path = text.substr(second + 1);
    if (!parse_node_id(text.substr(0, first), false, r.file_server_node_id) ||
        !parse_node_id(text.substr(first + 1, second - first - 1), true, r.own_node_id) || path.empty() ||
        path.size() >= kHandoffPathSize) {
        return false;
    }
    r.magic = kHandoffMagic;
    std::memcpy(r.file_path, path.data(), path.size());
    out = r;
    error.clear();
    return true;
}

void plant_handoff(const HandoffRecord& record, uint8_t* sram) { std::memcpy(sram, &record, sizeof record); }

}  // namespace blsim
