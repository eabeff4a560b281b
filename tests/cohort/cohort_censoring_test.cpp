// Censoring: the migration state machine, the censoring rule, and the step
// with hand-made vital results.
#include <gtest/gtest.h>

#include "artifacts/artifact_catalog.h"
#include "cohort/cohort_base.h"
#include "cohort/cohort_step.h"
#include "cohort_fixtures.h"
#include "registers/migration_membership.h"

namespace korvane::cohort {
namespace {

using namespace korvane::cohort::testing;

// Pins down how migration events and death dates turn into a censoring date and reason per child.
// The scan and the date rule are pure functions, so tables of cases drive them directly. The step
// tests write a small cohort base into a temporary directory, run build_cohort_censoring over it
// with vital results built in memory, then read its output back. Records made here all carry
// person "A"; the step files them by the key of events_by_person, so the same helper serves person
// B too.
registers::VndsRecord event(const char* code, std::optional<registers::Date> date) {
  registers::VndsRecord r;
  r.person_id = "A";
  if (code) r.event_code = code;
  r.event_date = date;
  return r;
}

// Matching against these codes ignores letter case but does not trim: "u" counts as an emigration
// below, " U" does not.
const std::vector<std::string> kIn = {"I"};
const std::vector<std::string> kOut = {"U"};

// Eligibility needs residence at birth or a return after it, while the reported emigration is one
// dated on or after birth. Leaving in 2003 before a 2004 birth gives not eligible and no date;
// coming back in 2005 makes the child eligible.
TEST(CensoringStateMachine, CasesOfTheRules) {
  const auto birth = ymd(2004, 6, 1);
  struct Case {
    const char* name;
    std::vector<registers::VndsRecord> events;
    // Without re-entry the first emigration after birth is final, so out 2005, in 2006, out 2008
    // reports 2005. With re-entry the scan follows the whole history: the same events report 2008
    // and end as not eligible.
    bool reentry;
    bool eligible;
    std::optional<registers::Date> emigration;
  };
  // Events must be taken in date order, not list order: one re-entry case lists 2008, 2006, 2005
  // and still expects 2008. On equal dates the listed order decides, so immigration then
  // emigration ends outside the country and the reverse ends inside.
  const std::vector<Case> cases = {
      {"no events", {}, false, true, std::nullopt},
      {"undated emigration ignored", {event("U", std::nullopt)}, false, true, std::nullopt},
      {"emigration on the birth date", {event("U", birth)}, false, true, birth},
      {"code in another letter case", {event("u", ymd(2006, 1, 1))}, false, true, ymd(2006, 1, 1)},
      {"code with a leading blank", {event(" U", ymd(2006, 1, 1))}, false, true, std::nullopt},
      {"emigration before birth only", {event("U", ymd(2003, 1, 1))}, false, false, std::nullopt},
      {"emigrated before birth, back after", {event("U", ymd(2003, 1, 1)), event("I", ymd(2005, 1, 1))}, false, true,
       std::nullopt},
      {"out, in, out without re-entry",
       {event("U", ymd(2005, 3, 1)), event("I", ymd(2006, 3, 1)), event("U", ymd(2008, 3, 1))}, false, true,
       ymd(2005, 3, 1)},
      {"out, in, out with re-entry",
       {event("U", ymd(2008, 3, 1)), event("I", ymd(2006, 3, 1)), event("U", ymd(2005, 3, 1))}, true, false,
       ymd(2008, 3, 1)},
      {"out, in with re-entry", {event("U", ymd(2005, 3, 1)), event("I", ymd(2006, 3, 1))}, true, true,
       ymd(2005, 3, 1)},
      {"out twice without return, re-entry", {event("U", ymd(2005, 3, 1)), event("U", ymd(2007, 3, 1))}, true, false,
       ymd(2007, 3, 1)},
      {"same day: immigration listed first", {event("I", ymd(2006, 1, 1)), event("U", ymd(2006, 1, 1))}, true, false,
       ymd(2006, 1, 1)},
      {"same day: emigration listed first", {event("U", ymd(2006, 1, 1)), event("I", ymd(2006, 1, 1))}, true, true,
       ymd(2006, 1, 1)},
  };
  for (const auto& c : cases) {
    const auto [eligible, emigration] = registers::scan_keyed_code_membership(c.events, birth, kIn, kOut, c.reentry);
    // The name labels a failure, since the loop carries on to the other cases.
    EXPECT_EQ(eligible, c.eligible) << c.name;
    EXPECT_EQ(emigration, c.emigration) << c.name;
  }
}

// The earlier date wins and a tie goes to death. With death on 2010-05-05, emigration on
// 2010-05-04 censors by emigration, while the same day or 2011-01-01 censors by death.
TEST(CensoringRule, DeathAgainstEmigration) {
  const auto d = ymd(2010, 5, 5);
  struct Case {
    std::optional<registers::Date> death, emigration, date;
    CensorReason reason;
  };
  const Case cases[] = {{std::nullopt, std::nullopt, std::nullopt, CensorReason::None},
                        {std::nullopt, d, d, CensorReason::Emigration},
                        {d, std::nullopt, d, CensorReason::Death},
                        {d, ymd(2010, 5, 4), ymd(2010, 5, 4), CensorReason::Emigration},
                        {d, d, d, CensorReason::Death},
                        {d, ymd(2011, 1, 1), d, CensorReason::Death}};
  for (const auto& c : cases) {
    const auto [date, reason] = censor_by(c.death, c.emigration);
    EXPECT_EQ(date, c.date);
    EXPECT_EQ(reason, c.reason);
  }
}

class CensoringStep : public TempDir {
 protected:
  // Returns void because the fatal assertions inside can only be used in a void function.
  void write_base(const std::vector<CohortBaseRow>& rows) {
    auto w = CohortBaseBatchWriter::create(artifacts::artifact_path(dir_, kCohortBaseFile));
    ASSERT_TRUE(w);
    for (const auto& r : rows) ASSERT_TRUE(w->append_row(r));
    ASSERT_TRUE(w->finish());
  }
  static CohortBaseRow row(std::string id, registers::Date ref, std::optional<registers::Date> birth) {
    CohortBaseRow r;
    r.person_id = std::move(id);
    r.reference_date = ref;
    r.birth_date = birth;
    return r;
  }
};

// Six rows hold four persons. C has no birth date and drops out, leaving three children. A and B
// emigrate only after birth and D has no events, so all three still count as eligible residents.
TEST_F(CensoringStep, OneRowPerChildWithPerChildCounts) {
  write_base({row("A", ymd(2019, 1, 1), ymd(2015, 1, 1)), row("B", ymd(2019, 1, 1), ymd(2016, 1, 1)),
              row("C", ymd(2019, 1, 1), std::nullopt), row("A", ymd(2020, 1, 1), ymd(2015, 1, 1)),
              row("D", ymd(2020, 1, 1), ymd(2017, 1, 1)), row("B", ymd(2020, 1, 1), ymd(2016, 1, 1))});
  vital::VitalStatusInputs vital;
  vital.immigration_codes = kIn;
  vital.emigration_codes = kOut;
  vital.deaths.death_dates = {{"A", ymd(2018, 1, 1)}, {"D", ymd(2019, 1, 1)}};
  // The migration result is optional; it has to be engaged before events can be filed in it.
  vital.vnds.emplace();
  vital.vnds->events_by_person["A"] = {event("U", ymd(2018, 1, 1))};
  vital.vnds->events_by_person["B"] = {event("U", ymd(2017, 1, 1))};
  auto built = build_cohort_censoring(dir_, vital);
  ASSERT_TRUE(built) << built.error().to_string();
  // The outer result reports failure, the inner one is empty when there was nothing to censor, so
  // both are checked before the counts are read.
  ASSERT_TRUE(*built);
  EXPECT_EQ((*built)->children, 3u);
  EXPECT_EQ((*built)->deaths, 2u);       // A (same day as emigration), D
  EXPECT_EQ((*built)->emigrations, 1u);  // B
  EXPECT_EQ((*built)->eligible_residents, 3u);
  auto rows = read_cohort_censoring(dir_);
  ASSERT_TRUE(rows);
  // Fatal, because the indexing below needs three rows. They come in order of first appearance: A,
  // B, D.
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].person_id, "A");
  EXPECT_EQ((*rows)[0].censor_reason, CensorReason::Death);
  EXPECT_EQ((*rows)[0].censor_date, ymd(2018, 1, 1));
  EXPECT_EQ((*rows)[1].person_id, "B");
  EXPECT_EQ((*rows)[1].censor_reason, CensorReason::Emigration);
  // The index date is the child's birth date, not the reference date of a row.
  EXPECT_EQ((*rows)[1].index_date, ymd(2016, 1, 1));
  EXPECT_EQ((*rows)[2].person_id, "D");
}

