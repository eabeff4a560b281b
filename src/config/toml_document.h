// A parsed TOML document with the source position of every key and value.
//
// The configuration reader needs more than a generic TOML library offers:
// integers wider than 64 bits (so that an unsigned 64-bit key can hold its
// whole range and a too-long literal reports "integer number overflowed"),
// the byte span of every key, value and table header for error messages, and
// date-times kept apart from strings. This parser follows TOML 1.0.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvane::config {

// Byte offsets into the document text, [begin, end).
struct TomlSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

enum class TomlKind { String, Integer, Float, Boolean, DateTime, Array, Table };

struct TomlValue;

struct TomlEntry {
  std::string key;
  TomlSpan key_span;
  std::unique_ptr<TomlValue> value;
};

struct TomlTable {
  // Entries in the order they were written; `sorted_entries()` gives the
  // ascending byte order in which the record readers visit them.
  std::vector<TomlEntry> entries;

  // Appends an entry; lookups by key stay constant-time however many there are.
  TomlEntry& add(TomlEntry entry);
  const TomlEntry* find(std::string_view key) const;
  TomlEntry* find(std::string_view key);
  std::vector<const TomlEntry*> sorted_entries() const;

 private:
  std::unordered_map<std::string, std::size_t> index_;  // key -> position in `entries`
};

struct TomlValue {
  TomlKind kind = TomlKind::Table;
  TomlSpan span;
  std::string text;          // String and DateTime (the literal as written)
  __int128 integer = 0;      // Integer
  double number = 0;         // Float
  bool boolean = false;      // Boolean
  std::vector<TomlValue> array;  // Array
  TomlTable table;           // Table

  // How the table came to be, for the redefinition rules and error positions.
  bool inline_table = false;
  bool header_defined = false;   // opened by [header] (or [[header]])
  bool dotted_defined = false;   // created by a dotted key
  bool array_of_tables = false;  // an array made by [[header]]
};

// The TOML name of a value's kind: "string", "integer", "float", "boolean",
// "datetime", "array" or "table".
std::string toml_kind_word(const TomlValue& v);

struct TomlParseError {
  std::string message;
  TomlSpan span;
};

// Parses a whole document; the root value is a table spanning the text.
std::expected<TomlValue, TomlParseError> parse_toml(std::string_view text);

// The position block of an error, in the layout TOML tools use:
//   TOML parse error at line 3, column 8
//     |
//   3 | name = 5
//     |        ^
//   <message>
std::string format_toml_error(std::string_view text, TomlSpan span, std::string_view message);

// 1-based line and column (in characters) of a byte offset.
struct TomlLineColumn {
  std::size_t line = 1;
  std::size_t column = 1;
};
TomlLineColumn toml_line_column(std::string_view text, std::size_t offset);

}  // namespace korvane::config
