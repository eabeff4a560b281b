// The cohort tables the outcome summaries read back from the prepare output
// directory: the cohort base (one row per person and population snapshot)
// and the cohort censoring table (one row per child and snapshot). Readers
// never fail: a file that cannot be used gives nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "registers/calendar.h"

namespace korvane::outcomes {

struct CohortBaseRow {
  std::string person_id;
  registers::Date reference_date;
  std::optional<std::int32_t> sex;
  std::optional<registers::Date> birth_date;
  bool operator==(const CohortBaseRow&) const = default;
};

enum class CensorReason : std::uint8_t { Death, Emigration, None };

struct CohortCensoringRow {
  std::string person_id;
  registers::Date index_date;
  bool eligible_resident = false;
  std::optional<registers::Date> death_date;
  std::optional<registers::Date> emigration_date;
  std::optional<registers::Date> censor_date;
  CensorReason censor_reason = CensorReason::None;
  bool operator==(const CohortCensoringRow&) const = default;
};

// "cohort/cohort_base.parquet", else "cohort_base.parquet" at the top of the
// output directory. Rows in file order; rows with a null person id or
// reference date are skipped. Nothing when the file is absent, unreadable,
// or lacks `person_id` (Utf8) or `reference_date` (Date32 or Int32).
std::optional<std::vector<CohortBaseRow>> read_cohort_base(const std::filesystem::path& output_dir);

// "cohort/cohort_censoring.parquet". Nothing when the file is absent,
// unreadable, or lacks one of its seven columns with its type.
std::optional<std::vector<CohortCensoringRow>> read_cohort_censoring(const std::filesystem::path& output_dir);

}  // namespace korvane::outcomes
