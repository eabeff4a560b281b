// A small JSON document model for the stage records and the manifest
// commands.
//
// The reader keeps what the manifest formats need and general JSON libraries
// hide: members in file order (so a repeated key can be reported), the line
// and column of every value, and the kind of every number (unsigned 64-bit,
// negative 64-bit, or double for anything with a fraction, an exponent or out
// of the 64-bit ranges). The writer produces the indented layout of Python's
// `json.dumps(indent=2, ensure_ascii=False)` and a compact form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/error.h"

namespace korvane::json {

enum class Kind { Null, Bool, Unsigned, Negative, Double, String, Array, Object };

struct Value;
using Member = std::pair<std::string, Value>;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double double_value = 0.0;
  std::string text;
  std::vector<Value> items;
  std::vector<Member> members;  // in document order, repeats kept
  std::size_t line = 0;         // 1-based position of the value's first character
  std::size_t column = 0;

  static Value null() { return Value{}; }
  static Value from_bool(bool b);
  static Value from_unsigned(std::uint64_t u);
  static Value from_string(std::string s);
  static Value array();
  static Value object();
  template <class T>
  static Value optional_string(const T& maybe) {
    return maybe ? from_string(*maybe) : null();
  }
  template <class T>
  static Value optional_unsigned(const T& maybe) {
    return maybe ? from_unsigned(*maybe) : null();
  }
  static Value string_list(const std::vector<std::string>& list);

  // Appends a member (objects) or an element (arrays); returns *this.
  Value& add(std::string key, Value value);
  Value& push(Value value);

  bool is_null() const { return kind == Kind::Null; }
  // The last member named `key`, or nullptr.
  const Value* find(std::string_view key) const;
};

// Parses one JSON document (white space around it allowed). Invalid UTF-8,
// unpaired surrogates, control characters in strings and trailing characters
// are errors; the message ends with " at line L column C".
Result<Value> parse(std::string_view text);

// "<problem> at line L column C" for a value's position.
std::string located(std::string_view problem, const Value& at);

// Python `json.dumps(value, indent=2, ensure_ascii=False)` layout; with
// `sort_keys` the members of every object in ascending byte order of the key
// (a repeated key keeps its last value).
std::string write_pretty(const Value& value, bool sort_keys = false);
// No blanks or line breaks: `{"a":1,"b":[true,null]}`.
std::string write_compact(const Value& value, bool sort_keys = false);

// A JSON string literal with the escapes of both forms.
std::string quote(std::string_view text);

// Structural equality: numbers only equal within the same kind.
bool equal(const Value& a, const Value& b);

// A short description of a value for messages: "string \"x\"", "integer `5`",
// "floating point `1.5`", "null", "boolean `true`", "sequence", "map".
std::string describe(const Value& value);

}  // namespace korvane::json
