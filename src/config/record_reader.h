// Strict record reading over a parsed TOML document.
//
// Every configuration section is a record type with a short declarative
// description of its keys:
//
//   const RecordSpec<StudyConfig>& study_spec() {
//     static const auto spec = RecordSpec<StudyConfig>("StudyConfig")
//         .key("name", &StudyConfig::name)
//         .key("price_year", &StudyConfig::price_year)
//         .key("bef", &CohortConfig::bef, record_reader(bef_spec()));
//     return spec;
//   }
//
// A record reads from a table (keys matched exactly, visited in ascending
// byte order; unrecognised keys rejected or skipped by the record's policy;
// absent keys keep the value of the record's absent-key defaults; required
// keys must be present), from an array (elements assigned to the keys in
// declaration order), or from a date-time (seen as a table with the single
// key "$__toml_private_datetime"). Value readers check the TOML kind and the
// numeric range and produce the error texts the configuration promises:
//
//   invalid type: {found}, expected {what}
//   invalid value: {found}, expected {what}
//   unknown field `{key}`, expected {keys}
//   duplicate field `{key}`
//   missing field `{key}`
//   invalid length {n}, expected struct {Name} with {N} elements
//   unknown variant `{word}`, expected {words}
//
// Every error carries the span of what it concerns, so the caller can show
// the line and column (`format_read_error`).
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/toml_document.h"
#include "runtime/error.h"

