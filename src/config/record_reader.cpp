/*
 * Holds the non-template half of the record reader: the error wording, the scalar readers and the
 * choice of an enumeration word. Each reader checks the kind of the value first and returns either
 * the converted value or an error carrying that value's span. The error builders meet in
 * read_error, and format_read_error later turns the result into text for the user. Nothing here
 * keeps state between calls.
 */
#include "config/record_reader.h"

#include <cmath>

#include <fmt/format.h>

#include "runtime/number_format.h"

namespace korvane::config {
namespace {

// Negating in unsigned arithmetic wraps instead of overflowing, so even the smallest 128-bit
// value, whose magnitude has no signed form, prints correctly. For -5 the subtraction yields 5 and
// the sign is put back as text.
std::string int128_text(__int128 v) {
  const bool negative = v < 0;
  const u128 magnitude = negative ? u128(0) - static_cast<u128>(v) : static_cast<u128>(v);
  return negative ? "-" + format_u128(magnitude) : format_u128(magnitude);
}

std::string quote_debug(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string describe_found(const TomlValue& v) {
  switch (v.kind) {
    case TomlKind::String: return "string " + quote_debug(v.text);
    case TomlKind::Integer: return "integer `" + int128_text(v.integer) + "`";
    case TomlKind::Float: {
      std::string n = std::isnan(v.number) ? "NaN" : format_shortest_with_fraction(v.number);
      return "floating point `" + n + "`";
    }
    case TomlKind::Boolean: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case TomlKind::Array: return "sequence";
    case TomlKind::DateTime:
    case TomlKind::Table: return "map";
  }
  return "value";
}

// Serves both unknown fields and unknown variants, so names keep the order in which the caller
// declared them.
std::string expected_one_of(const std::vector<std::string>& names) {
  if (names.empty()) return "nothing";
  if (names.size() == 1) return "`" + names[0] + "`";
  if (names.size() == 2) return "`" + names[0] + "` or `" + names[1] + "`";
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + names[i] + "`";
  }
  return out;
}

// The key path stays empty here; RecordSpec prepends one key at each level as the error travels
// outward.
ReadError read_error(std::string message, const TomlValue& value) {
  ReadError e;
  e.message = std::move(message);
  e.span = value.span;
  return e;
}

ReadError invalid_type(const TomlValue& value, std::string_view expected) {
  return read_error(fmt::format("invalid type: {}, expected {}", describe_found(value), expected), value);
}

ReadError invalid_value(const TomlValue& value, std::string_view expected) {
  return read_error(fmt::format("invalid value: {}, expected {}", describe_found(value), expected), value);
}

// A span wins over the key path, which is used just for errors without a position: the path
// {"study", "name"} ends the message with "for key `study.name`".
std::string format_read_error(std::string_view text, const ReadError& error) {
  if (error.span) return format_toml_error(text, *error.span, error.message);
  if (error.path.empty()) return error.message;
  std::string path;
  for (const auto& p : error.path) {
    if (!path.empty()) path += '.';
    path += p;
  }
  return fmt::format("{} for key `{}`", error.message, path);
}

ReadResult<std::string> StringReader::operator()(const TomlValue& v) const {
  if (v.kind != TomlKind::String) return std::unexpected(invalid_type(v, expected()));
  return v.text;
}

ReadResult<std::string> PathReader::operator()(const TomlValue& v) const {
  if (v.kind != TomlKind::String) return std::unexpected(invalid_type(v, expected()));
  if (v.text.find('\0') != std::string::npos) {
    return std::unexpected(read_error("invalid path: a file name cannot hold the NUL character (\\u0000)", v));
  }
  return v.text;
}

ReadResult<bool> BoolReader::operator()(const TomlValue& v) const {
  if (v.kind != TomlKind::Boolean) return std::unexpected(invalid_type(v, expected()));
  return v.boolean;
}

ReadResult<double> FloatReader::operator()(const TomlValue& v) const {
  if (v.kind == TomlKind::Float) return v.number;
  // Integers beyond 2^53 may lose their last digits here, and no error is raised for it.
  if (v.kind == TomlKind::Integer) return static_cast<double>(v.integer);
  return std::unexpected(invalid_type(v, expected()));
}

// Returns a position in words, not the word itself; EnumReader uses it to index its parallel list
// of values, so both lists must keep the same order.
ReadResult<std::size_t> read_enum_index(const TomlValue& v, const std::vector<std::string>& words) {
  auto lookup = [&](const std::string& word, const TomlValue& at) -> ReadResult<std::size_t> {
    for (std::size_t i = 0; i < words.size(); ++i)
      if (words[i] == word) return i;
    return std::unexpected(
        read_error(fmt::format("unknown variant `{}`, expected {}", word, expected_one_of(words)), at));
  };
  if (v.kind == TomlKind::String) return lookup(v.text, v);
  // A date-time acts as a table with one fixed key, so that key is looked up as the word.
  if (v.kind == TomlKind::DateTime) return lookup(std::string(kTomlDatetimeKey), v);
  if (v.kind != TomlKind::Table) return std::unexpected(read_error("wanted string or table", v));
  const auto& entries = v.table.entries;
  if (entries.empty()) return std::unexpected(read_error("wanted exactly 1 element, found 0 elements", v));
  if (entries.size() > 1) return std::unexpected(read_error("wanted exactly 1 element, more than 1 element", v));
  const TomlEntry& entry = entries.front();
  TomlValue key_value;
  key_value.span = entry.key_span;
  auto index = lookup(entry.key, key_value);
  // The word is checked before its content, so with both wrong the unknown variant is the error
  // shown.
  if (!index) return index;
  const TomlValue& inner = *entry.value;
  // The word takes no data: with a known word `a`, { a = {} } and { a = [] } are accepted, while {
  // a = 1 } fails.
  if (inner.kind == TomlKind::Table) {
    if (!inner.table.entries.empty()) return std::unexpected(read_error("expected empty table", inner));
  } else if (inner.kind == TomlKind::Array) {
    if (!inner.array.empty()) return std::unexpected(read_error("expected empty array", inner));
  } else {
    return std::unexpected(read_error("expected table, found " + toml_kind_word(inner), inner));
  }
  return index;
}

}  // namespace korvane::config
