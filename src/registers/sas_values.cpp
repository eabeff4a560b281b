/*
 * Converts one decoded cell by switching on its kind, and reads converted values out of a row by
 * column position. The row readers all fetch through row_value, whose bounds check is the one
 * source of an error. A cell that does not convert is no error: it comes back as an empty optional
 * inside a successful result. No state is kept between calls.
 */
#include "registers/sas_values.h"

#include <fmt/format.h>

#include "registers/conversions.h"
#include "registers/text.h"

namespace korvane::registers {

std::string ColumnOutOfBounds::details() const { return fmt::format("column index {} out of bounds", position); }
std::string ColumnOutOfBounds::display() const { return "invalid SAS metadata: " + details(); }

// A Date cell holds days and a DateTime cell holds seconds in the same integer field, so the kind
// must be tested before the value is used.
std::optional<DateTime> SasCell::date_time() const {
  if (kind == Kind::Date) {
    const auto d = date_from_epoch_days(integer);
    if (!d) return std::nullopt;
    return DateTime{*d, 0};
  }
  if (kind != Kind::DateTime) return std::nullopt;
  std::int64_t days = integer / 86400;
  // Division truncates toward zero, so a moment before 1970 needs one day less to keep the second
  // of the day within 0..86399. For -1: days 0 becomes -1, and -1 + 86400 gives 86399, the last
  // second of 1969-12-31. An exact -86400 has no remainder and stays at day -1, second 0.
  if (integer % 86400 < 0) --days;
  const auto d = date_from_epoch_days(days);
  if (!d) return std::nullopt;
  return DateTime{*d, static_cast<std::int32_t>(integer - days * 86400)};
}

// A plain number goes to the SAS day conversion, while a Date or DateTime cell already counts from
// 1970-01-01 and goes through date_time(). The two must not be mixed. A DateTime loses its time of
// day here.
std::optional<Date> sas_date_value(const SasCell& c) {
  switch (c.kind) {
    case SasCell::Kind::Float64: return sas_days_to_date(c.number);
    case SasCell::Kind::Int32:
    case SasCell::Kind::Int64: return sas_days_to_date(c.integer);
    case SasCell::Kind::Text: return parse_yyyymmdd(c.text);
    case SasCell::Kind::Date:
    case SasCell::Kind::DateTime: {
      const auto dt = c.date_time();
      if (!dt) return std::nullopt;
      return dt->date;
    }
    default: return std::nullopt;
  }
}

// Numbers are taken as seconds here, whereas sas_date_value takes the same cell as days; the
// caller's choice of function decides the unit.
std::optional<DateTime> sas_datetime_value(const SasCell& c) {
  switch (c.kind) {
    case SasCell::Kind::Float64: return sas_seconds_to_datetime(c.number);
    case SasCell::Kind::Int32:
    case SasCell::Kind::Int64: return sas_seconds_to_datetime(c.integer);
    case SasCell::Kind::Text: return parse_datetime_text(c.text);
    case SasCell::Kind::Date:
    case SasCell::Kind::DateTime: return c.date_time();
    default: return std::nullopt;
  }
}

namespace {
// The range is checked before narrowing, both ends included: 2147483647 passes and 2147483648
// gives none instead of wrapping.
std::optional<std::int32_t> int_fits(std::int64_t v) {
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}
}  // namespace

std::optional<std::int32_t> sas_value_to_i32(const SasCell& c) {
  switch (c.kind) {
    case SasCell::Kind::Float64: return float_to_i32(c.number);
    case SasCell::Kind::Int32:
    case SasCell::Kind::Int64: return int_fits(c.integer);
    case SasCell::Kind::Text: return parse_strict_i32(c.text);
    default: return std::nullopt;
  }
}

// Differs from sas_value_to_i32 in text cells alone: the text is parsed as a decimal first, then
// held to the same float_to_i32 rule as a Float64 cell.
std::optional<std::int32_t> sas_value_to_i32_lenient(const SasCell& c) {
  switch (c.kind) {
    case SasCell::Kind::Float64: return float_to_i32(c.number);
    case SasCell::Kind::Int32:
    case SasCell::Kind::Int64: return int_fits(c.integer);
    case SasCell::Kind::Text: {
      const auto v = parse_decimal_comma(c.text);
      if (!v) return std::nullopt;
      return float_to_i32(*v);
    }
    default: return std::nullopt;
  }
}

std::optional<std::string> sas_value_to_string(const SasCell& c) {
  switch (c.kind) {
    case SasCell::Kind::Float64: return shortest_decimal(c.number);
    case SasCell::Kind::Int32:
    case SasCell::Kind::Int64: return std::to_string(c.integer);
    case SasCell::Kind::Text: {
      const std::string_view t = trim_ws(c.text);
      if (t.empty()) return std::nullopt;
      return std::string(t);
    }
    default: return std::nullopt;
  }
}

// None does not mean a missing value here, as it does in sas_value_to_string: it tells the caller
// to build the text of a number. A missing cell gives an empty view.
std::optional<std::string_view> sas_text_view(const SasCell& c) {
  switch (c.kind) {
    case SasCell::Kind::Text: return trim_ws(c.text);
    case SasCell::Kind::Float64:
    case SasCell::Kind::Int32:
    case SasCell::Kind::Int64: return std::nullopt;
    default: return std::string_view();
  }
}

std::optional<std::string> sas_value_to_key_text(const SasCell& c) {
  switch (c.kind) {
    case SasCell::Kind::Float64: return key_text_from_float(c.number);
    case SasCell::Kind::Int32:
    case SasCell::Kind::Int64: return std::to_string(c.integer);
    case SasCell::Kind::Text:
      // Trimming serves only to detect a blank cell. The key keeps its surrounding blanks, so "
      // 12" stays " 12" where sas_value_to_string gives "12".
      if (trim_ws(c.text).empty()) return std::nullopt;
      return std::string(c.text);
    default: return std::nullopt;
  }
}

// The cell is copied, but its text still borrows the row's bytes. A position equal to the row's
// size is already out of bounds.
RowResult<SasCell> row_value(SasRow row, std::size_t position) {
  if (position >= row.size()) return std::unexpected(ColumnOutOfBounds{position});
  return row[position];
}

RowResult<std::optional<std::string>> text_at(SasRow row, std::size_t position) {
  auto cell = row_value(row, position);
  KORVANE_RETURN_IF_ERROR(cell);
  return sas_value_to_string(*cell);
}

// It is the position that must be given, not the value: a blank or missing cell succeeds with
// none.
RowResult<std::optional<std::string>> required_text_field(SasRow row, std::size_t position) {
  auto cell = row_value(row, position);
  KORVANE_RETURN_IF_ERROR(cell);
  auto text = sas_value_to_string(*cell);
  if (text) {
    const std::string_view t = trim_ws(*text);
    if (t.empty()) return std::optional<std::string>();
    if (t.size() != text->size()) text = std::string(t);
  }
  return text;
}

// No position means the table lacks the column and reads as none; a position beyond the row is
// still an error.
RowResult<std::optional<std::string>> optional_text_field(SasRow row, std::optional<std::size_t> position) {
  if (!position) return std::optional<std::string>();
  auto cell = row_value(row, *position);
  KORVANE_RETURN_IF_ERROR(cell);
  return sas_value_to_string(*cell);
}

// The fields are read in order, so when both positions are out of bounds the error names the
// first. Two empty values are a success, left to the caller to judge.
RowResult<std::pair<std::optional<std::string>, std::optional<std::string>>> required_number_field(
    SasRow row, std::optional<std::size_t> a, std::optional<std::size_t> b) {
  auto first = optional_text_field(row, a);
  KORVANE_RETURN_IF_ERROR(first);
  auto second = optional_text_field(row, b);
  KORVANE_RETURN_IF_ERROR(second);
  return std::pair{std::move(*first), std::move(*second)};
}

RowResult<std::optional<Date>> sas_date_cell(SasRow row, std::optional<std::size_t> position) {
  if (!position) return std::optional<Date>();
  auto cell = row_value(row, *position);
  KORVANE_RETURN_IF_ERROR(cell);
  return sas_date_value(*cell);
}

RowResult<std::optional<std::int32_t>> optional_i32_field(SasRow row, std::optional<std::size_t> position) {
  if (!position) return std::optional<std::int32_t>();
  auto cell = row_value(row, *position);
  KORVANE_RETURN_IF_ERROR(cell);
  return sas_value_to_i32_lenient(*cell);
}

RowResult<std::optional<DateTime>> optional_datetime_field(SasRow row, std::optional<std::size_t> position) {
  if (!position) return std::optional<DateTime>();
  auto cell = row_value(row, *position);
  KORVANE_RETURN_IF_ERROR(cell);
  return sas_datetime_value(*cell);
}

}  // namespace korvane::registers
