// Calendar dates and date-times of register values.
//
// A `Date` counts days from 1970-01-01 (the Arrow Date32 epoch); SAS day
// counts are shifted by `kSasEpochOffsetDays`. Dates cover the proleptic
// Gregorian years -262143 to 262142; conversions that would leave that range
// give no value.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace korvane::registers {

struct Date {
  std::int32_t days_since_epoch = 0;  // 0 is 1970-01-01
  auto operator<=>(const Date&) const = default;
};

// A date with whole seconds of the day (0..86399), no time zone.
struct DateTime {
  Date date;
  std::int32_t seconds_of_day = 0;
  auto operator<=>(const DateTime&) const = default;
};

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
};

inline constexpr std::int64_t kMinYear = -262143;
inline constexpr std::int64_t kMaxYear = 262142;
// Days from 1960-01-01 (SAS day 0) to 1970-01-01.
inline constexpr std::int64_t kSasEpochOffsetDays = 3653;

bool is_leap_year(std::int64_t year);
unsigned days_in_month(std::int64_t year, unsigned month);

// The date of year-month-day, when it exists and lies in the supported range.
std::optional<Date> make_date(std::int64_t year, unsigned month, unsigned day);
// The date `days` days after 1970-01-01, when in range.
std::optional<Date> date_from_epoch_days(std::int64_t days);
// The date `days` days after 1960-01-01, when in range.
std::optional<Date> date_from_sas_days(std::int64_t days);

CivilDate civil(Date date);
inline std::int64_t year_of(Date date) { return civil(date).year; }

// Whole years of age at `at` for someone born on `birth`; negative when `at`
// lies before `birth`.
std::int64_t age_in_years(Date birth, Date at);

// "YYYY-MM-DD" (years beyond four digits are written in full, negative with '-').
std::string format_date(Date date);
// "YYYY-MM-DDTHH:MM:SS".
std::string format_datetime(const DateTime& value);

}  // namespace korvane::registers
