/*
 * Builds dates from calendar parts or day counts and gives no value where the date does not exist
 * or lies outside the supported range. SAS counts are shifted to the 1970 epoch and then take the
 * same path as Arrow counts, so SAS day 3653 becomes epoch day 0.
 */
#include "registers/calendar.h"

#include <fmt/format.h>

namespace korvane::registers {

std::optional<Date> make_date(std::int64_t year, unsigned month, unsigned day) {
  if (!is_valid_date(year, month, day)) return std::nullopt;
  return Date{static_cast<std::int32_t>(year), static_cast<std::uint8_t>(month), static_cast<std::uint8_t>(day)};
}

std::optional<Date> date_from_epoch_days(std::int64_t days) {
  if (days < min_supported_days() || days > max_supported_days()) return std::nullopt;
  auto d = civil_from_days(days);
  if (!d) return std::nullopt;
  return *d;
}

std::optional<Date> date_from_sas_days(std::int64_t days) {
  // Range test before the shift so that it cannot overflow.
  if (days < min_supported_days() + kSasEpochOffsetDays || days > max_supported_days() + kSasEpochOffsetDays) {
    return std::nullopt;
  }
  return date_from_epoch_days(days - kSasEpochOffsetDays);
}

std::int64_t age_in_years(const Date& birth, const Date& at) {
  std::int64_t age = static_cast<std::int64_t>(at.year) - birth.year;
  // The year difference is one too high until the birthday: born 2000-06-15, at 2020-06-14, gives
  // 20 - 1 = 19.
  if (at.month < birth.month || (at.month == birth.month && at.day < birth.day)) age -= 1;
  return age;
}

std::string format_datetime(const DateTime& value) {
  const int s = value.seconds_of_day;
  return fmt::format("{}T{:02}:{:02}:{:02}", format_date(value.date), s / 3600, s / 60 % 60, s % 60);
}

}  // namespace korvane::registers
