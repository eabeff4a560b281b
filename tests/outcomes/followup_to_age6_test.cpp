/*
 * Checks the follow-up of children to their sixth birthday, from the rule for one child up to the
 * summary tables and their CSV text. Follow-up ends by a censoring row, else by vital inputs, else
 * with the register, and the status depends on whether that end falls before the birthday. The
 * summary tests join cohort, censoring and outcome rows by person id and compare tables with
 * values worked out here. One large test also writes a cohort to Parquet, reads it back and
 * expects the same tables as from memory, on one thread and many.
 */
#include "outcomes/followup_to_age6.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <oneapi/tbb/task_arena.h>

#include "artifacts/artifact_catalog.h"
#include "artifacts/artifact_writer.h"
#include "columnar/builder.h"
#include "outcomes/csv_rows.h"
#include "registers/migration_membership.h"
#include "support/test_files.h"

namespace korvane::outcomes {
namespace {

using registers::Date;

// Dereferences make_date unchecked, so the arguments must form a real date.
Date d(int y, int m, int day) { return *registers::make_date(y, m, day); }

using korvane::test_support::slurp;

// Owns one directory for the life of a test: created empty, removed with its contents at the end.
// Do not copy it, since each copy would remove the same path.
class TempDir {
 public:
  TempDir() {
    // The process id separates test programs running at once, and the counter separates
    // directories within one process. The counter is a plain int, so make these objects from one
    // thread.
    path_ = std::filesystem::temp_directory_path() /
            ("korvane_outcomes_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    // A process id can come round again, so a directory left by an earlier run is cleared first.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(SixthBirthday, LeapDayAndOrdinaryBirthdays) {
  // A leap year plus six is not a leap year, so a child born on 29 February has no such day to
  // reach. The rule takes 28 February instead, as for 2012 and 2018.
  EXPECT_EQ(sixth_birthday(d(2012, 2, 29)), d(2018, 2, 28));
  EXPECT_EQ(sixth_birthday(d(2015, 6, 10)), d(2021, 6, 10));
  EXPECT_EQ(sixth_birthday(d(2013, 2, 28)), d(2019, 2, 28));
  EXPECT_EQ(sixth_birthday(d(2013, 12, 31)), d(2019, 12, 31));
}

// Builds a row for person P with the index date 15 March 2010; tests with other persons overwrite
// the id. Eligibility does not affect the censor date, so an ineligible row may still carry one.
CohortCensoringRow censor_row(bool eligible, std::optional<Date> death, std::optional<Date> emigration) {
  CohortCensoringRow row;
  row.person_id = "P";
  row.index_date = d(2010, 3, 15);
  row.eligible_resident = eligible;
  row.death_date = death;
  row.emigration_date = emigration;
  // As the censoring step records it: the earlier date, death on a tie.
  if (death && (!emigration || *death <= *emigration)) {
    row.censor_date = death;
    row.censor_reason = CensorReason::Death;
  } else if (emigration) {
    row.censor_date = emigration;
    row.censor_reason = CensorReason::Emigration;
  }
  return row;
}

registers::VndsRecord event(Date date, std::string code) {
  registers::VndsRecord r;
  r.person_id = "P";
  r.event_date = date;
  r.event_code = std::move(code);
  return r;
}

TEST(FollowupStatus, EveryStatusAroundTheSixthBirthday) {
  const Date birth = d(2010, 3, 15);
  const Date sixth = d(2016, 3, 15);
  const Date admin = d(2020, 12, 31);
  using S = FollowupStatus;
  struct Case {
    std::string name;
    std::optional<CohortCensoringRow> row;
    Date admin_end;
    FollowupOutcome expected;
  };
  // The expected date is the earlier of the censor date and the register's end, whatever the
  // status. An ineligible child keeps that status; otherwise a censor date before the birthday
  // gives its reason, and one on the birthday or later leaves full follow-up if the register
  // reaches the birthday. So emigration on 14 March 2016 censors, and on 15 March it does not.
  const std::vector<Case> with_row = {
      {"death before", censor_row(true, d(2014, 1, 1), std::nullopt), admin, {d(2014, 1, 1), S::CensoredDeath}},
      {"death on", censor_row(true, sixth, std::nullopt), admin, {sixth, S::FullFollowup}},
      {"death after", censor_row(true, d(2017, 1, 1), std::nullopt), admin, {d(2017, 1, 1), S::FullFollowup}},
      {"emigration before", censor_row(true, std::nullopt, d(2016, 3, 14)), admin,
       {d(2016, 3, 14), S::CensoredEmigration}},
      {"emigration on", censor_row(true, std::nullopt, sixth), admin, {sixth, S::FullFollowup}},
      {"emigration after", censor_row(true, std::nullopt, d(2019, 1, 1)), admin, {d(2019, 1, 1), S::FullFollowup}},
      {"ineligible", censor_row(false, d(2011, 1, 1), std::nullopt), admin, {d(2011, 1, 1), S::IneligibleResident}},
      {"censored on the birthday, register ends before", censor_row(true, sixth, std::nullopt), d(2015, 12, 31),
       {d(2015, 12, 31), S::AdministrativelyTruncated}},
      {"emigration then death", censor_row(true, d(2013, 1, 1), d(2012, 1, 1)), admin,
       {d(2012, 1, 1), S::CensoredEmigration}},
      {"nothing, register ends before", censor_row(true, std::nullopt, std::nullopt), d(2015, 12, 31),
       {d(2015, 12, 31), S::AdministrativelyTruncated}},
      {"nothing", censor_row(true, std::nullopt, std::nullopt), admin, {admin, S::FullFollowup}},
  };
  for (const auto& c : with_row) {
    SCOPED_TRACE(c.name);
    // A non-null pointer selects the censoring row, and the null vital inputs show that the row
    // alone is enough.
    EXPECT_EQ(followup_status_to_age6("P", birth, sixth, c.admin_end, &*c.row, nullptr), c.expected);
  }

  // Without a censoring row: the vital inputs, death tested first.
  vital::VitalStatusInputs vital;
  vital.immigration_codes = {"I"};
  vital.emigration_codes = {"U"};
  vital.vnds.emplace();
  // The cases share vital, so the lambda clears both maps first; otherwise the death of one case
  // would carry over to the next. An absent death or an empty event list leaves no entry for P.
  auto outcome = [&](std::optional<Date> death, std::vector<registers::VndsRecord> events, Date admin_end) {
    vital.deaths.death_dates.clear();
    vital.vnds->events_by_person.clear();
    if (death) vital.deaths.death_dates["P"] = *death;
    if (!events.empty()) vital.vnds->events_by_person["P"] = std::move(events);
    return followup_status_to_age6("P", birth, sixth, admin_end, nullptr, &vital);
  };
  // Date and status come from different events here: the emigration of 2012 is earlier and gives
  // the date, but a death before the birthday is tested first and gives the status. The censoring
  // row above with the same two dates reports emigration instead. The lower-case u counts as U.
  EXPECT_EQ(outcome(d(2013, 1, 1), {event(d(2012, 1, 1), "u")}, admin),
            (FollowupOutcome{d(2012, 1, 1), S::CensoredDeath}));
  EXPECT_EQ(outcome(d(2014, 1, 1), {}, admin), (FollowupOutcome{d(2014, 1, 1), S::CensoredDeath}));
  EXPECT_EQ(outcome(sixth, {}, admin), (FollowupOutcome{sixth, S::FullFollowup}));
  EXPECT_EQ(outcome(std::nullopt, {event(d(2015, 1, 1), "U")}, admin),
            (FollowupOutcome{d(2015, 1, 1), S::CensoredEmigration}));
  EXPECT_EQ(outcome(std::nullopt, {event(sixth, "U")}, admin), (FollowupOutcome{sixth, S::FullFollowup}));
  EXPECT_EQ(outcome(std::nullopt, {event(d(2018, 1, 1), "U")}, admin), (FollowupOutcome{d(2018, 1, 1), S::FullFollowup}));
  // A code with a leading blank is no emigration.
  EXPECT_EQ(outcome(std::nullopt, {event(d(2015, 1, 1), " U")}, admin), (FollowupOutcome{admin, S::FullFollowup}));
  // Emigrated before birth and never back: not resident.
  EXPECT_EQ(outcome(std::nullopt, {event(d(2009, 1, 1), "U")}, admin),
            (FollowupOutcome{admin, S::IneligibleResident}));
  EXPECT_EQ(outcome(std::nullopt, {}, d(2015, 1, 1)), (FollowupOutcome{d(2015, 1, 1), S::AdministrativelyTruncated}));

  // Without both.
  EXPECT_EQ(followup_status_to_age6("P", birth, sixth, sixth, nullptr, nullptr), (FollowupOutcome{sixth, S::FullFollowup}));
  // One day less of register turns full follow-up into truncation; an end on the birthday itself,
  // as above, is enough.
  EXPECT_EQ(followup_status_to_age6("P", birth, sixth, d(2016, 3, 14), nullptr, nullptr),
            (FollowupOutcome{d(2016, 3, 14), S::AdministrativelyTruncated}));
}

TEST(ScanKeyedCodeMembership, ReentryKeepsTheLastEmigration) {
  const Date index = d(2010, 1, 1);
  const std::vector<std::string> in = {"I"};
  const std::vector<std::string> out = {"U"};
  // Listed out of date order, so the result must follow the dates and not the positions.
  const std::vector<registers::VndsRecord> events = {event(d(2014, 1, 1), "U"), event(d(2012, 1, 1), "U"),
                                                     event(d(2013, 1, 1), "I")};
  EXPECT_EQ(registers::scan_keyed_code_membership(events, index, in, out, false), std::make_pair(true, std::optional(d(2012, 1, 1))));
  // The last argument changes both parts of the pair. With false the scan reports the emigration
  // of 2012; with true it reports the one of 2014, which follows the return in 2013, and the first
  // part becomes false.
  EXPECT_EQ(registers::scan_keyed_code_membership(events, index, in, out, true), std::make_pair(false, std::optional(d(2014, 1, 1))));
  EXPECT_EQ(registers::scan_keyed_code_membership({}, index, in, out, false), std::make_pair(true, std::optional<Date>()));
}

CohortBaseRow base(std::string person, Date reference, std::optional<int> sex, std::optional<Date> birth) {
  return CohortBaseRow{std::move(person), reference, sex, birth};
}

KvrResultRow outcome_row(std::string person, std::optional<Date> first, std::optional<std::string> chapter) {
  KvrResultRow row;
  row.person_id = std::move(person);
  row.first_kvr_date = first;
  row.first_kvr_chapter = std::move(chapter);
  return row;
}

// One of the two names contains a comma and the other does not, so the CSV checks below see both a
// bare and a quoted field.
const char* const kRespiratory = "X Diseases of the respiratory system";
const char* const kEndocrine = "IV Endocrine, nutritional and metabolic diseases";

TEST(SummarizeFollowup, SmallCohortTables) {
  // The latest reference date, 31 December 2020, acts as the end of the register. A and B turn six
  // before it, C would turn six on 10 June 2021 and is truncated, and D dies in 2016. E has no
  // birth date and is left out, so four children remain.
  const std::vector<CohortBaseRow> cohort = {
      base("A", d(2018, 12, 31), 1, d(2012, 2, 29)),
      base("B", d(2018, 12, 31), 2, d(2014, 6, 10)),
      base("E", d(2018, 12, 31), 1, std::nullopt),
      base("A", d(2020, 12, 31), 2, d(2012, 2, 29)),  // the last row of a person gives its sex
      base("C", d(2020, 12, 31), std::nullopt, d(2015, 6, 10)),
      base("D", d(2020, 12, 31), 1, d(2014, 1, 1)),
  };
  CohortCensoringRow death = censor_row(true, d(2016, 5, 5), std::nullopt);
  death.person_id = "D";
  const std::vector<KvrResultRow> outcomes = {
      outcome_row("A", d(2013, 3, 1), kRespiratory),
      outcome_row("B", d(2014, 6, 9), std::nullopt),  // before birth: no age
      outcome_row("C", d(2021, 7, 1), kEndocrine),    // after the register ends and the sixth birthday
      outcome_row("E", d(2015, 1, 1), kRespiratory),  // no birth date: ignored
      outcome_row("Z", d(2015, 1, 1), kRespiratory),  // not in the cohort: ignored
      outcome_row("D", std::nullopt, kRespiratory),   // no first date: ignored
  };
  // D alone has a censoring row, and there are no vital inputs, so A, B and C are judged by the
  // end of the register.
  const auto tables = summarize_followup(cohort, std::vector<CohortCensoringRow>{death}, outcomes, nullptr);
  ASSERT_TRUE(tables);

  // The proportion divides by the children with full follow-up. Of the two born in 2014 just B has
  // that, so B's diagnosis gives 1 / 1 and not 1 / 2. For 2015 the divisor is zero and the result
  // is 0.0.
  EXPECT_EQ(tables->by_birth_year, (std::vector<BirthCohortKvrByAge6Row>{
                                       {2012, 1, 1, 1, 1, 1.0}, {2014, 2, 1, 1, 1, 1.0}, {2015, 1, 0, 1, 0, 0.0}}));
  EXPECT_EQ(tables->followup_by_birth_year,
            (std::vector<BirthCohortFollowupToAge6Row>{
                {2012, 1, 1, 0, 0, 0, 0}, {2014, 2, 1, 1, 0, 0, 0}, {2015, 1, 0, 0, 0, 0, 1}}));
  // A child without a sex code goes under unknown. A is female through its last row, though its
  // first row holds 1.
  EXPECT_EQ(tables->by_birth_year_sex, (std::vector<BirthCohortKvrByAge6SexRow>{
                                           {2012, "female", 1, 1, 1, 1, 1.0},
                                           {2014, "female", 1, 1, 1, 1, 1.0},
                                           {2014, "male", 1, 0, 0, 0, 0.0},
                                           {2015, "unknown", 1, 0, 1, 0, 0.0}}));
  // A, born on 29 February 2012, is 1 on 1 March 2013, and C is 6 on 1 July 2021. B has no age but
  // stays in the divisor of three, so these shares add up to two thirds.
  EXPECT_EQ(tables->age_at_first_diagnosis,
            (std::vector<KvrAgeAtFirstDiagnosisRow>{{1, 1, 1.0 / 3.0}, {6, 1, 1.0 / 3.0}}));
  // B's absent chapter is counted under missing, so these shares add up to one. The expected order
  // is that of the bytes, which puts the lower-case missing after the upper-case names.
  EXPECT_EQ(tables->first_chapter_distribution, (std::vector<FirstKvrChapterDistributionRow>{
                                                    {kEndocrine, 1, 1.0 / 3.0},
                                                    {kRespiratory, 1, 1.0 / 3.0},
                                                    {"missing", 1, 1.0 / 3.0}}));
  // Full follow-up for A and B, death for D and truncation for C: 2 / 4 gives 0.5.
  EXPECT_EQ(tables->censoring_summary, (std::vector<KvrFollowupCensoringSummaryRow>{{4, 2, 1, 0, 0, 1, 0.5}}));

  // Eligible: A 2012-2018, B 2014-2020, C 2015-2020, D 2014-2016 (died).
  const std::vector<std::uint64_t> eligible = {1, 1, 3, 4, 4, 3, 3, 2, 2, 0};
  // New diagnoses are counted in their year whether or not a child is eligible then: C's falls in
  // 2021, where no child is, and the proportion of 1 over 0 is 0.0.
  const std::vector<std::uint64_t> fresh = {0, 1, 1, 0, 0, 0, 0, 0, 0, 1};
  // Asserted and not just expected, because the loop below indexes ten rows.
  ASSERT_EQ(tables->annual_incidence.size(), 10u);  // 2012 to 2021, the year of C's diagnosis
  for (std::size_t i = 0; i < eligible.size(); ++i) {
    const auto& row = tables->annual_incidence[i];
    SCOPED_TRACE(row.calendar_year);
    EXPECT_EQ(row.calendar_year, 2012 + static_cast<int>(i));
    EXPECT_EQ(row.eligible_children_age_0_to_5, eligible[i]);
    EXPECT_EQ(row.new_kvr_children, fresh[i]);
    EXPECT_EQ(row.incidence_proportion, proportion(fresh[i], eligible[i]));
  }

  TempDir dir;
  std::vector<std::string> written;
  ASSERT_TRUE(write_followup_tables(dir.path(), *tables, written));
  EXPECT_EQ(written, followup_table_names());
  const auto kvr = dir.path() / "kvr";
  // The name with a comma must be quoted, or it would split into two fields. 1 / 3 is written with
  // the digits that read back to the same double.
  EXPECT_EQ(slurp(kvr / "first_kvr_chapter_distribution.csv"),
            "first_kvr_chapter,children,proportion_among_kvr_positive\n"
            "\"IV Endocrine, nutritional and metabolic diseases\",1,0.3333333333333333\n"
            "X Diseases of the respiratory system,1,0.3333333333333333\n"
            "missing,1,0.3333333333333333\n");
  EXPECT_EQ(slurp(kvr / "kvr_followup_censoring_summary.csv"),
            "total_children,children_with_full_followup_to_age6,censored_death_before_age6,"
            "censored_emigration_before_age6,ineligible_resident_at_birth,administratively_truncated_before_age6,"
            "full_followup_proportion\n"
            "4,2,1,0,0,1,0.5\n");
  EXPECT_EQ(slurp(kvr / "birth_cohort_kvr_by_age6_sex.csv"),
            "birth_year,sex,total_children,children_with_full_followup_to_age6,kvr_before_age6_count,"
            "kvr_before_age6_count_full_followup,kvr_before_age6_proportion_full_followup\n"
            "2012,female,1,1,1,1,1.0\n"
            "2014,female,1,1,1,1,1.0\n"
            "2014,male,1,0,0,0,0.0\n"
            "2015,unknown,1,0,1,0,0.0\n");
  EXPECT_EQ(slurp(kvr / "birth_cohort_kvr_by_age6.csv"),
            "birth_year,total_children,children_with_full_followup_to_age6,kvr_before_age6_count,"
            "kvr_before_age6_count_full_followup,kvr_before_age6_proportion_full_followup\n"
            "2012,1,1,1,1,1.0\n2014,2,1,1,1,1.0\n2015,1,0,1,0,0.0\n");
  EXPECT_EQ(slurp(kvr / "birth_cohort_followup_to_age6.csv"),
            "birth_year,total_children,children_with_full_followup_to_age6,censored_death_before_age6,"
            "censored_emigration_before_age6,ineligible_resident_at_birth,administratively_truncated_before_age6\n"
            "2012,1,1,0,0,0,0\n2014,2,1,1,0,0,0\n2015,1,0,0,0,0,1\n");
  EXPECT_EQ(slurp(kvr / "kvr_age_at_first_diagnosis.csv"),
            "age_years,children,proportion_among_kvr_positive\n1,1,0.3333333333333333\n6,1,0.3333333333333333\n");
  const std::string annual = slurp(kvr / "annual_first_kvr_incidence.csv");
  // Compares the first three years and the last one as text; the values of the years between are
  // covered by the row checks above.
  EXPECT_TRUE(annual.starts_with("calendar_year,new_kvr_children,eligible_children_age_0_to_5,incidence_proportion\n"
                                 "2012,0,1,0.0\n2013,1,1,1.0\n2014,1,3,0.3333333333333333\n"));
  EXPECT_TRUE(annual.ends_with("\n2021,1,0,0.0\n"));
}

TEST(SummarizeFollowup, NoPositiveChildAndNoBirthDate) {
  // One child without a diagnosis: the annual table still runs from the birth year 2019 to 2020,
  // while the two tables about diagnosed children have no rows.
  const std::vector<CohortBaseRow> cohort = {base("A", d(2020, 12, 31), 1, d(2019, 5, 5))};
  const auto tables = summarize_followup(cohort, std::nullopt, {}, nullptr);
  ASSERT_TRUE(tables);
  EXPECT_TRUE(tables->age_at_first_diagnosis.empty());
  EXPECT_TRUE(tables->first_chapter_distribution.empty());
  // The annual range ends with the register's last year.
  ASSERT_EQ(tables->annual_incidence.size(), 2u);
  EXPECT_EQ(tables->annual_incidence[1], (AnnualFirstKvrIncidenceRow{2020, 0, 1, 0.0}));
  TempDir dir;
  std::vector<std::string> written;
  ASSERT_TRUE(write_followup_tables(dir.path(), *tables, written));
  EXPECT_EQ(slurp(dir.path() / "kvr" / "kvr_age_at_first_diagnosis.csv"), "");  // no header without rows
  // file_size throws for an absent file, so this also shows that an empty table still gets its
  // file.
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "kvr" / "first_kvr_chapter_distribution.csv"), 0u);