// Two routes lead to an empty success: no cohort base at all, and a base whose only child lacks a
// birth date. Either way a file left by an earlier run must go, or later readers would take it for
// the current result.
TEST_F(CensoringStep, NothingToCensorRemovesEarlierFile) {
  const auto file = artifacts::artifact_path(dir_, kCohortCensoringFile);
  write_text(file, "earlier run");
  auto none = build_cohort_censoring(dir_, vital::VitalStatusInputs{});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(file));

  write_base({row("C", ymd(2019, 1, 1), std::nullopt)});
  // Put back because the first call has just removed it.
  write_text(file, "earlier run");
  none = build_cohort_censoring(dir_, vital::VitalStatusInputs{});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(file));
}

// A missing base is a normal outcome, but one that exists and cannot be parsed must fail, with the
// file named in the message.
TEST_F(CensoringStep, UnreadableCohortBaseIsAnError) {
  write_text(artifacts::artifact_path(dir_, kCohortBaseFile), "not parquet");
  auto r = build_cohort_censoring(dir_, vital::VitalStatusInputs{});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("cohort_base.parquet"), std::string::npos);
}

// The migration result stays unset here, which means no known emigration rather than no residents.
TEST_F(CensoringStep, WithoutMigrationRegisterEveryoneIsResident) {
  write_base({row("A", ymd(2019, 1, 1), ymd(2015, 1, 1)), row("B", ymd(2019, 1, 1), ymd(2016, 1, 1))});
  vital::VitalStatusInputs vital;
  vital.deaths.death_dates = {{"B", ymd(2018, 1, 1)}};
  auto built = build_cohort_censoring(dir_, vital);
  ASSERT_TRUE(built && *built);
  auto rows = read_cohort_censoring(dir_);
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) {
    EXPECT_TRUE(r.eligible_resident);
    EXPECT_FALSE(r.emigration_date);
  }
  // A child with nothing to censor still gets a row, with reason None.
  EXPECT_EQ((*rows)[0].censor_reason, CensorReason::None);
  EXPECT_EQ((*rows)[1].censor_reason, CensorReason::Death);
}

