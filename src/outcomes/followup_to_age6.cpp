/*
 * Follows each child of the cohort from birth to the sixth birthday and builds seven summary
 * tables from that and the outcome rows. Building the cohort state picks one base row and one
 * censoring row per person, derives the follow-up in parallel runs of people, and joins the runs
 * into ordered children, look-up keys and counters. Summarising leaves that state unchanged: it
 * matches outcomes to children by person id and adds the positive counts to copies. The children
 * hold views of their ids, so the base rows must live as long as the state. Writing takes the
 * finished tables.
 */
#include "outcomes/followup_to_age6.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <tuple>

#include "artifacts/artifact_catalog.h"
#include "outcomes/csv_rows.h"
#include "outcomes/person_order.h"
#include "registers/migration_membership.h"
#include "runtime/saturating.h"
#include "runtime/text.h"

namespace korvane::outcomes {

namespace {

using registers::Date;

std::string u64(std::uint64_t v) { return std::to_string(v); }
std::string i32(std::int32_t v) { return std::to_string(v); }

Date earliest(Date a, const std::optional<Date>& b) { return b && *b < a ? *b : a; }

// The last calendar year Y for which `date` is after 1 January of Y.
std::int64_t last_year_after_new_year(const Date& date) {
  // 1 January 2016 gives 2015, while 2 January 2016 gives 2016.
  return date.month == 1 && date.day == 1 ? std::int64_t{date.year} - 1 : std::int64_t{date.year};
}

// One counted child. The sixth birthday is kept because both the status and the yearly eligibility
// need it; the sex is a label from sex_label, whose literals live for the whole run.
struct Child {
  std::string_view person_id;
  Date birth;
  Date sixth;
  std::string_view sex;
  FollowupOutcome outcome;
};

// Counters of one group of children. The five follow-up counters add up to children by birth year
// and in the totals; by birth year and sex only children, full and the two positive counters are
// filled. The positive counters stay 0 until outcomes are matched, and are never filled in the
// totals.
struct BirthYearCounts {
  std::uint64_t children = 0;
  std::uint64_t full = 0;
  std::uint64_t death = 0;
  std::uint64_t emigration = 0;
  std::uint64_t truncated = 0;
  std::uint64_t ineligible = 0;
  std::uint64_t positive = 0;
  std::uint64_t positive_full = 0;
};


}  // namespace

// ---- Row types -------------------------------------------------------------------

std::vector<std::string_view> AnnualFirstKvrIncidenceRow::csv_header() {
  // The names must stand in the order of the values in csv_fields, since the two meet only by
  // position; the same holds for each row type below.
  return {"calendar_year", "new_kvr_children", "eligible_children_age_0_to_5", "incidence_proportion"};
}
std::vector<std::string> AnnualFirstKvrIncidenceRow::csv_fields() const {
  return {i32(calendar_year), u64(new_kvr_children), u64(eligible_children_age_0_to_5),
          proportion_text(incidence_proportion)};
}

std::vector<std::string_view> BirthCohortKvrByAge6Row::csv_header() {
  return {"birth_year",
          "total_children",
          "children_with_full_followup_to_age6",
          "kvr_before_age6_count",
          "kvr_before_age6_count_full_followup",
          "kvr_before_age6_proportion_full_followup"};
}
std::vector<std::string> BirthCohortKvrByAge6Row::csv_fields() const {
  return {i32(birth_year),
          u64(total_children),
          u64(children_with_full_followup_to_age6),
          u64(kvr_before_age6_count),
          u64(kvr_before_age6_count_full_followup),
          proportion_text(kvr_before_age6_proportion_full_followup)};
}

std::vector<std::string_view> BirthCohortKvrByAge6SexRow::csv_header() {
  return {"birth_year",
          "sex",
          "total_children",
          "children_with_full_followup_to_age6",
          "kvr_before_age6_count",
          "kvr_before_age6_count_full_followup",
          "kvr_before_age6_proportion_full_followup"};
}
std::vector<std::string> BirthCohortKvrByAge6SexRow::csv_fields() const {
  return {i32(birth_year),
          sex,
          u64(total_children),
          u64(children_with_full_followup_to_age6),
          u64(kvr_before_age6_count),
          u64(kvr_before_age6_count_full_followup),
          proportion_text(kvr_before_age6_proportion_full_followup)};
}

std::vector<std::string_view> BirthCohortFollowupToAge6Row::csv_header() {
  return {"birth_year",
          "total_children",
          "children_with_full_followup_to_age6",
          "censored_death_before_age6",
          "censored_emigration_before_age6",
          "ineligible_resident_at_birth",
          "administratively_truncated_before_age6"};
}
std::vector<std::string> BirthCohortFollowupToAge6Row::csv_fields() const {
  return {i32(birth_year),
          u64(total_children),
          u64(children_with_full_followup_to_age6),
          u64(censored_death_before_age6),
          u64(censored_emigration_before_age6),
          u64(ineligible_resident_at_birth),
          u64(administratively_truncated_before_age6)};
}

std::vector<std::string_view> KvrAgeAtFirstDiagnosisRow::csv_header() {
  return {"age_years", "children", "proportion_among_kvr_positive"};
}
std::vector<std::string> KvrAgeAtFirstDiagnosisRow::csv_fields() const {
  return {i32(age_years), u64(children), proportion_text(proportion_among_kvr_positive)};
}

std::vector<std::string_view> KvrFollowupCensoringSummaryRow::csv_header() {
  return {"total_children",
          "children_with_full_followup_to_age6",
          "censored_death_before_age6",
          "censored_emigration_before_age6",
          "ineligible_resident_at_birth",
          "administratively_truncated_before_age6",
          "full_followup_proportion"};
}
std::vector<std::string> KvrFollowupCensoringSummaryRow::csv_fields() const {
  return {u64(total_children),
          u64(children_with_full_followup_to_age6),
          u64(censored_death_before_age6),
          u64(censored_emigration_before_age6),
          u64(ineligible_resident_at_birth),
          u64(administratively_truncated_before_age6),
          proportion_text(full_followup_proportion)};
}

std::vector<std::string_view> FirstKvrChapterDistributionRow::csv_header() {
  return {"first_kvr_chapter", "children", "proportion_among_kvr_positive"};
}
std::vector<std::string> FirstKvrChapterDistributionRow::csv_fields() const {
  return {first_kvr_chapter, u64(children), proportion_text(proportion_among_kvr_positive)};
}

// ---- Follow-up -------------------------------------------------------------------

std::optional<Date> sixth_birthday(const Date& birth) {
  // Widened before adding 6, so the sum cannot overflow whatever year the date holds.
  const std::int64_t year = static_cast<std::int64_t>(birth.year) + 6;
  if (auto date = registers::make_date(year, birth.month, birth.day)) return date;
  // Six years after a leap year is never a leap year, so a child born on 29 February 2012 reaches
  // the sixth birthday on 28 February 2018.
  if (birth.month == 2 && birth.day == 29) return registers::make_date(year, 2, 28);
  return std::nullopt;
}

std::string_view sex_label(std::optional<std::int32_t> sex) {
  // An absent value equals neither number and so falls through to unknown. The literals outlive
  // every view kept of them, in children and in map keys.
  if (sex == 1) return "male";
  if (sex == 2) return "female";
  return "unknown";
}

// Uses the first source at hand: the person's censoring row, else the vital status data, else the
// administrative end alone. The sources are not mixed, so with a censoring row the vital data are
// ignored. Every path returns the end of observation together with the status.
FollowupOutcome followup_status_to_age6(const std::string& person_id, const Date& birth_date, const Date& sixth,
                                        const Date& administrative_end, const CohortCensoringRow* censoring,
                                        const vital::VitalStatusInputs* vital) {
  if (censoring) {
    // The end comes from the death and emigration dates themselves, while the reason further down
    // comes from the recorded censor fields.
    const Date end = earliest(earliest(administrative_end, censoring->death_date), censoring->emigration_date);
    FollowupStatus status;
    // Residence is decided first, so an ineligible child stays ineligible even when observed past
    // the sixth birthday.
    if (!censoring->eligible_resident) {
      status = FollowupStatus::IneligibleResident;
    } else if (end >= sixth) {
      // An end on the sixth birthday itself already counts as full follow-up.
      status = FollowupStatus::FullFollowup;
    } else if (censoring->censor_date && *censoring->censor_date < sixth) {
      // A recorded censoring counts only when it falls before the sixth birthday; a reason other
      // than death or emigration is counted as administrative truncation.
      status = censoring->censor_reason == CensorReason::Death        ? FollowupStatus::CensoredDeath
               : censoring->censor_reason == CensorReason::Emigration ? FollowupStatus::CensoredEmigration
                                                                      : FollowupStatus::AdministrativelyTruncated;
    } else {
      status = FollowupStatus::AdministrativelyTruncated;
    }
    return {end, status};
  }
  if (vital) {
    std::optional<Date> death;
    if (auto it = vital->deaths.death_dates.find(person_id); it != vital->deaths.death_dates.end()) {
      death = it->second;
    }
    // Without the vnds data, or without events for the person in it, the child counts as resident
    // and has no emigration date.
    bool resident = true;
    std::optional<Date> emigration;
    if (vital->vnds) {
      if (auto it = vital->vnds->events_by_person.find(person_id); it != vital->vnds->events_by_person.end()) {
        std::tie(resident, emigration) = registers::scan_keyed_code_membership(
            it->second, birth_date, vital->immigration_codes, vital->emigration_codes, vital->allow_reentry);
      }
    }
    const Date end = earliest(earliest(administrative_end, death), emigration);
    FollowupStatus status;
    if (!resident) {
      status = FollowupStatus::IneligibleResident;
    } else if (end >= sixth) {
      status = FollowupStatus::FullFollowup;
    } else if (death && *death < sixth) {
      // Death is tested before emigration, so a child with both dates before the sixth birthday is
      // counted under death, although the end is the earlier of the two.
      status = FollowupStatus::CensoredDeath;
    } else if (emigration && *emigration < sixth) {
      status = FollowupStatus::CensoredEmigration;
    } else {
      status = FollowupStatus::AdministrativelyTruncated;
    }
    return {end, status};
  }
  // With no data on the person, residence is assumed and only the administrative end can cut the
  // follow-up short.
  return {administrative_end,
          administrative_end < sixth ? FollowupStatus::AdministrativelyTruncated : FollowupStatus::FullFollowup};
}

struct FollowupCohort::State {
  // What the children's person ids point into: the rows given, or the
  // batches of the cohort base read here.
  std::vector<CohortBaseRow> owned_base;
  // At most one of the two owners is filled, and neither when the caller keeps the base alive;
  // they must not change while the children refer to them.
  CohortBaseTable owned_table;
  Date administrative_end;
  // Children with a birth date and a sixth birthday, in person id order.
  std::vector<Child> children;
  std::vector<PersonRowKey> child_keys;  // index: position in `children`
  std::map<std::int32_t, BirthYearCounts> by_year;
  std::map<std::pair<std::int32_t, std::string_view>, BirthYearCounts> by_year_sex;
  BirthYearCounts totals;
  std::optional<std::int32_t> earliest_birth_year;
};

// The state sits on the heap, so moving a cohort does not move the strings or batches that its
// children's views point into.
FollowupCohort::FollowupCohort() : state_(std::make_unique<State>()) {}
FollowupCohort::~FollowupCohort() = default;
FollowupCohort::FollowupCohort(FollowupCohort&&) noexcept = default;
FollowupCohort& FollowupCohort::operator=(FollowupCohort&&) noexcept = default;

namespace {

constexpr std::size_t kParallelBlock = 16384;

// The cohort base rows in blocks of at most kBlockRows rows (see
// person_order.h); the blocks in order are the rows in list order.
using BaseBlocks = std::vector<std::vector<CohortBaseView>>;
static_assert(kCohortBaseBlockRows <= kBlockRows, "a cohort base block must fit the block row index");

// The views point into base, which must stay in place and unchanged while they are used. Every
// block but the last is full.
BaseBlocks base_views(const std::vector<CohortBaseRow>& base) {
  BaseBlocks blocks;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (i % kBlockRows == 0) {
      blocks.emplace_back();
      blocks.back().reserve(std::min(kBlockRows, base.size() - i));
    }
    const CohortBaseRow& row = base[i];
    blocks.back().push_back(CohortBaseView{row.person_id, row.reference_date, row.sex, row.birth_date});
  }
  return blocks;
}

const CohortBaseView& row_at(const BaseBlocks& base, std::size_t index) {
  // The upper bits of an index give the block and the lower bits the row in it, so row 5 of block
  // 2 is (2 << kBlockRowBits) + 5. Blocks need not be full: a short one only leaves unused
  // numbers.
  return base[index >> kBlockRowBits][index & (kBlockRows - 1)];
}

// The children of a run of people and what they count.
struct ChildRun {
  std::vector<Child> children;
  // Points into the build's list of people, which outlives the runs; keys[i] belongs to
  // children[i].
  std::vector<const PersonRowKey*> keys;
  std::map<std::int32_t, BirthYearCounts> by_year;
  std::map<std::pair<std::int32_t, std::string_view>, BirthYearCounts> by_year_sex;
  BirthYearCounts totals;
  std::optional<std::int32_t> earliest_birth_year;
  bool any_birth_date = false;

