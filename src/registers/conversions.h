// Value conversions of register cells: SAS day and second counts, integers,
// identifier texts and the date texts registers are delivered with.
//
// Every conversion is total: a value that does not convert gives no value,
// never an error. SAS counts start at 1960-01-01, Arrow counts at 1970-01-01.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "registers/calendar.h"

namespace korvane::registers {

// ---- Text parsers -------------------------------------------------------

// The ASCII digits of `text`, in order.
std::string digits_only(std::string_view text);

// Trimmed text, its ASCII digits, at least 8 of them: year from the first
// four, month and day from the next two each; later digits ignored.
std::optional<Date> parse_yyyymmdd(std::string_view text);
inline std::optional<Date> parse_date_digits(std::string_view text) { return parse_yyyymmdd(text); }

// 14+ digits: date and hh:mm:ss; 12-13 digits: date and hh:mm; fewer:
// the date of parse_yyyymmdd at midnight.
std::optional<DateTime> parse_datetime_text(std::string_view text);

// Why a text is not a decimal number; keeps the (trimmed) text.
struct DecimalParseError {
  std::string text;
  // "cannot parse float from empty string" or "invalid float literal".
  std::string to_string() const;
};

// A decimal number with ',' accepted as decimal separator (every ',' becomes
// '.').
std::expected<double, DecimalParseError> parse_decimal_comma(std::string_view text);

// The first of "%Y-%m-%d", "%Y/%m/%d", "%Y%m%d", "%Y-%m-%d %H:%M:%S",
// "%Y-%m-%dT%H:%M:%S" that matches the whole trimmed text.
std::optional<Date> parse_date_text(std::string_view text);
// The date of the whole text under the first format that reads it: %Y takes
// up to four digits, %m, %d, %H, %M and %S one or two, %b an English month
// abbreviation; other characters stand for themselves. None when no format
// reads the text as a valid date.
std::optional<Date> parse_with_formats(std::string_view text, std::initializer_list<std::string_view> formats);

// A birth-date text read as a year: a four-character year 1900..2100; an
// integer or decimal number as a SAS day count; else one of "%Y-%m-%d",
// "%d-%m-%Y", "%d/%m/%Y", "%Y%m%d", "%d%b%Y".
std::optional<std::int32_t> parse_flexible_date(std::string_view text);
// The year of a birth-date text: the text read as a YYYYMMDD date first (so
// 20150301 is 2015, never a day count of year 57129), else
// parse_flexible_date.
std::optional<std::int32_t> birth_date_text_year(std::string_view text);

// A decimal 32-bit integer, else a finite decimal number rounded half away
// from zero within the 32-bit range.
std::optional<std::int32_t> parse_lenient_i32(std::string_view text);

// The text of a whole number without a zero fraction: "3.0" and "3." give
// "3", a text without a point is given back as it is, and one whose fraction
// holds another digit than 0 gives none. Data frame tools write an integer
// column with missing values as floats ("3.0").
std::optional<std::string_view> without_zero_fraction(std::string_view text);

// Trimmed text read as an optional sign and ASCII digits within 32 bits.
std::optional<std::int32_t> parse_strict_i32(std::string_view text);
std::optional<std::int64_t> parse_strict_i64(std::string_view text);

// An integer column value read as a date: 1900..2100 is 1 January of that
// year, 19000101..21001231 a date written as digits; anything else none.
std::optional<Date> arrow_integer_date(std::int64_t value);

// ---- Number rules of the SAS conversions --------------------------------

// Day count rule: truncated toward zero, within 32 bits, added to 1960-01-01.
std::optional<Date> sas_days_to_date(double days);
std::optional<Date> sas_days_to_date(std::int64_t days);
// The year of 1960-01-01 plus `days`.
std::optional<std::int32_t> sas_days_to_year(std::int64_t days);
// Second count rule: seconds from 1960-01-01T00:00:00, truncated toward zero.
std::optional<DateTime> sas_seconds_to_datetime(double seconds);
std::optional<DateTime> sas_seconds_to_datetime(std::int64_t seconds);
// Float rule: -2147483649 < x < 2147483648, truncated toward zero.
std::optional<std::int32_t> float_to_i32(double value);
// A float truncated to a 64-bit count: NaN is 0, beyond the range the bound.
std::int64_t saturating_trunc_i64(double value);

// Shortest round-trip decimal, positional: 5.0 -> "5", 1e-7 -> "0.0000001".
std::string shortest_decimal(double value);
std::string shortest_decimal(float value);
// Identifier text of a float: whole numbers (within 2^-52) without fraction
// digits, others in their shortest decimal form.
std::string key_text_from_float(double value);

}  // namespace korvane::registers
