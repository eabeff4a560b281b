// Follow-up to the sixth birthday and the seven incidence and follow-up
// tables of the outcome step: every cohort child's end of observation and
// follow-up status, positive children by birth year, sex, calendar year of
// the first diagnosis, age at it and its chapter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "outcomes/cohort_inputs.h"
#include "outcomes/kvr_results.h"
#include "registers/calendar.h"
#include "registers/records.h"
#include "runtime/error.h"
#include "vital/vital_step.h"

namespace korvane::outcomes {

enum class FollowupStatus : std::uint8_t {
  FullFollowup,
  CensoredDeath,
  CensoredEmigration,
  AdministrativelyTruncated,
  IneligibleResident,
};

struct AnnualFirstKvrIncidenceRow {
  std::int32_t calendar_year = 0;
  std::uint64_t new_kvr_children = 0;
  std::uint64_t eligible_children_age_0_to_5 = 0;
  double incidence_proportion = 0.0;
  bool operator==(const AnnualFirstKvrIncidenceRow&) const = default;
  static constexpr std::string_view kTypeName = "study_kvr_prepare::kvr::AnnualFirstKvrIncidenceRow";
  static std::vector<std::string_view> csv_header();
  std::vector<std::string> csv_fields() const;
};

struct BirthCohortKvrByAge6Row {
  std::int32_t birth_year = 0;
  std::uint64_t total_children = 0;
  std::uint64_t children_with_full_followup_to_age6 = 0;
  std::uint64_t kvr_before_age6_count = 0;
  std::uint64_t kvr_before_age6_count_full_followup = 0;
  double kvr_before_age6_proportion_full_followup = 0.0;
  bool operator==(const BirthCohortKvrByAge6Row&) const = default;
  static constexpr std::string_view kTypeName = "study_kvr_prepare::kvr::BirthCohortKvrByAge6Row";
  static std::vector<std::string_view> csv_header();
  std::vector<std::string> csv_fields() const;
};

struct BirthCohortKvrByAge6SexRow {
  std::int32_t birth_year = 0;
  std::string sex;
  std::uint64_t total_children = 0;
  std::uint64_t children_with_full_followup_to_age6 = 0;
  std::uint64_t kvr_before_age6_count = 0;
  std::uint64_t kvr_before_age6_count_full_followup = 0;
  double kvr_before_age6_proportion_full_followup = 0.0;
  bool operator==(const BirthCohortKvrByAge6SexRow&) const = default;
  static constexpr std::string_view kTypeName = "study_kvr_prepare::kvr::BirthCohortKvrByAge6SexRow";
  static std::vector<std::string_view> csv_header();
  std::vector<std::string> csv_fields() const;
};

struct BirthCohortFollowupToAge6Row {
  std::int32_t birth_year = 0;
  std::uint64_t total_children = 0;
  std::uint64_t children_with_full_followup_to_age6 = 0;
  std::uint64_t censored_death_before_age6 = 0;
  std::uint64_t censored_emigration_before_age6 = 0;
  std::uint64_t ineligible_resident_at_birth = 0;
  std::uint64_t administratively_truncated_before_age6 = 0;
  bool operator==(const BirthCohortFollowupToAge6Row&) const = default;
  static constexpr std::string_view kTypeName = "study_kvr_prepare::kvr::BirthCohortFollowupToAge6Row";
  static std::vector<std::string_view> csv_header();
  std::vector<std::string> csv_fields() const;
};

struct KvrAgeAtFirstDiagnosisRow {
  std::int32_t age_years = 0;
  std::uint64_t children = 0;
  double proportion_among_kvr_positive = 0.0;
  bool operator==(const KvrAgeAtFirstDiagnosisRow&) const = default;
  static constexpr std::string_view kTypeName = "study_kvr_prepare::kvr::KvrAgeAtFirstDiagnosisRow";
  static std::vector<std::string_view> csv_header();
  std::vector<std::string> csv_fields() const;
};

struct KvrFollowupCensoringSummaryRow {
  std::uint64_t total_children = 0;
  std::uint64_t children_with_full_followup_to_age6 = 0;
  std::uint64_t censored_death_before_age6 = 0;
  std::uint64_t censored_emigration_before_age6 = 0;
  std::uint64_t ineligible_resident_at_birth = 0;
  std::uint64_t administratively_truncated_before_age6 = 0;
  double full_followup_proportion = 0.0;
  bool operator==(const KvrFollowupCensoringSummaryRow&) const = default;
  static constexpr std::string_view kTypeName = "study_kvr_prepare::kvr::KvrFollowupCensoringSummaryRow";
  static std::vector<std::string_view> csv_header();
  std::vector<std::string> csv_fields() const;
};

struct FirstKvrChapterDistributionRow {
  std::string first_kvr_chapter;
  std::uint64_t children = 0;
  double proportion_among_kvr_positive = 0.0;
  bool operator==(const FirstKvrChapterDistributionRow&) const = default;
  static constexpr std::string_view kTypeName = "study_kvr_prepare::kvr::FirstKvrChapterDistributionRow";
  static std::vector<std::string_view> csv_header();
  std::vector<std::string> csv_fields() const;
};

struct FollowupToAge6Tables {
  std::vector<AnnualFirstKvrIncidenceRow> annual_incidence;
  std::vector<BirthCohortKvrByAge6Row> by_birth_year;
  std::vector<BirthCohortKvrByAge6SexRow> by_birth_year_sex;
  std::vector<BirthCohortFollowupToAge6Row> followup_by_birth_year;
  std::vector<KvrAgeAtFirstDiagnosisRow> age_at_first_diagnosis;
  std::vector<FirstKvrChapterDistributionRow> first_chapter_distribution;
  std::vector<KvrFollowupCensoringSummaryRow> censoring_summary;  // exactly one row
};

// The sixth birthday; a 29 February birthday gives 28 February. Nothing
// when the date cannot be formed.
std::optional<registers::Date> sixth_birthday(const registers::Date& birth);

// "male" for 1, "female" for 2, "unknown" otherwise.
std::string_view sex_label(std::optional<std::int32_t> sex);

struct FollowupOutcome {
  registers::Date end_of_observation;
  FollowupStatus status = FollowupStatus::FullFollowup;
  bool operator==(const FollowupOutcome&) const = default;
};

// End of observation and status of one child. With a censoring row its
// recorded reason decides; without one, the vital inputs (death before
// emigration); without both, the administrative end date alone.
FollowupOutcome followup_status_to_age6(const std::string& person_id, const registers::Date& birth_date,
                                        const registers::Date& sixth, const registers::Date& administrative_end,
                                        const CohortCensoringRow* censoring, const vital::VitalStatusInputs* vital);

// The tables from the cohort base rows (file order), the censoring rows
// (file order; nothing: no table), the outcome rows and the vital inputs.
// Nothing when the base has no rows or no child with a birth date.
std::optional<FollowupToAge6Tables> summarize_followup(const std::vector<CohortBaseRow>& base,
                                                       const std::optional<std::vector<CohortCensoringRow>>& censoring,
                                                       const std::vector<KvrResultRow>& outcomes,
                                                       const vital::VitalStatusInputs* vital);

// The cohort side of the summary, formed before the outcome rows are known:
// every child's sixth birthday, end of observation and status, counted by
// birth year and by birth year and sex.
class FollowupCohort {
 public:
  FollowupCohort();
  ~FollowupCohort();
  FollowupCohort(FollowupCohort&&) noexcept;
  FollowupCohort& operator=(FollowupCohort&&) noexcept;

