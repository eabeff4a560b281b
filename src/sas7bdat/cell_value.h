// One decoded SAS cell and the calendar values it can hold.
//
// `CellValue` is a small trivially copyable value. Text cells are views: into
// the iterator's page or decompression buffers when the stored bytes were
// valid UTF-8, or into a per-row text slot of the iterator when they had to be
// converted. Either way a text is valid only until the iterator moves on; a
// consumer that keeps it copies it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::sas7bdat {

// A calendar date (years -9999 to 9999), held as days since 1970-01-01.
struct SasDate {
  std::int32_t days_since_1970 = 0;
  // "YYYY-MM-DD" (years below 0 or above 9999 with a sign and at least four digits).
  std::string to_string() const;
  friend bool operator==(const SasDate&, const SasDate&) = default;
};

// A calendar date and time of day to the nanosecond, without time zone: whole
// seconds since 1970-01-01T00:00:00 and the nanoseconds within that second.
struct SasDateTime {
  std::int64_t seconds_since_1970 = 0;
  std::uint32_t nanos = 0;  // 0..999,999,999
  SasDate date() const;
  // "YYYY-MM-DDTHH:MM:SS", with ".fffffffff" (trailing zeros dropped) when nanos != 0.
  std::string to_string() const;
  friend bool operator==(const SasDateTime&, const SasDateTime&) = default;
};

// A signed duration since midnight, not wrapped at 24 hours; both parts carry
// the sign of the value.
struct SasTime {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  // "HH:MM:SS[.fffffffff]", hours not wrapped, a leading '-' for negative values.
  std::string to_string() const;
  friend bool operator==(const SasTime&, const SasTime&) = default;
};

// A SAS missing value: system ('.') or special ('.A'..'.Z', '._').
struct MissingValue {
  char tag = 0;  // 0 for the system missing value, else 'A'..'Z' or '_'
  bool is_system() const { return tag == 0; }
  friend bool operator==(const MissingValue&, const MissingValue&) = default;
};

enum class CellKind : std::uint8_t { Missing, Float64, Int32, Int64, Text, DateTime, Date, Time };

class CellValue {
 public:
  CellValue() : kind_(CellKind::Missing) { u_.i64 = 0; }

  static CellValue missing(MissingValue m = {}) {
    CellValue c;
    c.kind_ = CellKind::Missing;
    c.tag_ = m.tag;
    return c;
  }
  static CellValue float64(double v) { CellValue c; c.kind_ = CellKind::Float64; c.u_.f64 = v; return c; }
  static CellValue int32(std::int32_t v) { CellValue c; c.kind_ = CellKind::Int32; c.u_.i64 = v; return c; }
  static CellValue int64(std::int64_t v) { CellValue c; c.kind_ = CellKind::Int64; c.u_.i64 = v; return c; }
  static CellValue text(std::string_view v, bool owned = false) {
    CellValue c;
    c.kind_ = CellKind::Text;
    c.u_.text.data = v.data();
    c.u_.text.size = v.size();
    c.tag_ = owned ? 1 : 0;
    return c;
  }
  static CellValue date(SasDate d) { CellValue c; c.kind_ = CellKind::Date; c.u_.i64 = d.days_since_1970; return c; }
  static CellValue datetime(SasDateTime dt) {
    CellValue c;
    c.kind_ = CellKind::DateTime;
    c.u_.span.seconds = dt.seconds_since_1970;
    c.u_.span.nanos = static_cast<std::int32_t>(dt.nanos);
    return c;
  }
  static CellValue time(SasTime t) {
    CellValue c;
    c.kind_ = CellKind::Time;
    c.u_.span.seconds = t.seconds;
    c.u_.span.nanos = t.nanos;
    return c;
  }

  CellKind kind() const { return kind_; }
  bool is_missing() const { return kind_ == CellKind::Missing; }
  MissingValue missing_value() const { return MissingValue{tag_}; }
  double as_float64() const { return u_.f64; }
  std::int32_t as_int32() const { return static_cast<std::int32_t>(u_.i64); }
  std::int64_t as_int64() const { return u_.i64; }
  std::string_view as_text() const { return {u_.text.data, u_.text.size}; }
  // True when the text was converted or repaired (it lives in the iterator's
  // per-row text slots rather than in the row bytes).
  bool text_is_owned() const { return kind_ == CellKind::Text && tag_ != 0; }
  SasDate as_date() const { return SasDate{static_cast<std::int32_t>(u_.i64)}; }
  SasDateTime as_datetime() const {
    return SasDateTime{u_.span.seconds, static_cast<std::uint32_t>(u_.span.nanos)};
  }
  SasTime as_time() const { return SasTime{u_.span.seconds, u_.span.nanos}; }

  // Numeric value of Float64/Int32/Int64 cells (NaN otherwise).
  double number() const;

  // Equal kind and payload; texts compare by content.
  friend bool operator==(const CellValue& a, const CellValue& b);

  // A debugging form: "missing(.)", "missing(.A)", "f64(1.5)", "i32(3)",
  // "text(\"abc\")", "date(1960-01-01)", "datetime(...)", "time(...)".
  std::string debug_string() const;

 private:
  CellKind kind_;
  char tag_ = 0;
  union {
    double f64;
    std::int64_t i64;
    struct { const char* data; std::size_t size; } text;
    struct { std::int64_t seconds; std::int32_t nanos; } span;
  } u_;
};

}  // namespace korvane::sas7bdat