  // Adds one child to all three groupings. By sex only the children and the full follow-ups are
  // counted, because the table by sex reports no other status.
  void count(const Child& child) {
    const std::int32_t year = child.birth.year;
    earliest_birth_year = earliest_birth_year ? std::min(*earliest_birth_year, year) : year;
    BirthYearCounts& y = by_year[year];
    BirthYearCounts& ys = by_year_sex[{year, child.sex}];
    ++y.children;
    ++ys.children;
    ++totals.children;
    switch (child.outcome.status) {
      case FollowupStatus::FullFollowup:
        ++y.full;
        ++ys.full;
        ++totals.full;
        break;
      case FollowupStatus::CensoredDeath:
        ++y.death;
        ++totals.death;
        break;
      case FollowupStatus::CensoredEmigration:
        ++y.emigration;
        ++totals.emigration;
        break;
      case FollowupStatus::AdministrativelyTruncated:
        ++y.truncated;
        ++totals.truncated;
        break;
      case FollowupStatus::IneligibleResident:
        ++y.ineligible;
        ++totals.ineligible;
        break;
    }
  }
};

// Must name every counter of BirthYearCounts, since one left out would be lost when the runs are
// joined.
void add_counts(BirthYearCounts& to, const BirthYearCounts& from) {
  to.children += from.children;
  to.full += from.full;
  to.death += from.death;
  to.emigration += from.emigration;
  to.truncated += from.truncated;
  to.ineligible += from.ineligible;
  to.positive += from.positive;
  to.positive_full += from.positive_full;
}

// Fills `state` from `base` (whose texts must outlive it); false when the
// base has no rows or no child with a birth date.
bool build_cohort_state(FollowupCohort::State& state, const BaseBlocks& base,
                        const std::optional<std::vector<CohortCensoringRow>>& censoring,
                        const vital::VitalStatusInputs* vital) {
  // The person ids and the latest reference date of every block.
  std::vector<std::vector<std::string_view>> ids(base.size());
  std::vector<std::optional<Date>> latest(base.size());
  tbb::parallel_for(std::size_t{0}, base.size(), [&](std::size_t b) {
    ids[b].reserve(base[b].size());
    for (const CohortBaseView& row : base[b]) {
      ids[b].push_back(row.person_id);
      if (!latest[b] || *latest[b] < row.reference_date) latest[b] = row.reference_date;
    }
  });
  // The administrative end is the latest reference date over all base rows, including rows without
  // a birth date and rows that a later row of the same person replaces.
  std::optional<Date> administrative_end;
  for (const auto& date : latest) {
    if (date && (!administrative_end || *administrative_end < *date)) administrative_end = date;
  }
  if (!administrative_end) return false;

  // One cohort base row and one censoring row per person (the last of each),
  // both ascending by person id, so the two meet in one pass.
  const std::vector<PersonRowKey> people = last_row_per_person_in_blocks(ids);
  ids = {};
  // Stays empty without censoring data, and then every look-up below finds no row.
  std::vector<PersonRowKey> censored;
  if (censoring) censored = last_row_per_person(*censoring);

  // The children and their follow-up in runs of people on the pool; each
  // child's follow-up depends on its own rows alone, and a run starts its
  // pass over the censoring rows where its first person would be.
  const std::size_t runs_count = (people.size() + kParallelBlock - 1) / kParallelBlock;
  std::vector<ChildRun> runs(runs_count);
  tbb::parallel_for(std::size_t{0}, runs_count, [&](std::size_t r) {
    ChildRun& run = runs[r];
    const std::size_t begin = r * kParallelBlock;
    const std::size_t end = std::min(people.size(), begin + kParallelBlock);
    run.children.reserve(end - begin);
    run.keys.reserve(end - begin);
    // Starting at the lower bound makes a run independent of the others. Rounding up the number of
    // runs leaves no run empty, so people[begin] exists.
    std::size_t censor_cursor = static_cast<std::size_t>(
        std::lower_bound(censored.begin(), censored.end(), people[begin], person_id_less) - censored.begin());
    std::string person_text;
    for (std::size_t k = begin; k < end; ++k) {
      const PersonRowKey& key = people[k];
      const CohortBaseView& row = row_at(base, key.index);
      if (!row.birth_date) continue;
      // Set even if the child is then dropped for want of a sixth birthday, since the result tells
      // only whether any birth date exists.
      run.any_birth_date = true;
      const auto sixth = sixth_birthday(*row.birth_date);
      if (!sixth) continue;
      while (censor_cursor < censored.size() && person_id_less(censored[censor_cursor], key)) ++censor_cursor;
      // The cursor has passed every smaller id, so it is at this person's row, at a later one or
      // at the end. It stays put on a match; the next person moves it on.
      const CohortCensoringRow* censor = censor_cursor < censored.size() && same_person(censored[censor_cursor], key)
                                             ? &(*censoring)[censored[censor_cursor].index]
                                             : nullptr;
      Child child{row.person_id, *row.birth_date, *sixth, sex_label(row.sex), {}};
      if (censor) {
        child.outcome = followup_status_to_age6(censor->person_id, child.birth, child.sixth, *administrative_end,
                                                censor, vital);
      } else {
        person_text.assign(child.person_id);
        child.outcome = followup_status_to_age6(person_text, child.birth, child.sixth, *administrative_end, nullptr,
                                                vital);
      }
      run.count(child);
      run.children.push_back(child);
      run.keys.push_back(&key);
    }
  });

  // The runs joined in person order.
  state.administrative_end = *administrative_end;
  std::size_t total = 0;
  for (const ChildRun& run : runs) total += run.children.size();
  std::vector<Child>& children = state.children;
  std::vector<PersonRowKey>& child_keys = state.child_keys;
  children.reserve(total);
  child_keys.reserve(total);
  bool any_birth_date = false;
  for (const ChildRun& run : runs) {
    any_birth_date = any_birth_date || run.any_birth_date;
    for (std::size_t i = 0; i < run.children.size(); ++i) {
      const PersonRowKey& key = *run.keys[i];
      // In people the index names a base row; here it is replaced by the child's position, which
      // equals the current size only until the child is pushed.
      child_keys.push_back(PersonRowKey{key.prefix, key.prefix2, key.id, children.size()});
      children.push_back(run.children[i]);
    }
    // A birth year can occur in several runs, so its counters are added up; a year new to the
    // state starts from zeros.
    for (const auto& [year, counts] : run.by_year) add_counts(state.by_year[year], counts);
    for (const auto& [year_sex, counts] : run.by_year_sex) add_counts(state.by_year_sex[year_sex], counts);
    add_counts(state.totals, run.totals);
    if (run.earliest_birth_year) {
      state.earliest_birth_year = state.earliest_birth_year
                                      ? std::min(*state.earliest_birth_year, *run.earliest_birth_year)
                                      : *run.earliest_birth_year;
    }
  }
  return any_birth_date;
}

}  // namespace

