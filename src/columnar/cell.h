// Dates, timestamps and the canonical text form of a cell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "columnar/array.h"
#include "runtime/date.h"

namespace korvane::columnar {

// The runtime's calendar (runtime/date.h): proleptic Gregorian, days since
// 1970-01-01 (negative before), over any 64-bit year.
using korvane::CivilDate;
using korvane::days_from_civil;
inline CivilDate civil_from_days(std::int64_t days) { return korvane::civil_from_days_unchecked(days); }
// Whether year-month-day is a real date (any year).
bool valid_civil(std::int64_t year, unsigned month, unsigned day);

// "YYYY-MM-DD" (a year outside 0..9999 keeps its sign and digits).
std::string format_date(std::int64_t days);
// "YYYY-MM-DDTHH:MM:SS" plus ".fff", ".ffffff" or ".fffffffff" for ms/us/ns.
std::string format_timestamp(std::int64_t value, TimeUnit unit);

// The canonical text of cell `row` (see table-dump): empty for null;
// "true"/"false"; decimal integers; shortest round-trip floats; dates and
// timestamps as above (Date64 as a date); lists as JSON arrays of strings
// (null items as null).
std::string format_cell(const Array& array, std::int64_t row);

// Appends `text` as a JSON string literal.
void append_json_string(std::string& out, std::string_view text);

}  // namespace korvane::columnar
