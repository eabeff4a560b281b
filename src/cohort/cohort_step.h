// The cohort steps: the cohort base from the population-register snapshots,
// the lookups later steps take from it, the child birth facts and censoring.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cohort/cohort_censoring.h"
#include "cohort/mfr_child_birth_fact.h"
#include "config/pipeline_config.h"
#include "population/population_step.h"
#include "registers/keep_filters.h"
#include "runtime/error.h"
#include "vital/vital_step.h"

namespace korvane::cohort {

struct CohortBaseResult {
  std::filesystem::path cohort_base_path;
  std::uint64_t rows = 0;
  std::uint64_t snapshots = 0;
  // Written file names: "cohort_base.parquet" and, with several snapshots,
  // "bef_snapshots.csv" and "bef_snapshot_qc.csv".
  std::vector<std::string> files;
  // One snapshot only: its reference date as configured or named.
  std::optional<std::string> reference_date;
};

struct BirthFactsResult {
  std::filesystem::path path;
  std::uint64_t rows = 0;
  std::vector<std::string> files;
};

// Counts are per child (one censoring row per child).
struct CensoringResult {
  std::filesystem::path path;
  std::uint64_t children = 0;
  std::uint64_t eligible_residents = 0;
  std::uint64_t deaths = 0;
  std::uint64_t emigrations = 0;
  std::vector<std::string> files;
};

// None when no population-register source is configured. A failed run
// leaves the previous cohort base untouched.
Result<std::optional<CohortBaseResult>> build_cohort_base(const config::PipelineConfig& config,
                                                          const std::filesystem::path& output_dir,
                                                          const population::PopulationUniverse* universe);

namespace testing {
// Rows the snapshots whose turn has not come may keep all together on the
// parallel cohort base path; returns the limit before. Tests lower it to
// make snapshots wait for room.
std::int64_t set_kept_rows_limit(std::int64_t rows);
}  // namespace testing

// A cohort child as censoring follows it: its identifier and the birth date
// of its cohort-base row with the latest reference date (of rows with the
// same reference date the later one in the file).
struct CohortChild {
  std::string person_id;
  registers::Date birth_date;
  bool operator==(const CohortChild&) const = default;
};

// The cohort base's persons from one read of the file: the person set and
// birth dates of the lookups below and the children censoring follows.
struct CohortPersons {
  registers::PersonSet ids;
  registers::BirthDateMap birth_dates;
  // Every identifier with a birth date (blank ones too), in order of first
  // appearance.
  std::vector<CohortChild> children;
};

// None when there is no cohort base, an error when one exists but cannot be
// read.
Result<std::optional<CohortPersons>> read_cohort_persons(const std::filesystem::path& output_dir);

// The cohort's person identifiers and each cohort person's birth date, read
// back from the cohort base: none when there is no cohort base, an error when
// one exists but cannot be read.
Result<std::optional<registers::PersonSet>> read_cohort_person_ids(const std::filesystem::path& output_dir);
Result<std::optional<registers::BirthDateMap>> read_cohort_birth_dates(const std::filesystem::path& output_dir);

// None when no birth register is configured, there is no cohort or no
// record; a file of an earlier run is then removed.
Result<std::optional<BirthFactsResult>> build_mfr_child_birth_facts(const config::PipelineConfig& config,
                                                                    const std::filesystem::path& output_dir,
                                                                    const registers::PersonSet* cohort_ids);

// None when there is no cohort base or no row with a birth date (a file of an
// earlier run is then removed); an error when the cohort base exists but
// cannot be read. `children`, when given, are the cohort base's children as
// `read_cohort_persons` gave them, and the cohort base is not read again.
Result<std::optional<CensoringResult>> build_cohort_censoring(const std::filesystem::path& output_dir,
                                                              const vital::VitalStatusInputs& vital,
                                                              const std::vector<CohortChild>* children = nullptr);

}  // namespace korvane::cohort