std::optional<FollowupCohort> follow_up_cohort(std::vector<CohortBaseRow> base,
                                               const std::optional<std::vector<CohortCensoringRow>>& censoring,
                                               const vital::VitalStatusInputs* vital) {
  FollowupCohort cohort;
  // The base moves into the state first, because the views made from it must point to where the
  // strings will stay.
  cohort.state_->owned_base = std::move(base);
  if (!build_cohort_state(*cohort.state_, base_views(cohort.state_->owned_base), censoring, vital)) {
    return std::nullopt;
  }
  return cohort;
}

std::optional<FollowupCohort> read_followup_cohort(const std::filesystem::path& output_dir,
                                                   const vital::VitalStatusInputs* vital) {
  std::optional<CohortBaseTable> table;
  std::optional<std::vector<CohortCensoringRow>> censoring;
  // The two files are read side by side. Only an unusable base ends the work; without censoring
  // rows the follow-up falls back to the other sources.
  tbb::parallel_invoke([&] { table = read_cohort_base_table(output_dir); },
                       [&] { censoring = read_cohort_censoring(output_dir); });
  if (!table) return std::nullopt;
  FollowupCohort cohort;
  cohort.state_->owned_table = std::move(*table);
  if (!build_cohort_state(*cohort.state_, cohort.state_->owned_table.blocks, censoring, vital)) return std::nullopt;
  return cohort;
}

