/*
 * Exercises small helpers mostly through tables of inputs and expected results: a thread count
 * from the environment, the huge page setting, code labels, calendar arithmetic and text
 * functions. The date tests check day numbers and civil dates against fixed values and against
 * each other, in a checked form that refuses days outside the calendar and an unchecked one that
 * goes on past it. The thread count test changes the process environment and removes its variable
 * at the end.
 */
#include "runtime/helpers.h"

#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "runtime/date.h"
#include "runtime/huge_pages.h"
#include "runtime/text.h"

using namespace korvane;

TEST(SasParallelThreads, EnvironmentValues) {
  struct Case {
    const char* value;  // nullptr: unset
    std::uint64_t threads;
  };
  // Surrounding white space, Unicode kinds included, and a leading plus are accepted. Unset,
  // empty, zero, negative or unreadable values fall back to 8. A readable number above 64 is
  // capped, so 1000 gives 64, but one too long to be read as a number gives 8 and not the cap.
  const Case cases[] = {
      {nullptr, 8}, {" 12 ", 12}, {"+4", 4},   {"1", 1},       {"0", 8},    {"", 8},
      {"-3", 8},    {"abc", 8},   {"+", 8},    {"99999999999999999999999", 8}, {"64", 64}, {"1000", 64},
      {"\u00a07\u3000", 7}, {"4 4", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // The last argument replaces the value left by the previous case. The variable has to be read
    // on each call for these cases to differ.
    if (c.value) ::setenv("TAMSEL_SAS_PARALLEL_THREADS", c.value, 1);
    else ::unsetenv("TAMSEL_SAS_PARALLEL_THREADS");
    EXPECT_EQ(sas_parallel_threads(), c.threads);
  }
  ::unsetenv("TAMSEL_SAS_PARALLEL_THREADS");
}

// KORVANE_HUGE_PAGES decides only when it says 1 or 0; otherwise the cost of a
// small page fault does.
TEST(HugePages, SettingAndMeasurement) {
  struct Case {
    const char* value;  // nullptr: unset
    HugePagesSetting setting;
  };
  // The match is exact, without trimming: a leading space or a second digit already means Measure.
  const Case cases[] = {
      {"1", HugePagesSetting::On},         {"0", HugePagesSetting::Off},      {nullptr, HugePagesSetting::Measure},
      {"", HugePagesSetting::Measure},     {"yes", HugePagesSetting::Measure}, {" 1", HugePagesSetting::Measure},
      {"10", HugePagesSetting::Measure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(huge_pages_setting(c.value), c.setting);
  }
  // This is a real timing that varies between machines, so only wide bounds are checked.
  const double us = small_page_fault_microseconds();
  EXPECT_GE(us, 0.0);
  EXPECT_LT(us, 10000.0);  // a first write to a page never takes ten milliseconds
}

TEST(SexLabel, Codes) {
  EXPECT_EQ(sex_label(1), "male");
  EXPECT_EQ(sex_label(2), "female");
  for (auto code : {0, 3, -1}) EXPECT_EQ(sex_label(code), "unknown");
  EXPECT_EQ(sex_label(std::nullopt), "unknown");
}

TEST(ClassifyByCodeLists, FirstListWins) {
  // Matching ignores case but does not trim. The value "in" is in both lists and yields 0 because
  // the first list is asked first; 2 means no match. An empty value matches only a list that
  // contains an empty entry.
  const std::vector<std::string> first = {"I", "IN"}, second = {"U", "in"};
  EXPECT_EQ(classify_by_code_lists("in", first, second), 0);
  EXPECT_EQ(classify_by_code_lists("u", first, second), 1);
  EXPECT_EQ(classify_by_code_lists(" u", first, second), 2);
  EXPECT_EQ(classify_by_code_lists("i ", first, second), 2);
  EXPECT_EQ(classify_by_code_lists(std::nullopt, first, second), 2);
  EXPECT_EQ(classify_by_code_lists("x", {}, {}), 2);
  EXPECT_EQ(classify_by_code_lists("", {}, {}), 2);
  EXPECT_EQ(classify_by_code_lists("", {""}, {}), 0);
}

TEST(Dates, AddDaysAndRoundTrips) {
  struct Case {
    std::int32_t days;
    const char* date;
  };
  // The table covers leap day rules (2000 has a 29 February, 1900 and 2100 do not), days before
  // 1970, and year 0, which directly precedes year 1. Years past 9999 are written with a plus
  // sign.
  const Case cases[] = {
      {0, "1970-01-01"},      {-1, "1969-12-31"},     {11016, "2000-02-29"},  {-3653, "1960-01-01"},
      {-25508, "1900-03-01"}, {47540, "2100-02-28"},  {-719162, "0001-01-01"}, {2932896, "9999-12-31"},
      {-719163, "0000-12-31"}, {2932897, "+10000-01-01"},
  };
  for (const auto& c : cases) {
    auto d = add_days(c.days);
    ASSERT_TRUE(d) << c.days;
    EXPECT_EQ(d->to_string(), c.date);
    EXPECT_EQ(days_from_civil(*d), c.days);
  }
  // The edges of the supported calendar, and beyond.
  auto lo = civil_from_days(min_supported_days());
  auto hi = civil_from_days(max_supported_days());
  ASSERT_TRUE(lo && hi);
  EXPECT_EQ(lo->to_string(), "-262143-01-01");
  EXPECT_EQ(hi->to_string(), "+262142-12-31");
  EXPECT_FALSE(civil_from_days(min_supported_days() - 1));
  EXPECT_FALSE(civil_from_days(max_supported_days() + 1));
  // The argument itself fits 32 bits, but some 2.1 billion days are millions of years, far past
  // the last supported one.
  auto overflow = add_days(std::numeric_limits<std::int32_t>::max());
  ASSERT_FALSE(overflow);
  EXPECT_NE(overflow.error().message().find("date addition overflowed"), std::string::npos);
  EXPECT_FALSE(add_days(std::numeric_limits<std::int32_t>::min()));
  // Every day of a few centuries, and of the first and last thousands of
  // years of the calendar, round-trips and steps by one; so does a day in
  // every 997 across the whole calendar.
  const auto round_trips = [](std::int64_t from, std::int64_t to, std::int64_t step) {
    Date prev = *civil_from_days(from);
    for (std::int64_t z = from + step; z <= to; z += step) {
      const Date d = *civil_from_days(z);
      ASSERT_EQ(days_from_civil(d), z);
      ASSERT_LT(prev, d);
      const CivilDate f = civil_from_days_unchecked(z);
      ASSERT_EQ(Date(static_cast<std::int32_t>(f.year), static_cast<std::uint8_t>(f.month),
                     static_cast<std::uint8_t>(f.day)),
                d);
      prev = d;
    }
  };
  round_trips(-200000, 200000, 1);
  round_trips(min_supported_days(), min_supported_days() + 500000, 1);
  round_trips(max_supported_days() - 500000, max_supported_days(), 1);
  // The step 997 shares no factor with the 146097 days of a 400-year cycle, so the samples drift
  // through all positions in the cycle. It takes about 192,000 steps instead of 191 million.
  round_trips(min_supported_days(), max_supported_days(), 997);
}

TEST(Dates, SasEpochAndUncheckedCivilFields) {
  // 1960-01-01 is SAS day 0 and SAS second 0.
  auto epoch = civil_from_days(kSasEpochDays);
  ASSERT_TRUE(epoch);
  EXPECT_EQ(epoch->to_string(), "1960-01-01");
  EXPECT_EQ(days_from_civil(1960, 1, 1), kSasEpochDays);
  // Ten years of 365 days plus the leap days of 1960, 1964 and 1968 are 3653 days, and 3653 *
  // 86400 = 315619200.
  EXPECT_EQ(kSasEpochSeconds, -315619200);
  // The unchecked fields agree with the checked date inside the range and go
  // on beyond it.
  struct Case {
    std::int64_t days;
    std::int64_t year;
    unsigned month, day;
  };
  const Case cases[] = {
      {0, 1970, 1, 1},
      {-3653, 1960, 1, 1},
      {11016, 2000, 2, 29},
      {-719163, 0, 12, 31},
      {max_supported_days() + 1, 262143, 1, 1},
      {min_supported_days() - 1, -262144, 12, 31},
  };
  for (const auto& c : cases) {
    const CivilDate f = civil_from_days_unchecked(c.days);
    EXPECT_EQ(f.year, c.year) << c.days;
    EXPECT_EQ(f.month, c.month) << c.days;
    EXPECT_EQ(f.day, c.day) << c.days;
    EXPECT_EQ(days_from_civil(f.year, f.month, f.day), c.days);
  }
}

TEST(Dates, ParseAndSplit) {
  EXPECT_EQ(parse_iso_date("2000-02-29"), (Date{2000, 2, 29}));
  EXPECT_EQ(parse_iso_date("-0001-12-31"), (Date{-1, 12, 31}));
  EXPECT_EQ(parse_iso_date("+10000-01-01"), (Date{10000, 1, 1}));
  // Month and day need two digits, the dashes are required and nothing may follow. The last entry
  // has a valid shape, but its year lies outside the calendar.
  for (const char* bad : {"1999-02-29", "2000-13-01", "2000-1-01", "20000101", "", "2000-01-01x", "300000-01-01"}) {
    EXPECT_EQ(parse_iso_date(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(Date({-1, 12, 31}).to_string(), "-0001-12-31");
  auto s = split_unix_millis(-1);
  // The split rounds towards the past: -1 is the last millisecond of day -1, not millisecond -1 of
  // day 0, so millis_of_day stays non-negative.
  EXPECT_EQ(s.days, -1);
  EXPECT_EQ(s.millis_of_day, 86399999);
  s = split_unix_millis(86400000);
  EXPECT_EQ(s.days, 1);
  EXPECT_EQ(s.millis_of_day, 0);
}

TEST(Text, TrimWidthAndCase) {
  struct Case {
    const char* in;
    const char* trimmed;
  };
  const Case cases[] = {
      {"  a b  ", "a b"}, {"\t\n\r a\v\f", "a"}, {"\u00a0x\u2003", "x"}, {"\u3000\u2028y\u0085", "y"},
      {"\u200bz", "\u200bz"},  // zero width space is not white space
      {"", ""},           {"   ", ""},
      // ASCII and other white space mixed in the runs at both ends
      {" \t\u00a0 \u3000x y\u2003 \n  ", "x y"}, {"  \u00e9  ", "\u00e9"}, {"\u00a0 \u00a0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.trimmed) << c.in;
  EXPECT_EQ(trim_unicode("\xff "), "\xff");
  // Every ASCII character at either end trims exactly when it is Unicode
  // white space (the ASCII ends take a shortcut).
  for (int c = 1; c < 0x80; ++c) {
    const std::string one(1, static_cast<char>(c));
    // The expectation comes from the general classification, so the ASCII shortcut in the trimming
    // cannot disagree with it unnoticed.
    const bool white = is_unicode_whitespace(static_cast<char32_t>(c));
    EXPECT_EQ(trim_unicode(one + "x"), white ? "x" : one + "x") << c;
    EXPECT_EQ(trim_unicode("x" + one), white ? "x" : "x" + one) << c;
    // A character that is not white space shields the no-break space behind it, which must then
    // stay; a white one lets trimming go on through both.
    EXPECT_EQ(trim_unicode(one + "\u00a0x" + one), white ? "x" : one + "\u00a0x" + one) << c;
  }
  EXPECT_TRUE(is_blank(" \u00a0"));
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("日本"), 4u);
  EXPECT_EQ(display_width("\xef\xbc\xa1"), 2u);  // full-width A
  EXPECT_EQ(display_width("a\u0301"), 1u);
  EXPECT_EQ(display_width("\U0001F600"), 2u);
  EXPECT_EQ(unicode_lower("ÅRHUS İ"), "århus i̇");
  EXPECT_EQ(ascii_lower("ÅBC"), "Åbc");
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_FALSE(is_valid_utf8("\xc3"));
}