namespace korvane::config {

struct ReadError {
  std::string message;
  std::optional<TomlSpan> span;
  // Key path of the offending value, outermost first (filled as the error
  // passes through the records that hold it).
  std::vector<std::string> path;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;
using ReadStatus = std::expected<void, ReadError>;

// The key a date-time presents itself under when read as a record.
inline constexpr std::string_view kTomlDatetimeKey = "$__toml_private_datetime";

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`",
// "sequence", "map" (tables and date-times).
std::string describe_found(const TomlValue& value);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_one_of(const std::vector<std::string>& names);

ReadError invalid_type(const TomlValue& value, std::string_view expected);
ReadError invalid_value(const TomlValue& value, std::string_view expected);
ReadError read_error(std::string message, const TomlValue& value);

// "TOML parse error at line .., column ..\n...\n{message}" when the error
// has a position, else "{message} for key `a.b`".
std::string format_read_error(std::string_view text, const ReadError& error);

// ---------------------------------------------------------------------------
// Value readers. A reader is a copyable object with
//   using value_type = T;
//   ReadResult<T> operator()(const TomlValue&) const;
//   std::string expected() const;   // the type word errors name

struct StringReader {
  using value_type = std::string;
  ReadResult<std::string> operator()(const TomlValue& v) const;
  std::string expected() const { return "a string"; }
};

// A string naming a file or directory: refused when it holds a character
// no file name can hold (NUL), which the system would cut the path at.
struct PathReader {
  using value_type = std::string;
  ReadResult<std::string> operator()(const TomlValue& v) const;
  std::string expected() const { return "a string"; }
};

struct BoolReader {
  using value_type = bool;
  ReadResult<bool> operator()(const TomlValue& v) const;
  std::string expected() const { return "a boolean"; }
};

// A TOML float, or an integer converted to the nearest double.
struct FloatReader {
  using value_type = double;
  ReadResult<double> operator()(const TomlValue& v) const;
  std::string expected() const { return "f64"; }
};

template <std::integral T>
struct IntReader {
  using value_type = T;
  std::string word;
  ReadResult<T> operator()(const TomlValue& v) const {
    if (v.kind != TomlKind::Integer) return std::unexpected(invalid_type(v, word));
    if (v.integer < static_cast<__int128>(std::numeric_limits<T>::min()) ||
        v.integer > static_cast<__int128>(std::numeric_limits<T>::max())) {
      return std::unexpected(invalid_value(v, word));
    }
    return static_cast<T>(v.integer);
  }
  std::string expected() const { return word; }
};

inline IntReader<std::int32_t> i32_reader() { return {"i32"}; }
inline IntReader<std::int64_t> i64_reader() { return {"i64"}; }
inline IntReader<std::uint8_t> u8_reader() { return {"u8"}; }
inline IntReader<std::uint64_t> u64_reader() { return {"u64"}; }
// Unsigned 64-bit counts that errors name "usize".
inline IntReader<std::uint64_t> usize_reader() { return {"usize"}; }

template <class Inner>
struct ListReader {
  using value_type = std::vector<typename Inner::value_type>;
  Inner inner;
  ReadResult<value_type> operator()(const TomlValue& v) const {
    if (v.kind != TomlKind::Array) return std::unexpected(invalid_type(v, "a sequence"));
    value_type out;
    out.reserve(v.array.size());
    for (const auto& item : v.array) {
      KORVANE_ASSIGN_OR_RETURN(auto value, inner(item));
      out.push_back(std::move(value));
    }
    return out;
  }
  std::string expected() const { return "a sequence"; }
};

template <class Inner>
ListReader<Inner> list_of(Inner inner) {
  return {std::move(inner)};
}

// A present key is always set; TOML has no empty value.
template <class Inner>
struct OptionalReader {
  using value_type = std::optional<typename Inner::value_type>;
  Inner inner;
  ReadResult<value_type> operator()(const TomlValue& v) const {
    KORVANE_ASSIGN_OR_RETURN(auto value, inner(v));
    return value_type(std::move(value));
  }
  std::string expected() const { return inner.expected(); }
};

template <class Inner>
OptionalReader<Inner> optional_of(Inner inner) {
  return {std::move(inner)};
}

// Enumerations: a string holding one of the words, or a table with one
// entry whose key is the word and whose value is an empty table or array.
template <class E>
struct EnumWord {
  std::string_view word;
  E value;
};

ReadResult<std::size_t> read_enum_index(const TomlValue& v, const std::vector<std::string>& words);

template <class E>
struct EnumReader {
  using value_type = E;
  std::vector<std::string> words;
  std::vector<E> values;
  ReadResult<E> operator()(const TomlValue& v) const {
    KORVANE_ASSIGN_OR_RETURN(const auto index, read_enum_index(v, words));
    return values[index];
  }
  std::string expected() const { return expected_one_of(words); }
};

template <class E>
EnumReader<E> enum_reader(std::initializer_list<EnumWord<E>> words) {
  EnumReader<E> r;
  for (const auto& w : words) {
    r.words.emplace_back(w.word);
    r.values.push_back(w.value);
  }
  return r;
}

// ---------------------------------------------------------------------------
// Records.

enum class UnknownKeys { Reject, Skip };

template <class R>
class RecordSpec {
 public:
  using FieldRead = std::function<ReadStatus(R&, const TomlValue&)>;

  // `absent_defaults` gives the record whose members are the values of
  // absent keys (by default the record's value-initialised form).
  explicit RecordSpec(std::string name, UnknownKeys unknown = UnknownKeys::Reject,
                      std::function<R()> absent_defaults = [] { return R{}; })
      : name_(std::move(name)), unknown_(unknown), defaults_(std::move(absent_defaults)) {}

  // An optional key (absent: the default's value).
  template <class T, class B, class Reader>
    requires std::derived_from<R, B>
  RecordSpec& key(std::string name, T B::*member, Reader reader) {
    return add(std::move(name), false, [member, reader](R& record, const TomlValue& v) -> ReadStatus {
      KORVANE_ASSIGN_OR_RETURN(record.*member, reader(v));
      return {};
    });
  }
  // A key that must be present.
  template <class T, class B, class Reader>
    requires std::derived_from<R, B>
  RecordSpec& required(std::string name, T B::*member, Reader reader) {
    key(std::move(name), member, std::move(reader));
    fields_.back().required = true;
    return *this;
  }
  // A key read by a custom function (for keys whose reading is special).
  RecordSpec& custom(std::string name, FieldRead read, bool required = false) {
    add(std::move(name), required, std::move(read));
    return *this;
  }
  // Runs after all keys were read (table and array forms alike).
  RecordSpec& finish(std::function<ReadStatus(R&, const TomlValue&)> fn) {
    finish_ = std::move(fn);
    return *this;
  }

  const std::string& name() const { return name_; }
  std::string expected() const { return "struct " + name_; }
  std::vector<std::string> key_names() const {
    std::vector<std::string> out;
    for (const auto& f : fields_) out.push_back(f.name);
    return out;
  }
  R absent_defaults() const { return defaults_(); }

  ReadResult<R> read(const TomlValue& v) const {
    switch (v.kind) {
      case TomlKind::Table: return read_table(v);
      case TomlKind::Array: return read_array(v);
      case TomlKind::DateTime: {
        if (unknown_ == UnknownKeys::Skip) return finished(defaults_(), v);
        ReadError e;
        e.message = "unknown field `" + std::string(kTomlDatetimeKey) + "`, expected " + expected_one_of(key_names());
        e.span = v.span;
        return std::unexpected(std::move(e));
      }
      default: return std::unexpected(invalid_type(v, expected()));
    }
  }

 private:
  struct Field {
    std::string name;
    bool required = false;
    FieldRead read;
  };

  RecordSpec& add(std::string name, bool required, FieldRead read) {
    fields_.push_back(Field{std::move(name), required, std::move(read)});
    return *this;
  }

  ReadResult<R> finished(R record, const TomlValue& v) const {
    if (finish_) {
      KORVANE_RETURN_IF_ERROR(finish_(record, v));
    }
    return record;
  }

  static ReadError with_key(ReadError e, const std::string& key) {
    e.path.insert(e.path.begin(), key);
    return e;
  }

  ReadResult<R> read_table(const TomlValue& v) const {
    R record = defaults_();
    std::vector<bool> seen(fields_.size(), false);
    for (const TomlEntry* entry : v.table.sorted_entries()) {
      std::size_t index = fields_.size();
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].name == entry->key) {
          index = i;
          break;
        }
      }
      if (index == fields_.size()) {
        if (unknown_ == UnknownKeys::Skip) continue;
        ReadError e;
        e.message = "unknown field `" + entry->key + "`, expected " + expected_one_of(key_names());
        e.span = entry->key_span;
        return std::unexpected(std::move(e));
      }
      if (seen[index]) {
        ReadError e;
        e.message = "duplicate field `" + entry->key + "`";
        e.span = entry->key_span;
        return std::unexpected(std::move(e));
      }
      seen[index] = true;
      if (auto st = fields_[index].read(record, *entry->value); !st) {
        return std::unexpected(with_key(std::move(st).error(), entry->key));
      }
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].required && !seen[i]) {
        ReadError e;
        e.message = "missing field `" + fields_[i].name + "`";
        e.span = v.span;
        return std::unexpected(std::move(e));
      }
    }
    return finished(std::move(record), v);
  }

  ReadResult<R> read_array(const TomlValue& v) const {
    R record = defaults_();
    const std::size_t n = v.array.size();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i >= n) {
        if (fields_[i].required) {
          ReadError e;
          // The position of the first value that is missing and has no
          // default (values with defaults before it do not count as given).
          e.message = "invalid length " + std::to_string(i) + ", expected struct " + name_ + " with " +
                      std::to_string(fields_.size()) + " elements";
          e.span = v.span;
          return std::unexpected(std::move(e));
        }
        continue;
      }
      if (auto st = fields_[i].read(record, v.array[i]); !st) {
        return std::unexpected(with_key(std::move(st).error(), fields_[i].name));
      }
    }
    return finished(std::move(record), v);
  }

  std::string name_;
  UnknownKeys unknown_;
  std::function<R()> defaults_;
  std::vector<Field> fields_;
  std::function<ReadStatus(R&, const TomlValue&)> finish_;
};

// Reads a sub-record with its RecordSpec (which must outlive the reader; specs
// are function-local statics).
template <class R>
struct RecordReader {
  using value_type = R;
  const RecordSpec<R>* spec;
  ReadResult<R> operator()(const TomlValue& v) const { return spec->read(v); }
  std::string expected() const { return spec->expected(); }
};

template <class R>
RecordReader<R> record_reader(const RecordSpec<R>& spec) {
  return {&spec};
}

}  // namespace korvane::config