  struct State;

 private:
  friend std::optional<FollowupCohort> follow_up_cohort(std::vector<CohortBaseRow>,
                                                        const std::optional<std::vector<CohortCensoringRow>>&,
                                                        const vital::VitalStatusInputs*);
  friend std::optional<FollowupToAge6Tables> summarize_followup(const std::vector<CohortBaseRow>&,
                                                                const std::optional<std::vector<CohortCensoringRow>>&,
                                                                const std::vector<KvrResultRow>&,
                                                                const vital::VitalStatusInputs*);
  friend FollowupToAge6Tables summarize_followup(const FollowupCohort&, const std::vector<KvrResultRow>&);
  friend std::optional<FollowupCohort> read_followup_cohort(const std::filesystem::path&,
                                                            const vital::VitalStatusInputs*);
  std::unique_ptr<State> state_;
};

// The cohort side from the cohort base rows (file order), the censoring rows
// (file order; nothing: no table) and the vital inputs. Nothing when the base
// has no rows or no child with a birth date.
std::optional<FollowupCohort> follow_up_cohort(std::vector<CohortBaseRow> base,
                                               const std::optional<std::vector<CohortCensoringRow>>& censoring,
                                               const vital::VitalStatusInputs* vital);

// Reads the cohort base and censoring tables of the output directory into the
// cohort side; nothing when the cohort base cannot be read, or as above. The
// vital inputs are read only while this runs.
std::optional<FollowupCohort> read_followup_cohort(const std::filesystem::path& output_dir,
                                                   const vital::VitalStatusInputs* vital);

// The tables of a cohort side and the outcome rows (any order).
FollowupToAge6Tables summarize_followup(const FollowupCohort& cohort, const std::vector<KvrResultRow>& outcomes);

// Reads the cohort base and censoring tables of the output directory and
// summarises; nothing when the cohort base cannot be read.
std::optional<FollowupToAge6Tables> summarize_followup_to_age6(const std::filesystem::path& output_dir,
                                                               const std::vector<KvrResultRow>& outcomes,
                                                               const vital::VitalStatusInputs* vital);

// The seven file names, in writing order.
const std::vector<std::string>& followup_table_names();

// Writes the seven tables at their artifact paths under `output_dir`, side by side, each file through its own
// temporary name; `written` receives the names in the order of followup_table_names up to the first failing
// file, whose failure is returned (a file after it may still have been put in place, complete).
Status write_followup_tables(const std::filesystem::path& output_dir, const FollowupToAge6Tables& tables,
                             std::vector<std::string>& written);

}  // namespace korvane::outcomes