  // An empty cohort, and one in which nobody has a birth date, give a result that tests false and
  // not a set of empty tables.
  EXPECT_FALSE(summarize_followup({}, std::nullopt, {}, nullptr));
  EXPECT_FALSE(summarize_followup({base("A", d(2020, 12, 31), 1, std::nullopt)}, std::nullopt, {}, nullptr));
  EXPECT_FALSE(summarize_followup_to_age6(dir.path(), {}, nullptr));  // no cohort base file
}

// Each child's eligible years, counted directly from the rule: born on or
// before 31 December, observed and under six after 1 January.
TEST(SummarizeFollowup, EligibilityAroundNewYearsDayAndIdsOfManyLengths) {
  // Ids of different lengths and ids that differ only after their eighth
  // byte; the censoring rows come in another order, one person twice.
  const std::vector<CohortBaseRow> cohort = {
      base("123456789B", d(2020, 12, 31), 1, d(2014, 1, 1)),  // sixth birthday 1 January 2020
      base("123456789A", d(2020, 12, 31), 2, d(2015, 6, 10)),
      base("9", d(2020, 12, 31), 1, d(2013, 7, 1)),   // dies 1 January 2017
      base("10", d(2020, 12, 31), 2, d(2016, 1, 1)),  // emigrates 2 January 2018
      base("\xc3\xa5", d(2020, 12, 31), 1, d(2019, 3, 3)),
  };
  CohortCensoringRow died = censor_row(true, d(2017, 1, 1), std::nullopt);
  died.person_id = "9";
  CohortCensoringRow stale = censor_row(false, std::nullopt, std::nullopt);
  stale.person_id = "10";
  CohortCensoringRow emigrated = censor_row(true, std::nullopt, d(2018, 1, 2));
  emigrated.person_id = "10";  // the last row of a person counts
  // Person 10 has an ineligible row between two equal emigration rows, so a look-up that took the
  // middle one would show up in the summary as ineligible.
  const std::vector<CohortCensoringRow> censoring = {emigrated, died, stale, emigrated};
  // The annual range runs to the year of the last first diagnosis.
  const std::vector<KvrResultRow> outcomes = {outcome_row("123456789A", d(2020, 2, 2), kRespiratory),
                                             outcome_row("123456789", d(2016, 2, 2), kRespiratory)};
  const auto tables = summarize_followup(cohort, censoring, outcomes, nullptr);
  ASSERT_TRUE(tables);

  struct Span {
    int from;
    int to;  // last eligible year
  };
  // In cohort order. The child who turns six on 1 January 2020 is last eligible in 2019, and the
  // one who dies on 1 January 2017 in 2016. Emigration on 2 January 2018 comes a day after New
  // Year, so 2018 still counts.
  const std::vector<Span> spans = {{2014, 2019}, {2015, 2020}, {2013, 2016}, {2016, 2018}, {2019, 2020}};
  ASSERT_EQ(tables->annual_incidence.size(), 8u);  // 2013 to 2020
  for (const auto& row : tables->annual_incidence) {
    SCOPED_TRACE(row.calendar_year);
    std::uint64_t expected = 0;
    // The comparison adds 1 or 0, so expected ends as the number of spans that hold the year.
    for (const Span& span : spans) expected += span.from <= row.calendar_year && row.calendar_year <= span.to;
    EXPECT_EQ(row.eligible_children_age_0_to_5, expected);
    // The outcome for 123456789 belongs to no cohort member, though two ids begin with those
    // characters, so it must not appear in 2016.
    EXPECT_EQ(row.new_kvr_children, row.calendar_year == 2020 ? 1u : 0u);
  }
  // Full follow-up: the child born on 1 January 2014. Death: person 9. Emigration: person 10. The
  // children born in 2015 and 2019 turn six after 2020 and are truncated. 1 / 5 gives 0.2.
  EXPECT_EQ(tables->censoring_summary,
            (std::vector<KvrFollowupCensoringSummaryRow>{{5, 1, 1, 1, 0, 2, 0.2}}));
}

// A cohort base of many rows read from its file: the rows come back in file
// order without those lacking a person id or reference date, and the
// tables are those of the same rows given in memory, on one thread or many.
TEST(SummarizeFollowup, ReadFromTheFileAsFromRowsOnOneAndManyThreads) {
  std::vector<std::optional<std::string>> ids;
  std::vector<std::optional<Date>> references;
  std::vector<std::optional<std::int32_t>> sexes;
  std::vector<std::optional<Date>> births;
  std::vector<CohortBaseRow> kept;
  // Rows of one person can differ in sex and birth date: rows 1 and 6008 share an id but have
  // birth years 1996 and 2003. A change in row order can therefore show in the tables.
  for (int i = 0; i < 50000; ++i) {
    // About 7000 persons, most with several snapshots, ids of several lengths.
    std::optional<std::string> id =
        (i % 7) == 0 ? std::to_string(i % 997) : "123456789012345678" + std::to_string(i % 6007);
    // Row 0 lacks both id and reference date. The later gaps fall on different rows, so each
    // reason for leaving a row out is also tried alone.
    if (i % 1001 == 0) id.reset();
    std::optional<Date> reference = d(2000 + i % 21, 12, 31);
    if (i % 1301 == 0) reference.reset();
    std::optional<std::int32_t> sex = i % 5 == 0 ? std::nullopt : std::optional<std::int32_t>(1 + i % 3);
    std::optional<Date> birth;
    if (i % 11 != 0) birth = d(1995 + i % 25, 1 + i % 12, 1 + i % 28);
    // Comes after the line above, so it also gives a birth date to rows such as 143, which that
    // line leaves without one.
    if (i % 13 == 0) birth = d(2012, 2, 29);
    ids.push_back(id);
    references.push_back(reference);
    sexes.push_back(sex);
    births.push_back(birth);
    // What reading the file must return: an absent sex or birth date does not drop a row.
    if (id && reference) kept.push_back(base(*id, *reference, sex, birth));
  }
  TempDir dir;
  {
    columnar::StringBuilder id_column;
    columnar::Date32Builder reference_column;
    columnar::Int32Builder sex_column;
    columnar::Date32Builder birth_column;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Each column gets one value or one null per row, so that the four stay equally long; a
      // skipped append would shift later values against the other columns.
      ids[i] ? id_column.append(*ids[i]) : id_column.append_null();
      references[i] ? reference_column.append(static_cast<std::int32_t>(registers::epoch_days(*references[i])))
                    : reference_column.append_null();
      sexes[i] ? sex_column.append(*sexes[i]) : sex_column.append_null();
      births[i] ? birth_column.append(static_cast<std::int32_t>(registers::epoch_days(*births[i])))
                : birth_column.append_null();
    }
    // The fields stand in the order in which the finished columns are handed to the batch below,
    // so the two lists must change together.
    auto schema = columnar::make_schema({{"person_id", columnar::DataType::utf8(), true, {}},
                                         {"reference_date", columnar::DataType::date32(), true, {}},
                                         {"sex", columnar::DataType::int32(), true, {}},
                                         {"birth_date", columnar::DataType::date32(), true, {}}});
    const auto path = artifacts::artifact_path(dir.path(), "cohort_base.parquet");
    std::filesystem::create_directories(path.parent_path());
    auto writer = artifacts::open_report_parquet_writer(path, schema);
    ASSERT_TRUE(writer);
    auto batch = columnar::RecordBatch::make(
        schema, {id_column.finish(), reference_column.finish(), sex_column.finish(), birth_column.finish()});
    ASSERT_TRUE(batch);
    ASSERT_TRUE(artifacts::write_report_parquet_batch(*writer, *batch));
    // A Parquet file ends with a footer written on closing, so the writer must be closed before
    // the reads below.
    ASSERT_TRUE(artifacts::close_report_parquet_writer(*writer));
  }
  const auto read = read_cohort_base(dir.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, kept);

