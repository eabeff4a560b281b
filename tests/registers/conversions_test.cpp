/*
 * Pins down how register numbers and texts turn into dates, times, years, integers and decimal
 * text. Most tests walk a table of inputs with their expected text, and show() flattens an
 * optional result so that a refused input sits in the same table as "none". Two day origins are in
 * play: 1970-01-01 for epoch days and 1960-01-01 for SAS numbers. The rows cluster at the edges
 * where truncation, rounding or a range check changes the answer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "registers/calendar.h"
#include "registers/conversions.h"

namespace korvane::registers {
namespace {

std::string show(std::optional<Date> d) { return d ? format_date(*d) : "none"; }
std::string show(std::optional<DateTime> d) { return d ? format_datetime(*d) : "none"; }
// Overload resolution prefers the two plain functions above for Date and DateTime, so this
// template serves the numeric results that std::to_string accepts.
template <class T>
std::string show(std::optional<T> v) { return v ? std::to_string(*v) : "none"; }

TEST(Calendar, CivilRoundTripAndRange) {
  EXPECT_EQ(show(make_date(1970, 1, 1)), "1970-01-01");
  EXPECT_EQ(epoch_days(*make_date(1970, 1, 1)), 0);
  EXPECT_EQ(show(date_from_sas_days(0)), "1960-01-01");
  EXPECT_EQ(show(make_date(2016, 2, 29)), "2016-02-29");
  EXPECT_EQ(show(make_date(2015, 2, 29)), "none");
  // 2000 is a leap year because 400 divides it; 1900 is divisible by 100 but not by 400, so its 29
  // February is refused.
  EXPECT_EQ(show(make_date(2000, 2, 29)), "2000-02-29");
  EXPECT_EQ(show(make_date(1900, 2, 29)), "none");
  // The accepted years run from -262143 to 262142, and the next year on either side gives none. A
  // year too wide for four digits is printed with its sign, even when positive.
  EXPECT_EQ(show(make_date(262142, 12, 31)), "+262142-12-31");
  EXPECT_EQ(show(make_date(262143, 1, 1)), "none");
  EXPECT_EQ(show(make_date(-262143, 1, 1)), "-262143-01-01");
  EXPECT_EQ(show(make_date(-262144, 12, 31)), "none");
  // Day 59 is 1970-03-01 and day 11016 is 2000-02-29, so both sides of a February end are covered.
  // The outer two lie some 260000 years from 1970, still inside the year range.
  for (std::int64_t d : {-95000000LL, -1LL, 0LL, 59LL, 11016LL, 95000000LL}) {
    const auto date = date_from_epoch_days(d);
    ASSERT_TRUE(date);
    EXPECT_EQ(epoch_days(*make_date(date->year, date->month, date->day)), d);
  }
}

// An age is the difference in years, less one while the birthday is still ahead. Someone born on
// 29 February completes a year on 1 March when the year has no such day. A date before birth
// follows the same rule: 2015 - 2015 - 1 = -1.
TEST(Calendar, AgeInWholeYears) {
  struct Case { Date birth, at; std::int64_t age; };
  const Case cases[] = {
      {*make_date(2010, 3, 15), *make_date(2015, 3, 15), 5},
      {*make_date(2010, 3, 15), *make_date(2015, 3, 14), 4},
      {*make_date(2012, 2, 29), *make_date(2013, 2, 28), 0},
      {*make_date(2012, 2, 29), *make_date(2013, 3, 1), 1},
      {*make_date(2012, 2, 29), *make_date(2016, 2, 29), 4},
      {*make_date(2015, 6, 1), *make_date(2015, 1, 1), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(age_in_years(c.birth, c.at), c.age) << format_date(c.at);
}

// The fraction is cut toward zero, not floored: -0.9 becomes day 0 and -1.5 becomes day -1,
// 1959-12-31. NaN, infinity and counts outside the calendar give none.
TEST(SasNumbers, DayCountRule) {
  struct Case { double days; const char* want; };
  const Case cases[] = {
      {0, "1960-01-01"},     {21915, "2020-01-01"}, {-0.9, "1960-01-01"}, {-1.5, "1959-12-31"},
      {20089, "2015-01-01"}, {3, "1960-01-04"},     {1e15, "none"},       {-1e15, "none"},
      {std::nan(""), "none"}, {std::numeric_limits<double>::infinity(), "none"},
      {1e300, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(sas_days_to_date(c.days)), c.want) << c.days;
  // The std::int64_t braces pick the integer overload, which needs its own range check; 2^40 days
  // is past the last year.
  EXPECT_EQ(show(sas_days_to_date(std::int64_t{3})), "1960-01-04");
  EXPECT_EQ(show(sas_days_to_date(std::int64_t{1} << 40)), "none");
  // Digits that look like a date are still a day count here: 20150301 days after 1960 falls in the
  // year 57129, and 1899 days in 1965.
  EXPECT_EQ(show(sas_days_to_year(20150301)), "57129");
  EXPECT_EQ(show(sas_days_to_year(1899)), "1965");
  EXPECT_EQ(show(sas_days_to_year(std::numeric_limits<std::int64_t>::max())), "none");
}

// The fraction is dropped, then negative counts borrow from the day before so that the time of day
// stays positive: -86401 is two days back plus 86399 seconds, 1959-12-30T23:59:59.
TEST(SasNumbers, SecondCountRule) {
  struct Case { double seconds; const char* want; };
  const Case cases[] = {
      {86400.7, "1960-01-02T00:00:00"}, {-1, "1959-12-31T23:59:59"}, {0, "1960-01-01T00:00:00"},
      {-86400, "1959-12-31T00:00:00"},  {-86401, "1959-12-30T23:59:59"}, {1e30, "none"},
      {std::nan(""), "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(sas_seconds_to_datetime(c.seconds)), c.want) << c.seconds;
  EXPECT_EQ(show(sas_seconds_to_datetime(std::int64_t{-1})), "1959-12-31T23:59:59");
  EXPECT_EQ(show(sas_seconds_to_datetime(std::numeric_limits<std::int64_t>::min())), "none");
}

// Truncation comes before the range check, so 2147483647.9 still fits as 2147483647 while
// 2147483648.0 does not. Checking the untruncated value would refuse both.
TEST(SasNumbers, FloatRule) {
  struct Case { double x; const char* want; };
  const Case cases[] = {
      {3.99, "3"}, {-3.99, "-3"}, {2147483647.9, "2147483647"}, {-2147483648.9, "-2147483648"},
      {2147483648.0, "none"}, {-2147483649.0, "none"}, {std::nan(""), "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(float_to_i32(c.x)), c.want) << c.x;
}

// Both forms write numbers without an exponent. They part at tiny values: for 1e-20 the key text
// collapses to "0", or "-0" with its sign, while the shortest decimal spells out the zeros.
TEST(SasNumbers, KeyTextAndShortestDecimal) {
  struct Case { double x; const char* key; const char* text; };
  const Case cases[] = {
      {1234567890.0, "1234567890", "1234567890"}, {12.5, "12.5", "12.5"},
      {12345678.0, "12345678", "12345678"},       {1e-20, "0", "0.00000000000000000001"},
      {-1e-20, "-0", "-0.00000000000000000001"},  {5.0, "5", "5"},
      {0.1, "0.1", "0.1"},                        {1e21, "1000000000000000000000", "1000000000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_text_from_float(c.x), c.key) << c.x;
    EXPECT_EQ(shortest_decimal(c.x), c.text) << c.x;
  }
  EXPECT_EQ(shortest_decimal(1e-7), "0.0000001");
  EXPECT_EQ(shortest_decimal(-0.0), "-0");
  EXPECT_EQ(shortest_decimal(std::nan("")), "NaN");
  EXPECT_EQ(shortest_decimal(-std::numeric_limits<double>::infinity()), "-inf");
}

// Separators are ignored, but the digits must come as year, month, day with padding. "31.01.2020"
// would give month 20, and "2020-1-5" has only six digits, so both are refused. Text after the
// eighth digit does no harm.
TEST(DateTexts, ParseYyyymmdd) {
  struct Case { const char* text; const char* want; };
  const Case cases[] = {
      {" 2020-01-31 ", "2020-01-31"}, {"20200131T1200", "2020-01-31"}, {"2020-02-30", "none"},
      {"31.01.2020", "none"},         {"2020-1-5", "none"},           {"", "none"},
      {"   ", "none"},                {"2015-03-01", "2015-03-01"},  {"1.3.2015", "none"},
      {"20150301", "2015-03-01"},     {"2016-02-29", "2016-02-29"},  {"2015-02-29", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(parse_yyyymmdd(c.text)), c.want) << c.text;
  // The two bytes of a non-ASCII letter are skipped like any other non-digit. The literal is split
  // because "\xa63" would be read as one longer hex escape.
  EXPECT_EQ(digits_only("a1b2\xc3\xa6" "3"), "123");
}

// The number of digits decides how much time is read: ten leave midnight, twelve give hours and
// minutes, and a fifteenth is dropped. An impossible time such as 25:00:00 refuses the whole text
// instead of falling back to midnight.
TEST(DateTexts, ParseDatetimeText) {
  struct Case { const char* text; const char* want; };
  const Case cases[] = {
      {"2020-01-31 12:30", "2020-01-31T12:30:00"},   {"2020-01-31 24:00:00", "none"},
      {"2020-01-31", "2020-01-31T00:00:00"},         {"202001311230459", "2020-01-31T12:30:45"},
      {"2020013112", "2020-01-31T00:00:00"},         {"20200131123045", "2020-01-31T12:30:45"},
      {"20200131250000", "none"},                    {"no digits", "none"},
      {"2020-01-31T23:59:59", "2020-01-31T23:59:59"}, {"2020-01-31 12:60", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(parse_datetime_text(c.text)), c.want) << c.text;
}

// The time is left out of the result but still has to be valid: 10:00:00 passes and 25:00:00 turns
// a good date into none.
TEST(DateTexts, ParseDateText) {
  struct Case { const char* text; const char* want; };
  const Case cases[] = {
      {"2015/03/01", "2015-03-01"},   {"2015-03-01T10:00:00", "2015-03-01"}, {"01-03-2015", "none"},
      {" 2015-03-01 ", "2015-03-01"}, {"20150301", "2015-03-01"},            {"2015-03-01 10:00:00", "2015-03-01"},
      {"2015-03-01 25:00:00", "none"}, {"", "none"},                         {"2015-02-30", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(parse_date_text(c.text)), c.want) << c.text;
}

// The result is a year. "2015" is taken as one, but "1899", "1850" and the signed "+2005" are read
// as SAS day counts and land in 1965. "nan" yields 1960 while "inf" yields none, so the two must
// not be handled alike.
TEST(DateTexts, ParseFlexibleDate) {
  struct Case { const char* text; const char* want; };
  const Case cases[] = {
      {"2015", "2015"},       {"1899", "1965"},       {"1850", "1965"},     {"+2005", "1965"},
      {"20000", "2014"},      {"20000.9", "2014"},    {"15-03-2015", "2015"}, {"2015-03-15", "2015"},
      {"15MAR2015", "2015"},  {"01JAN2015", "2015"},  {"1jan2015", "2015"},  {"20150301", "57129"},
      {"nan", "1960"},        {"March 2015", "none"}, {"", "none"},          {"inf", "none"},
      {"15/03/2015", "2015"}, {"1e4", "1987"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(parse_flexible_date(c.text)), c.want) << c.text;
}

TEST(NumberTexts, LenientAndStrictIntegers) {
  struct Case { const char* text; const char* lenient; const char* strict; };
  const Case cases[] = {
      {"7", "7", "7"},          {" 7.5 ", "8", "none"},   {"-7.5", "-8", "none"},
      {"2.5", "3", "none"},     {"-2.5", "-3", "none"},   {"2147483647.4", "2147483647", "none"},
      {"2147483647.5", "none", "none"}, {"nan", "none", "none"}, {"1,5", "none", "none"},
      {" +42 ", "42", "42"},    {"42.0", "42", "none"},   {"1 000", "none", "none"},
      {"", "none", "none"},     {"-2147483648", "-2147483648", "-2147483648"},
      {"2147483648", "none", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(parse_lenient_i32(c.text)), c.lenient) << c.text;
    EXPECT_EQ(show(parse_strict_i32(c.text)), c.strict) << c.text;
  }
}

TEST(NumberTexts, DecimalComma) {
  struct Case { const char* text; std::optional<double> want; };
  const Case cases[] = {
      {"42,9", 42.9}, {"1e3", 1000.0}, {".5", 0.5}, {"5.", 5.0}, {"2E-1", 0.2}, {" -1,25 ", -1.25},
      {"1.234,5", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt}, {"+", std::nullopt},
      {"1e", std::nullopt}, {"INF", std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    const auto got = parse_decimal_comma(c.text);
    // Stops here on a mismatch, since the comparison below dereferences both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
  // NaN is unequal to itself, so it cannot be a table row compared with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(*parse_decimal_comma("NaN")));
}

// A four-digit value stands for 1 January of that year, and an eight-digit one is read as year,
// month, day. Years 1900 and 2100 are still accepted; 2101 is not.
TEST(IntegerDates, ArrowIntegerDate) {
  struct Case { std::int64_t v; const char* want; };
  const Case cases[] = {
      {2015, "2015-01-01"}, {20150301, "2015-03-01"}, {20150230, "none"}, {20151301, "none"},
      {123, "none"},        {1900, "1900-01-01"},     {2101, "none"},     {21001231, "2100-12-31"},
      {std::int64_t{1} << 40, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(arrow_integer_date(c.v)), c.want) << c.v;
}

}  // namespace
}  // namespace korvane::registers
