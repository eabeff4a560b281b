// Calendar dates in the proleptic Gregorian calendar, over years -262143 to
// 262142, with our own day arithmetic (std::chrono stops at year 32767).
// Day counts are days since 1970-01-01 (Arrow/Parquet date columns); SAS
// values count from 1960-01-01.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace korvane {

struct Date {
  std::int32_t year = 1970;
  std::uint8_t month = 1;  // 1..12
  std::uint8_t day = 1;    // 1..31

  static constexpr std::int32_t kMinYear = -262143;
  static constexpr std::int32_t kMaxYear = 262142;

  friend bool operator==(const Date&, const Date&) = default;
  friend auto operator<=>(const Date&, const Date&) = default;

  // "YYYY-MM-DD"; years outside 0..9999 carry a sign and at least four
  // digits ("-0001-12-31", "+10000-01-01").
  std::string to_string() const;
};

// The SAS epoch, 1960-01-01, as days from 1970-01-01; SAS day counts are
// days from it, so a SAS day d is the day d + kSasEpochDays here.
inline constexpr std::int64_t kSasEpochDays = -3653;
// The same epoch in seconds from 1970-01-01T00:00:00 (SAS date-times count
// seconds from 1960-01-01T00:00:00).
inline constexpr std::int64_t kSasEpochSeconds = kSasEpochDays * 86400;

// Civil fields of any day count, without the range check of civil_from_days.
struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

bool is_leap_year(std::int64_t year);
std::uint8_t days_in_month(std::int64_t year, unsigned month);
// Whether the fields name a real date within the supported years.
bool is_valid_date(std::int64_t year, unsigned month, unsigned day);

// Days since 1970-01-01 of a civil date (any 64-bit year that fits).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
inline std::int64_t days_from_civil(const Date& d) { return days_from_civil(d.year, d.month, d.day); }
// The date `days` after 1970-01-01; fails outside the supported years.
Result<Date> civil_from_days(std::int64_t days);
// The civil fields of `days` after 1970-01-01, for any count whose year fits
// 64 bits (no range check).
CivilDate civil_from_days_unchecked(std::int64_t days);
// 1970-01-01 plus a stored day count; a count outside the supported years
// is an error value naming the count.
Result<Date> add_days(std::int32_t days);
// Supported day-count range (inclusive).
std::int64_t min_supported_days();
std::int64_t max_supported_days();

// Reads "YYYY-MM-DD" (an optional sign and four or more year digits).
std::optional<Date> parse_iso_date(std::string_view text);

// Floor division of a millisecond timestamp into days and the millisecond of
// the day (0..86399999).
struct DayAndMillis {
  std::int64_t days;
  std::int64_t millis_of_day;
};
DayAndMillis split_unix_millis(std::int64_t millis);

}  // namespace korvane