  std::vector<CohortCensoringRow> censoring;
  // Multiplying by 7 modulo 6007 gives 3000 different persons out of id order. The mix has rows
  // with both dates, with one and with none, and every third row is ineligible.
  for (int i = 0; i < 3000; ++i) {
    std::optional<Date> death;
    std::optional<Date> emigration;
    if (i % 2) death = d(2001 + i % 15, 3, 3);
    if (i % 5) emigration = d(2003 + i % 11, 4, 4);
    CohortCensoringRow row = censor_row(i % 3 != 0, death, emigration);
    row.person_id = "123456789012345678" + std::to_string((i * 7) % 6007);
    censoring.push_back(row);
  }
  // The first two ids occur in the cohort, one long and one short. The third does not and must
  // have no effect.
  const std::vector<KvrResultRow> outcomes = {outcome_row("1234567890123456781", d(2010, 2, 2), kRespiratory),
                                             outcome_row("5", d(2016, 2, 2), kRespiratory),
                                             outcome_row("nobody", d(2016, 2, 2), kRespiratory)};
  // Compares table by table, so a failure names the table; a table added to the struct needs a
  // line here.
  auto same_tables = [](const FollowupToAge6Tables& a, const FollowupToAge6Tables& b) {
    EXPECT_EQ(a.annual_incidence, b.annual_incidence);
    EXPECT_EQ(a.by_birth_year, b.by_birth_year);
    EXPECT_EQ(a.by_birth_year_sex, b.by_birth_year_sex);
    EXPECT_EQ(a.followup_by_birth_year, b.followup_by_birth_year);
    EXPECT_EQ(a.age_at_first_diagnosis, b.age_at_first_diagnosis);
    EXPECT_EQ(a.first_chapter_distribution, b.first_chapter_distribution);
    EXPECT_EQ(a.censoring_summary, b.censoring_summary);
  };
  // Without a censoring table, as the step reads the file.
  const auto uncensored = summarize_followup(kept, std::nullopt, outcomes, nullptr);
  ASSERT_TRUE(uncensored);
  // Reads and follows up the cohort, then summarises it. As a lambda, the whole path runs inside
  // whichever arena calls it, so parallel reading is covered as well as parallel counting.
  auto read_by_step = [&] { return summarize_followup(*read_followup_cohort(dir.path(), nullptr), outcomes); };
  same_tables(read_by_step(), *uncensored);
  same_tables(tbb::task_arena(1).execute(read_by_step), *uncensored);
  auto table = read_cohort_base_table(dir.path());
  ASSERT_TRUE(table);
  std::vector<CohortBaseRow> from_table;
  // Joining the blocks in their order must give back the file's order. Person ids are copied into
  // strings for the comparison.
  for (const auto& block : table->blocks) {
    EXPECT_LE(block.size(), kCohortBaseBlockRows);
    for (const auto& row : block) {
      from_table.push_back(base(std::string(row.person_id), row.reference_date, row.sex, row.birth_date));
    }
  }
  EXPECT_EQ(from_table, kept);
  EXPECT_EQ(table->row_count(), kept.size());

