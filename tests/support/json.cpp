#include "json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace json {

class Parser {
public:
    explicit Parser(const std::string& text) : s_(text) {}

    bool document(Value& out) {
        if (!value(out)) return false;
        skip_space();
        return pos_ == s_.size() || fail("trailing text");
    }
    std::string error() const { return error_ + " at offset " + std::to_string(pos_); }

private:
    bool fail(const char* what) {
        if (error_.empty()) error_ = what;
        return false;
    }
    void skip_space() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t'))
            ++pos_;
    }
    bool literal(const char* word) {
        const std::string w(word);
        if (s_.compare(pos_, w.size(), w) != 0) return fail("unknown literal");
        pos_ += w.size();
        return true;
    }
    bool value(Value& out) {
        skip_space();
        if (pos_ >= s_.size()) return fail("unexpected end");
        const char c = s_[pos_];
        if (c == '{') return object(out);
        if (c == '[') return array(out);
        if (c == '"') {
            out.kind_ = Value::Kind::String;
            return string(out.text_);
        }
        if (c == 't' || c == 'f') {
            out.kind_ = Value::Kind::Bool;
            out.boolean_ = c == 't';
            return literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') return literal("null");
        return number(out);
    }
    bool number(Value& out) {
        const size_t start = pos_;
        while (pos_ < s_.size() && std::string("+-0123456789.eE").find(s_[pos_]) != std::string::npos) ++pos_;
        if (pos_ == start) return fail("unexpected character");
        out.kind_ = Value::Kind::Number;
        out.text_ = s_.substr(start, pos_ - start);
        return true;
    }
    bool string(std::string& out) {
        ++pos_;  // opening quote
        while (pos_ < s_.size() && s_[pos_] != '"') {
            char c = s_[pos_++];
            if (c == '\\') {
                if (pos_ >= s_.size()) return fail("bad escape");
                const char e = s_[pos_++];
                switch (e) {
                    case 'n':
                        c = '\n';
                        break;
                    case 't':
                        c = '\t';
                        break;
                    case 'r':
                        c = '\r';
                        break;
                    case 'b':
                        c = '\b';
                        break;
                    case 'f':
                        c = '\f';
                        break;
                    case 'u': {
                        if (pos_ + 4 > s_.size()) return fail("bad escape");
                        const long code = std::strtol(s_.substr(pos_, 4).c_str(), nullptr, 16);
                        pos_ += 4;
                        c = code < 0x80 ? char(code) : '?';
                        break;
                    }
                    default:
                        c = e;
                }
            }
            out.push_back(c);
        }
        if (pos_ >= s_.size()) return fail("unterminated string");
        ++pos_;
        return true;
    }
    bool array(Value& out) {
        out.kind_ = Value::Kind::Array;
        ++pos_;
        skip_space();
        if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
        for (;;) {
            out.items_.emplace_back();
            if (!value(out.items_.back())) return false;
            skip_space();
            if (pos_ >= s_.size()) return fail("unterminated array");
            if (s_[pos_++] == ']') return true;
            if (s_[pos_ - 1] != ',') return fail("expected , or ]");
        }
    }
    bool object(Value& out) {
        out.kind_ = Value::Kind::Object;
        ++pos_;
        skip_space();
        if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
        for (;;) {
            skip_space();
            if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a key");
            std::string key;
            if (!string(key)) return false;
            skip_space();
            if (pos_ >= s_.size() || s_[pos_++] != ':') return fail("expected :");
            out.members_.emplace_back(key, Value{});
            if (!value(out.members_.back().second)) return false;
            skip_space();
            if (pos_ >= s_.size()) return fail("unterminated object");
            if (s_[pos_++] == '}') return true;
            if (s_[pos_ - 1] != ',') return fail("expected , or }");
        }
    }

    // Held by reference: the text must outlive the parser, as it does within Value::parse.
    const std::string& s_;
    size_t pos_ = 0;
    std::string error_;
};

namespace {
// Accessors that return references need objects that outlive the call, so their failure results
// live here.
const Value kNull;
const std::string kEmpty;
const std::vector<Value> kNoItems;
}  // namespace

Value Value::parse(const std::string& text, std::string* error) {
    Parser p(text);
    Value v;
    if (!p.document(v)) {
        if (error) *error = p.error();
        return Value{};
    }
    return v;
}

bool Value::has(const std::string& key) const {
    for (const auto& m : members_) {
        if (m.first == key) return true;
    }
    return false;
}

bool Value::as_bool() const {
    if (kind_ != Kind::Bool) ADD_FAILURE() << "JSON value is not a bool";
    return boolean_;
}

int64_t Value::as_int() const {
    // Going through unsigned accepts all 64 bits: "0x10" gives 16 and "0xFFFFFFFFFFFFFFFF" gives
    // -1.
    if (kind_ == Kind::String && text_.rfind("0x", 0) == 0) return int64_t(std::stoull(text_, nullptr, 16));
    // Judged by the text and not the amount, so 1.0 and 1e3 are refused too.
    if (kind_ != Kind::Number || text_.find_first_of(".eE") != std::string::npos) {
        ADD_FAILURE() << "JSON value is not an integer: " << text_;
        return 0;
    }
    return std::stoll(text_);
}

const std::string& Value::as_string() const {
    if (kind_ != Kind::String) ADD_FAILURE() << "JSON value is not a string";
    return kind_ == Kind::String ? text_ : kEmpty;
}

const std::vector<Value>& Value::items() const {
    if (kind_ != Kind::Array) ADD_FAILURE() << "JSON value is not an array";
    return kind_ == Kind::Array ? items_ : kNoItems;
}

const Value& Value::operator[](const std::string& key) const {
    // Values that are not objects have no members, so they end in the same failure as a missing
    // key.
    for (const auto& m : members_) {
        if (m.first == key) return m.second;
    }
    ADD_FAILURE() << "JSON object has no member " << key;
    return kNull;
}

const Value& Value::operator[](size_t index) const {
    if (kind_ != Kind::Array || index >= items_.size()) {
        ADD_FAILURE() << "JSON array index " << index << " out of range";
        return kNull;
    }
    return items_[index];
}

Value load_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return Value{};
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string error;
    Value v = Value::parse(ss.str(), &error);
    // parse writes to error only on failure, so an empty string here means success.
    if (!error.empty()) ADD_FAILURE() << path << ": " << error;
    return v;
}

std::vector<uint8_t> hex_bytes(const std::string& hex) {
    std::vector<uint8_t> out;
    // Checked before converting, so stoul below sees only pairs of hex digits. An empty string
    // passes and gives no bytes.
    if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        ADD_FAILURE() << "not a hex string: " << hex;
        return out;
    }
    // Two digits make one byte, the first being the high half: "0a1b" gives 0x0a, 0x1b.
    for (size_t i = 0; i < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace json
