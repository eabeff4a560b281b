// SAS cell conversions: one decoded SAS7BDAT cell into a date, date-time,
// integer, text or identifier text, and the row-field readers that combine a
// column position with a conversion.
//
// `SasCell` is the decoders' view of one cell of a decoded row; the reading
// path builds it from the reader's cell values. Its text borrows the row's
// bytes and is valid for the duration of one row sink call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "registers/calendar.h"

namespace korvane::registers {

struct SasCell {
  enum class Kind : std::uint8_t { Missing, Float64, Int32, Int64, Text, DateTime, Date, Time };
  Kind kind = Kind::Missing;
  double number = 0;          // Float64
  // Int32, Int64; Date: days from 1970-01-01; DateTime: seconds from
  // 1970-01-01 (fraction of a second dropped). Dates are turned into calendar
  // dates only when read (most cells of a register are never read), through
  // date_time(); one outside the calendar's range reads as none.
  std::int64_t integer = 0;
  std::string_view text;      // Text

  static SasCell missing() { return {}; }
  static SasCell float64(double v) { return {Kind::Float64, v, 0, {}}; }
  static SasCell int32(std::int32_t v) { return {Kind::Int32, 0, v, {}}; }
  static SasCell int64(std::int64_t v) { return {Kind::Int64, 0, v, {}}; }
  static SasCell of_text(std::string_view v) { return {Kind::Text, 0, 0, v}; }
  static SasCell of_epoch_days(std::int64_t days) { return {Kind::Date, 0, days, {}}; }
  static SasCell of_epoch_seconds(std::int64_t seconds) { return {Kind::DateTime, 0, seconds, {}}; }
  static SasCell of_date(Date d) { return of_epoch_days(epoch_days(d)); }
  static SasCell of_datetime(DateTime dt) { return of_epoch_seconds(epoch_days(dt.date) * 86400 + dt.seconds_of_day); }
  static SasCell time() { return {Kind::Time, 0, 0, {}}; }

  // The date and time of a Date or DateTime cell (a Date at midnight); none
  // for other cells and for dates outside the calendar's range.
  std::optional<DateTime> date_time() const;
};

using SasRow = std::span<const SasCell>;

// A column position at or beyond the end of a decoded row. Its display is the
// reader's metadata error: "invalid SAS metadata: column index {} out of bounds".
struct ColumnOutOfBounds {
  std::size_t position = 0;
  std::string details() const;  // "column index {} out of bounds"
  std::string display() const;
};

template <class T>
using RowResult = std::expected<T, ColumnOutOfBounds>;

// ---- Cell conversions -------------------------------------------------------

std::optional<Date> sas_date_value(const SasCell& cell);
std::optional<DateTime> sas_datetime_value(const SasCell& cell);
std::optional<std::int32_t> sas_value_to_i32(const SasCell& cell);
std::optional<std::int32_t> sas_value_to_i32_lenient(const SasCell& cell);
std::optional<std::string> sas_value_to_string(const SasCell& cell);
// The text sas_value_to_string gives a cell, borrowed from the row: trimmed,
// empty for a blank, missing, date or time cell; none for a number, whose
// text sas_value_to_string makes. For key cells looked up on every row.
std::optional<std::string_view> sas_text_view(const SasCell& cell);
std::optional<std::string> sas_value_to_key_text(const SasCell& cell);

// ---- Row access -----------------------------------------------------------------

RowResult<SasCell> row_value(SasRow row, std::size_t position);
// The cell's text as stored (nothing trimmed), none for a missing value.
RowResult<std::optional<std::string>> text_at(SasRow row, std::size_t position);
RowResult<std::optional<std::string>> required_text_field(SasRow row, std::size_t position);
RowResult<std::optional<std::string>> optional_text_field(SasRow row, std::optional<std::size_t> position);
RowResult<std::pair<std::optional<std::string>, std::optional<std::string>>> required_number_field(
    SasRow row, std::optional<std::size_t> a, std::optional<std::size_t> b);
RowResult<std::optional<Date>> sas_date_cell(SasRow row, std::optional<std::size_t> position);
inline RowResult<std::optional<Date>> required_date_field(SasRow row, std::optional<std::size_t> position) {
  return sas_date_cell(row, position);
}
RowResult<std::optional<std::int32_t>> optional_i32_field(SasRow row, std::optional<std::size_t> position);
RowResult<std::optional<DateTime>> optional_datetime_field(SasRow row, std::optional<std::size_t> position);

}  // namespace korvane::registers