std::optional<FollowupToAge6Tables> summarize_followup(const std::vector<CohortBaseRow>& base,
                                                       const std::optional<std::vector<CohortCensoringRow>>& censoring,
                                                       const std::vector<KvrResultRow>& outcomes,
                                                       const vital::VitalStatusInputs* vital) {
  FollowupCohort cohort;
  if (!build_cohort_state(*cohort.state_, base_views(base), censoring, vital)) return std::nullopt;
  return summarize_followup(cohort, outcomes);
}

FollowupToAge6Tables summarize_followup(const FollowupCohort& cohort, const std::vector<KvrResultRow>& outcomes) {
  const FollowupCohort::State& state = *cohort.state_;
  const Date administrative_end = state.administrative_end;
  const std::vector<Child>& children = state.children;
  // The counters by birth year grow by the positive children.
  auto by_year = state.by_year;
  auto by_year_sex = state.by_year_sex;
  const BirthYearCounts& totals = state.totals;
  const std::optional<std::int32_t>& earliest_birth_year = state.earliest_birth_year;

  std::uint64_t positive_counted = 0;
  std::map<std::int32_t, std::uint64_t> new_by_calendar_year;
  std::map<std::int32_t, std::uint64_t> by_age;
  std::map<std::string, std::uint64_t> by_chapter;
  std::uint64_t missing_chapter = 0;
  for (const auto& outcome : outcomes) {
    if (!outcome.is_kvr || !outcome.first_kvr_date) continue;
    const PersonRowKey* found = find_person(state.child_keys, outcome.person_id);
    // Positive outcomes of people without a kept child, such as those with no birth date, are left
    // out of all tables.
    if (!found) continue;
    const Child& child = children[found->index];
    positive_counted = add_saturating(positive_counted, 1);
    const Date first = *outcome.first_kvr_date;
    ++new_by_calendar_year[first.year];
    ++by_year[child.birth.year].positive;
    ++by_year_sex[{child.birth.year, child.sex}].positive;
    if (child.outcome.status == FollowupStatus::FullFollowup) {
      ++by_year[child.birth.year].positive_full;
      ++by_year_sex[{child.birth.year, child.sex}].positive_full;
    }
    // A first date before birth gets no age, but the child stays in the denominator, so the age
    // proportions can add up to less than 1.
    if (first >= child.birth) {
      std::int32_t age = first.year - child.birth.year;
      // Completed years: born 20 May 2010 with a first date of 19 May 2013 gives 3, lowered to 2
      // because the birthday has not come round.
      if (std::tie(first.month, first.day) < std::tie(child.birth.month, child.birth.day)) --age;
      ++by_age[age];
    }
    if (outcome.first_kvr_chapter) {
      ++by_chapter[*outcome.first_kvr_chapter];
    } else {
      ++missing_chapter;
    }
  }

  FollowupToAge6Tables tables;
  // Annual incidence from the earliest birth year to the last year with new
  // positive children (or the year of the administrative end date). A child
  // is eligible in year Y when born on or before 31 December of Y, and both
  // its end of observation and its sixth birthday are after 1 January of Y:
  // a run of years from its birth year, counted once per child through the
  // changes of the count at the run's ends.
  if (earliest_birth_year) {
    const std::int64_t first_year = *earliest_birth_year;
    // New positives set the last year when there are any, even if the administrative end is later;
    // the map is ordered, so its last key is the latest year.
    const std::int64_t last_year =
        new_by_calendar_year.empty() ? administrative_end.year : new_by_calendar_year.rbegin()->first;
    if (first_year <= last_year) {
      // One slot per year and one more for the decrement of children eligible through the last
      // year: 2010 to 2012 needs 4.
      std::vector<std::int64_t> change(static_cast<std::size_t>(last_year - first_year + 2), 0);
      for (const Child& child : children) {
        const std::int64_t from = child.birth.year;
        const std::int64_t to = std::min({last_year_after_new_year(child.outcome.end_of_observation),
                                          last_year_after_new_year(child.sixth), last_year});
        // Not eligible in any year of the table, for example born in 2013 when the last year is
        // 2012.
        if (to < from) continue;
        // With years 2010 to 2012, a child born 5 March 2010 and observed until 30 June 2011 adds
        // 1 at slot 0 and takes 1 off at slot 2, and so is counted in 2010 and 2011.
        ++change[static_cast<std::size_t>(from - first_year)];
        --change[static_cast<std::size_t>(to - first_year + 1)];
      }
      std::int64_t eligible = 0;
      for (std::int64_t year = first_year; year <= last_year; ++year) {
        // The running sum is updated before a year can be skipped, so later years keep the right
        // count.
        eligible += change[static_cast<std::size_t>(year - first_year)];
        const auto jan1 = registers::make_date(year, 1, 1);
        const auto dec31 = registers::make_date(year, 12, 31);
        if (!jan1 || !dec31) continue;
        AnnualFirstKvrIncidenceRow row;
        row.calendar_year = static_cast<std::int32_t>(year);
        auto found = new_by_calendar_year.find(row.calendar_year);
        row.new_kvr_children = found == new_by_calendar_year.end() ? 0 : found->second;
        row.eligible_children_age_0_to_5 = static_cast<std::uint64_t>(eligible);
        row.incidence_proportion = proportion(row.new_kvr_children, row.eligible_children_age_0_to_5);
        tables.annual_incidence.push_back(row);
      }
    }
  }

  for (const auto& [year, c] : by_year) {
    if (c.children == 0) continue;
    // Numerator and denominator both count only children with full follow-up: 1 positive among 40
    // gives 0.025. The positive count beside it also includes children whose follow-up was cut
    // short.
    tables.by_birth_year.push_back(BirthCohortKvrByAge6Row{year, c.children, c.full, c.positive, c.positive_full,
                                                           proportion(c.positive_full, c.full)});
    // The counts are matched to fields by position and share one type, so a swap would compile;
    // ineligible is passed before truncated, the reverse of their order in BirthYearCounts.
    tables.followup_by_birth_year.push_back(
        BirthCohortFollowupToAge6Row{year, c.children, c.full, c.death, c.emigration, c.ineligible, c.truncated});
  }
  for (const auto& [key, c] : by_year_sex) {
    if (c.children == 0) continue;
    tables.by_birth_year_sex.push_back(BirthCohortKvrByAge6SexRow{key.first, std::string(key.second), c.children,
                                                                  c.full, c.positive, c.positive_full,
                                                                  proportion(c.positive_full, c.full)});
  }
  for (const auto& [age, count] : by_age) {
    tables.age_at_first_diagnosis.push_back(
        KvrAgeAtFirstDiagnosisRow{age, count, proportion(count, positive_counted)});
  }
  for (const auto& [chapter, count] : by_chapter) {
    tables.first_chapter_distribution.push_back(
        FirstKvrChapterDistributionRow{chapter, count, proportion(count, positive_counted)});
  }
  // Appended after the sorted chapters so that it is the last row, and left out when every matched
  // outcome has a chapter.
  if (missing_chapter > 0) {
    tables.first_chapter_distribution.push_back(
        FirstKvrChapterDistributionRow{"missing", missing_chapter, proportion(missing_chapter, positive_counted)});
  }
  // Exactly one row, with zeros and a proportion of 0.0 when no child was kept.
  tables.censoring_summary.push_back(KvrFollowupCensoringSummaryRow{totals.children, totals.full, totals.death,
                                                                    totals.emigration, totals.ineligible,
                                                                    totals.truncated,
                                                                    proportion(totals.full, totals.children)});
  return tables;
}