// The one read of the cohort base: children in order of first appearance
// with the birth date of the latest reference date (the later row on a tie),
// blank identifiers kept for censoring but out of the lookups; censoring from
// the handed children writes the same file as censoring that reads the base.
TEST_F(CensoringStep, PersonsReadOnceFeedLookupsAndCensoring) {
  // B keeps 2016-02-02 because its 2020 row outranks the 2019 row that follows. A moves from
  // 2015-01-01 to 2015-03-03 with the 2020 row, then to 2015-04-04 on the tie.
  write_base({row("B", ymd(2020, 1, 1), ymd(2016, 2, 2)), row("A", ymd(2019, 1, 1), ymd(2015, 1, 1)),
              row("B", ymd(2019, 1, 1), ymd(2016, 1, 1)), row("A", ymd(2020, 1, 1), ymd(2015, 3, 3)),
              row("E", ymd(2019, 1, 1), std::nullopt), row("A", ymd(2020, 1, 1), ymd(2015, 4, 4)),
              row(" ", ymd(2019, 1, 1), ymd(2014, 1, 1))});
  auto persons = read_cohort_persons(dir_);
  ASSERT_TRUE(persons) << persons.error().to_string();
  ASSERT_TRUE(*persons);
  // E has no birth date, so it appears among the identifiers but not among the children; the blank
  // identifier is the opposite case.
  const std::vector<CohortChild> expected = {
      {"B", ymd(2016, 2, 2)}, {"A", ymd(2015, 4, 4)}, {" ", ymd(2014, 1, 1)}};
  EXPECT_EQ((*persons)->children, expected);
  EXPECT_EQ((*persons)->ids, (registers::PersonSet{"A", "B", "E"}));
  EXPECT_EQ((*persons)->birth_dates, (registers::BirthDateMap{{"A", ymd(2015, 4, 4)}, {"B", ymd(2016, 2, 2)}}));

  vital::VitalStatusInputs vital;
  vital.deaths.death_dates = {{"A", ymd(2018, 1, 1)}};
  ASSERT_TRUE(build_cohort_censoring(dir_, vital));
  // Taken before the second call, which overwrites the same file.
  const auto read_itself = read_bytes(artifacts::artifact_path(dir_, kCohortCensoringFile));
  ASSERT_TRUE(build_cohort_censoring(dir_, vital, &(*persons)->children));
  EXPECT_EQ(read_bytes(artifacts::artifact_path(dir_, kCohortCensoringFile)), read_itself);
  auto rows = read_cohort_censoring(dir_);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[1].person_id, "A");
  EXPECT_EQ((*rows)[1].censor_reason, CensorReason::Death);
}

}  // namespace
}  // namespace korvane::cohort
