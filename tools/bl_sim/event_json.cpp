/*
 * Turns a timeline event into a JSON object on a line of its own, escaping names, keys and quoted
 * values and copying the other values verbatim.
 */
#include "event_json.h"

namespace blsim {

namespace {

constexpr sim::Time kNsPerUs = 1000;
constexpr unsigned char kFirstPrintable = 0x20;

void append_string(std::string& out, const std::string& s) {
    out += '"';
    for (char ch : s) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
        // character.
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < kFirstPrintable) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    out += '"';
}

}  // namespace

std::string event_json(const sim::Event& e) {
    // The division drops the remainder: 12999 ns is written as 12.
    std::string out = "{\"t_us\":" + std::to_string(e.t / kNsPerUs) + ",\"event\":";
    append_string(out, e.name);
    for (const auto& f : e.fields) {
        out += ',';
        append_string(out, f.key);
        out += ':';
        if (f.quoted) {
            append_string(out, f.value);
        } else {
            // An unquoted value must already be valid JSON; an empty one would leave the key
            // without a value.
            out += f.value.empty() ? "null" : f.value;
        }
    }
    out += '}';
    return out;
}

void write_event_line(std::FILE* out, const sim::Event& e) {
    std::string line = event_json(e);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

}  // namespace blsim