  // With censoring rows, on one thread and many.
  const auto expected = summarize_followup(kept, censoring, outcomes, nullptr);
  ASSERT_TRUE(expected);
  // Both runs take the rows from memory, so here the number of threads differs and not the source.
  auto with_censoring = [&] { return summarize_followup(*follow_up_cohort(kept, censoring, nullptr), outcomes); };
  same_tables(with_censoring(), *expected);
  same_tables(tbb::task_arena(1).execute(with_censoring), *expected);
  EXPECT_EQ(expected->censoring_summary.size(), 1u);
  // Shows that censoring rows did match cohort members; without a match the equal tables would
  // prove little.
  EXPECT_GT(expected->censoring_summary[0].censored_death_before_age6, 0u);
}

TEST(ProportionText, ShortestRoundTrip) {
  // Whole values keep one decimal, and small ones switch to an exponent somewhere between 0.00001
  // and 5e-6. For 1 / 3, sixteen threes are enough to read back the same double.
  EXPECT_EQ(proportion_text(0.0), "0.0");
  EXPECT_EQ(proportion_text(1.0), "1.0");
  EXPECT_EQ(proportion_text(0.25), "0.25");
  EXPECT_EQ(proportion_text(0.00001), "0.00001");
  EXPECT_EQ(proportion_text(5e-6), "5e-6");
  EXPECT_EQ(proportion_text(proportion(1, 3)), "0.3333333333333333");
  // A zero divisor gives 0.0, which the tables need for years in which there is no child to divide
  // by.
  EXPECT_EQ(proportion(3, 0), 0.0);
}

}  // namespace
}  // namespace korvane::outcomes