std::optional<FollowupToAge6Tables> summarize_followup_to_age6(const std::filesystem::path& output_dir,
                                                               const std::vector<KvrResultRow>& outcomes,
                                                               const vital::VitalStatusInputs* vital) {
  auto cohort = read_followup_cohort(output_dir, vital);
  if (!cohort) return std::nullopt;
  return summarize_followup(*cohort, outcomes);
}

const std::vector<std::string>& followup_table_names() {
  // The order is tied to write_followup_tables, which pairs each name with its table by index.
  static const std::vector<std::string> names = {
      "annual_first_kvr_incidence.csv",    "birth_cohort_kvr_by_age6.csv",
      "birth_cohort_kvr_by_age6_sex.csv",  "birth_cohort_followup_to_age6.csv",
      "kvr_age_at_first_diagnosis.csv",    "kvr_followup_censoring_summary.csv",
      "first_kvr_chapter_distribution.csv"};
  return names;
}

Status write_followup_tables(const std::filesystem::path& output_dir, const FollowupToAge6Tables& tables,
                             std::vector<std::string>& written) {
  const auto& names = followup_table_names();
  auto path = [&](std::size_t i) { return artifacts::artifact_path(output_dir, names[i]); };
  // The files are written side by side, each through its own temporary
  // name; the names are listed in order up to the first failure.
  std::array<Status, 7> status;
  // Each index has its own status slot, and the simple partitioner splits down to single files, so
  // each can run as its own task.
  tbb::parallel_for(std::size_t{0}, status.size(), [&](std::size_t i) {
    // The case number, the path index and the position in followup_table_names must agree, or a
    // table lands under another's name.
    switch (i) {
      case 0: status[i] = write_csv_rows(tables.annual_incidence, path(0)); break;
      case 1: status[i] = write_csv_rows(tables.by_birth_year, path(1)); break;
      case 2: status[i] = write_csv_rows(tables.by_birth_year_sex, path(2)); break;
      case 3: status[i] = write_csv_rows(tables.followup_by_birth_year, path(3)); break;
      case 4: status[i] = write_csv_rows(tables.age_at_first_diagnosis, path(4)); break;
      case 5: status[i] = write_csv_rows(tables.censoring_summary, path(5)); break;
      default: status[i] = write_csv_rows(tables.first_chapter_distribution, path(6)); break;
    }
  }, tbb::simple_partitioner{});
  // All writes have finished by now. If file 2 is the first to fail, names 0 and 1 are listed and
  // its error is returned, though files 3 to 6 may be on disk too.
  for (std::size_t i = 0; i < status.size(); ++i) {
    KORVANE_RETURN_IF_ERROR(status[i]);
    written.push_back(names[i]);
  }
  return {};
}

}  // namespace korvane::outcomes
