/*
 * Converts between calendar dates and day counts from 1970-01-01, and reads and prints dates as
 * text. The conversions start the year on 1 March, so that a leap day comes last and month starts
 * follow one linear formula. Day counts inside the supported range take a 32-bit path; others go
 * through 64-bit arithmetic in the unchecked function and become an error in the checked one. The
 * range limits come from the forward conversion at compile time.
 */
#include "runtime/date.h"

#include <cstdint>
#include <cstdio>

namespace korvane {

bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::uint8_t days_in_month(std::int64_t year, unsigned month) {
  static constexpr std::uint8_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Zero for a bad month keeps the table index in range and leaves no day that could pass as
  // valid.
  if (month < 1 || month > 12) return 0;
  if (month == 2 && is_leap_year(year)) return 29;
  return days[month - 1];
}

bool is_valid_date(std::int64_t year, unsigned month, unsigned day) {
  return year >= Date::kMinYear && year <= Date::kMaxYear && month >= 1 && month <= 12 && day >= 1 &&
         day <= days_in_month(year, month);
}

namespace {

// Howard Hinnant's days_from_civil, in 64-bit arithmetic with 400-year eras.
constexpr std::int64_t civil_days(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are lowered by 399 first to get a floor:
  // year -1 gives era -1 and year-of-era 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;                                             // [0, 399]
  // Counting from March, January is month 10, so (153 * 10 + 2) / 5 = 306 days precede it.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;           // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                     // [0, 146096]
  return era * 146097 + doe - 719468;
}

constexpr std::int64_t kMinSupportedDays = civil_days(Date::kMinYear, 1, 1);
constexpr std::int64_t kMaxSupportedDays = civil_days(Date::kMaxYear, 12, 31);

// Howard Hinnant's civil_from_days, in 64-bit arithmetic with 400-year eras.
CivilDate civil_from_days_by_eras(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;                                          // [0, 146096]
  // Takes out the leap days before dividing by 365. The last term matters only on the final day of
  // an era: 146096 - 100 + 4 - 1 = 145999 gives 399, where 146000 would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;     // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                   // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                        // [0, 11]
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return CivilDate{y, static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

// Days are shifted by whole 400-year cycles until every supported day count
// is positive; the calendar repeats itself every cycle.
constexpr std::uint32_t kShiftCycles = 700;
// The two assertions below prove that the shifted count is not negative and that 4 * n + 3 fits 32
// bits, so a wider year range or another cycle count must still pass them.
constexpr std::int64_t kShiftDays = 719468 + 146097 * std::int64_t{kShiftCycles};
static_assert(kShiftDays + kMinSupportedDays >= 0);
static_assert(4 * (kShiftDays + kMaxSupportedDays) + 3 <= UINT32_MAX);

// The same fields for a supported day count in unsigned 32-bit arithmetic,
// with multiplications in place of most divisions (the calendar as Euclidean
// affine functions, after Neri and Schneider). Every date the registers hold
// goes through here.
CivilDate civil_from_supported_days(std::int64_t z) {
  const auto n = static_cast<std::uint32_t>(z + kShiftDays);  // days from 1 March of the shifted year 0
  const std::uint32_t n1 = 4 * n + 3;
  const std::uint32_t century = n1 / 146097;
  const std::uint32_t day_of_century = n1 % 146097 / 4;
  const std::uint32_t n2 = 4 * day_of_century + 3;
  // 2939745 is about 2^32 / 1461, so the high half of the product is n2 / 1461, the year, and the
  // low half holds the scaled remainder. Day 0 has n2 = 102035, giving year 69 and day 306.
  const std::uint64_t p2 = std::uint64_t{2939745} * n2;
  const auto year_of_century = static_cast<std::uint32_t>(p2 >> 32);
  const std::uint32_t day_of_year = static_cast<std::uint32_t>(p2 & 0xFFFFFFFFu) / 2939745 / 4;  // from 1 March
  // The high 16 bits are the month and the low 16 bits the day scaled by 2141: day 306 gives
  // 853059, which is month 13 and day 1, so 1 January.
  const std::uint32_t n3 = 2141 * day_of_year + 197913;
  const std::uint32_t month = n3 >> 16;  // 3..14
  const std::uint32_t day = (n3 & 0xFFFFu) / 2141 + 1;
  const bool next_year = day_of_year >= 306;  // January or February
  // Takes the shift of 280000 years back out; for day 0 this is 281900 + 69 - 280000 + 1 = 1970.
  const std::int64_t year = std::int64_t{100} * century + year_of_century - 400 * std::int64_t{kShiftCycles} +
                            (next_year ? 1 : 0);
  return CivilDate{year, next_year ? month - 12 : month, day};
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) { return civil_days(y, m, d); }

std::int64_t min_supported_days() { return kMinSupportedDays; }
std::int64_t max_supported_days() { return kMaxSupportedDays; }

CivilDate civil_from_days_unchecked(std::int64_t z) {
  if (z >= kMinSupportedDays && z <= kMaxSupportedDays) return civil_from_supported_days(z);
  return civil_from_days_by_eras(z);
}

Result<Date> civil_from_days(std::int64_t z) {
  // Must come before the conversion, whose 32-bit arithmetic holds only for supported counts.
  if (z < kMinSupportedDays || z > kMaxSupportedDays) {
    return fail("date addition overflowed: " + std::to_string(z) +
                " days from 1970-01-01 lie outside the supported calendar (years -262143 to 262142)");
  }
  const CivilDate c = civil_from_supported_days(z);
  return Date{static_cast<std::int32_t>(c.year), static_cast<std::uint8_t>(c.month), static_cast<std::uint8_t>(c.day)};
}

Result<Date> add_days(std::int32_t days) { return civil_from_days(days); }

std::string Date::to_string() const {
  char buf[32];
  if (year >= 0 && year <= 9999) {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", year, unsigned(month), unsigned(day));
  } else {
    // The width of 5 includes the sign, which leaves at least four digits.
    std::snprintf(buf, sizeof buf, "%+05d-%02u-%02u", year, unsigned(month), unsigned(day));
  }
  return buf;
}

std::optional<Date> parse_iso_date(std::string_view text) {
  bool negative = false;
  std::size_t i = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  // Reads up to max digits from the shared position i and reports whether there were at least min.
  // An eighth year digit stays unread and then fails the hyphen test.
  auto digits = [&](std::size_t min, std::size_t max, std::int64_t& out) {
    std::size_t n = 0;
    out = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && n < max) {
      out = out * 10 + (text[i] - '0');
      ++i;
      ++n;
    }
    return n >= min;
  };
  std::int64_t y, m, d;
  if (!digits(4, 7, y)) return std::nullopt;
  if (i >= text.size() || text[i++] != '-') return std::nullopt;
  if (!digits(2, 2, m)) return std::nullopt;
  if (i >= text.size() || text[i++] != '-') return std::nullopt;
  if (!digits(2, 2, d) || i != text.size()) return std::nullopt;
  if (negative) y = -y;
  // Checked before the narrowing casts; it turns down dates such as 1900-02-29.
  if (!is_valid_date(y, static_cast<unsigned>(m), static_cast<unsigned>(d))) return std::nullopt;
  return Date{static_cast<std::int32_t>(y), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d)};
}

DayAndMillis split_unix_millis(std::int64_t millis) {
  constexpr std::int64_t kDay = 86400000;
  std::int64_t days = millis / kDay;
  std::int64_t rest = millis % kDay;
  // The remainder takes the sign of millis, so -1 gives day 0 and rest -1, corrected here to day
  // -1 and 86399999.
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  return {days, rest};
}

}  // namespace korvane
