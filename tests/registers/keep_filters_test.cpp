/*
 * Checks the keep filters one row at a time: event rows through a table of filter, person and
 * date, then an MFR and a BEF record whose fields are changed between expectations, so the order
 * of those lines matters. The filters only point to the person sets and birth dates, which
 * therefore stay alive for the whole test.
 */
#include <gtest/gtest.h>

#include "registers/keep_filters.h"

namespace korvane::registers {
namespace {

// The result is dereferenced unchecked, so pass real calendar dates only.
Date d(int y, unsigned m, unsigned day) { return *make_date(y, m, day); }

TEST(KeepEventRecord, Table) {
  const PersonSet cohort{"123", "456"};
  // An empty set keeps nobody, whereas a filter with no set at all skips the person test.
  const PersonSet empty;
  // Born 2010-03-15, this person is still 4 on 2015-03-14 and turns 5 the next day, which puts the
  // two dates on either side of max_age 4. An event in 2009 gives a negative age, below min_age 0.
  const BirthDateMap births{{"123", d(2010, 3, 15)}};
  struct Case {
    const char* name;
    EventKeepFilter filter;
    const char* person;
    std::optional<Date> date;
    bool keep;
  };
  const Case cases[] = {
      {"no settings", {}, "x", d(2015, 1, 1), true},
      {"blank id", {}, "   ", d(2015, 1, 1), false},
      {"id padded not in set", {.persons = &cohort}, " 123 ", d(2015, 1, 1), false},
      {"id in set", {.persons = &cohort}, "123", d(2015, 1, 1), true},
      {"empty set", {.persons = &empty}, "123", d(2015, 1, 1), false},
      {"year upper bound inclusive", {.min_year = 2000, .max_year = 2010}, "1", d(2010, 12, 31), true},
      {"year above", {.min_year = 2000, .max_year = 2010}, "1", d(2011, 1, 1), false},
      {"year below", {.min_year = 2000}, "1", d(1999, 12, 31), false},
      {"no date skips year test", {.min_year = 2000}, "1", std::nullopt, true},
      {"age 5 over max 4", {.max_age = 4, .birth_dates = &births}, "123", d(2015, 3, 15), false},
      {"age 4 at max 4", {.max_age = 4, .birth_dates = &births}, "123", d(2015, 3, 14), true},
      {"not in birth map", {.max_age = 0, .birth_dates = &births}, "456", d(2015, 3, 15), true},
      {"no event date", {.max_age = 0, .birth_dates = &births}, "123", std::nullopt, true},
      {"negative age", {.min_age = 0, .birth_dates = &births}, "123", d(2009, 1, 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_event_record(c.filter, c.person, c.date), c.keep) << c.name;
}

TEST(KeepMfrAndBefRecord, Table) {
  const PersonSet cohort{"1"};
  const PersonSet empty;
  MfrRecord mfr;
  mfr.person_id = "1";
  mfr.year = 2000;
  EXPECT_TRUE(keep_mfr_record({.min_year = 2000, .max_year = 2005}, mfr));
  EXPECT_FALSE(keep_mfr_record({.min_year = 2001}, mfr));
  EXPECT_FALSE(keep_mfr_record({.max_year = 1999}, mfr));
  EXPECT_TRUE(keep_mfr_record({.persons = &cohort}, mfr));
  EXPECT_FALSE(keep_mfr_record({.persons = &empty}, mfr));
  // A blank id is dropped even when the filter sets no limits.
  mfr.person_id = "   ";
  EXPECT_FALSE(keep_mfr_record({}, mfr));

  BefRecord bef;
  bef.person_id = "1";
  // The recorded 7 and the 3 that follows from the birth date fall on opposite sides of the
  // maximum of 5, so the result tells which one was used.
  bef.age = 7;
  bef.birth_date = d(2012, 1, 1);
  const Date ref = d(2015, 12, 31);
  EXPECT_FALSE(age_year_bounds(bef, ref, std::nullopt, 5));  // the recorded age wins
  bef.age.reset();
  EXPECT_TRUE(age_year_bounds(bef, ref, std::nullopt, 5));  // 3 from the birth date
  EXPECT_TRUE(age_year_bounds(bef, std::nullopt, 4, 5));    // no reference date
  // The fourth birthday is 2016-01-01, one day after the reference date, so the age is 3 and
  // misses the minimum of 4.
  EXPECT_FALSE(age_year_bounds(bef, ref, 4, std::nullopt));
  EXPECT_TRUE(keep_bef_record({.persons = &cohort, .reference_date = ref, .max_age = 5}, bef));
  EXPECT_FALSE(keep_bef_record({.persons = &empty}, bef));
  bef.person_id = "2";
  EXPECT_FALSE(keep_bef_record({.persons = &cohort}, bef));
}

}  // namespace
}  // namespace korvane::registers
