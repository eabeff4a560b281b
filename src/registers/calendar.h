// Dates and date-times of register values, on the runtime's calendar date.
//
// SAS values count days (or seconds) from 1960-01-01, Arrow values from
// 1970-01-01. Dates cover the years -262143 to 262142; conversions that
// would leave that range give no value.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/date.h"

namespace korvane::registers {

using Date = korvane::Date;

// A date with whole seconds of the day (0..86399), no time zone.
struct DateTime {
  Date date;
  std::int32_t seconds_of_day = 0;
  friend bool operator==(const DateTime&, const DateTime&) = default;
  friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// Days from 1960-01-01 (SAS day 0) to 1970-01-01: the runtime's SAS epoch,
// counted the other way.
inline constexpr std::int64_t kSasEpochOffsetDays = -kSasEpochDays;

// The date of year-month-day, when it exists and lies in the supported range.
std::optional<Date> make_date(std::int64_t year, unsigned month, unsigned day);
// The date `days` days after 1970-01-01, when in range.
std::optional<Date> date_from_epoch_days(std::int64_t days);
// The date `days` days after 1960-01-01, when in range.
std::optional<Date> date_from_sas_days(std::int64_t days);
// Days from 1970-01-01.
inline std::int64_t epoch_days(const Date& date) { return days_from_civil(date); }
inline std::int64_t year_of(const Date& date) { return date.year; }

// Whole years of age at `at` for someone born on `birth`; negative when `at`
// lies before `birth`.
std::int64_t age_in_years(const Date& birth, const Date& at);

// "YYYY-MM-DD" (the runtime's form) and "YYYY-MM-DDTHH:MM:SS".
inline std::string format_date(const Date& date) { return date.to_string(); }
std::string format_datetime(const DateTime& value);

}  // namespace korvane::registers
