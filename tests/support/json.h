// A small JSON reader for test data files: the whole document into a tree
// of values. Strict enough for well-formed files (no comments, no trailing
// commas); \u escapes are kept only for ASCII. Not for untrusted input.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace json {

class Value {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool has(const std::string& key) const;

    // Accessors fail the running test (ADD_FAILURE) and return a default
    // when the value is not of the asked kind or the key is missing.
    bool as_bool() const;
    int64_t as_int() const;  // a number without fraction, or a "0x..." string
    const std::string& as_string() const;
    const std::vector<Value>& items() const;  // an array's elements
    const Value& operator[](const std::string& key) const;
    const Value& operator[](size_t index) const;

    static Value parse(const std::string& text, std::string* error);

private:
    friend class Parser;
    Kind kind_ = Kind::Null;
    bool boolean_ = false;
    std::string text_;  // a string's content, or a number as written
    std::vector<Value> items_;
    std::vector<std::pair<std::string, Value>> members_;
};

// Reads and parses a file; an unreadable or malformed file fails the test
// and gives a null value.
Value load_file(const std::string& path);

// "0a1b..." to bytes; a malformed string fails the test.
std::vector<uint8_t> hex_bytes(const std::string& hex);

}  // namespace json
