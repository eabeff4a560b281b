#include "registers/calendar.h"

#include <fmt/format.h>

namespace korvane::registers {
namespace {

// Days from 1970-01-01 to y-m-d (proleptic Gregorian), for any 64-bit year
// the register values can produce.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (m + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

const std::int64_t kMinDays = days_from_civil(kMinYear, 1, 1);
const std::int64_t kMaxDays = days_from_civil(kMaxYear, 12, 31);

}  // namespace

bool is_leap_year(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

std::optional<Date> make_date(std::int64_t year, unsigned month, unsigned day) {
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  return Date{static_cast<std::int32_t>(days_from_civil(year, month, day))};
}

std::optional<Date> date_from_epoch_days(std::int64_t days) {
  if (days < kMinDays || days > kMaxDays) return std::nullopt;
  return Date{static_cast<std::int32_t>(days)};
}

std::optional<Date> date_from_sas_days(std::int64_t days) {
  // Guard the shift against overflow before the range test.
  if (days < kMinDays - kSasEpochOffsetDays || days > kMaxDays) return std::nullopt;
  return date_from_epoch_days(days - kSasEpochOffsetDays);
}

CivilDate civil(Date date) { return civil_from_days(date.days_since_epoch); }

std::int64_t age_in_years(Date birth, Date at) {
  const CivilDate b = civil(birth);
  const CivilDate t = civil(at);
  std::int64_t age = t.year - b.year;
  if (t.month < b.month || (t.month == b.month && t.day < b.day)) age -= 1;
  return age;
}

std::string format_date(Date date) {
  const CivilDate c = civil(date);
  if (c.year < 0) return fmt::format("-{:04}-{:02}-{:02}", -c.year, c.month, c.day);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string format_datetime(const DateTime& value) {
  const int s = value.seconds_of_day;
  return fmt::format("{}T{:02}:{:02}:{:02}", format_date(value.date), s / 3600, s / 60 % 60, s % 60);
}

}  // namespace korvane::registers
