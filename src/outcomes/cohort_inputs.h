// The cohort tables the outcome summaries read back from the prepare output
// directory: the cohort base (one row per person and population snapshot)
// and the cohort censoring table (one row per child). Readers never fail: a
// file that cannot be used gives nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cohort/cohort_step.h"
#include "columnar/record_batch.h"
#include "registers/calendar.h"

namespace korvane::outcomes {

struct CohortBaseRow {
  std::string person_id;
  registers::Date reference_date;
  std::optional<std::int32_t> sex;
  std::optional<registers::Date> birth_date;
  bool operator==(const CohortBaseRow&) const = default;
};

// The censoring rows are the cohort step's own, read by its reader
// ("cohort/cohort_censoring.parquet"; nothing when the file is absent,
// unreadable, or lacks one of its seven columns with its type).
using cohort::CensorReason;
using cohort::CohortCensoringRow;
using cohort::read_cohort_censoring;

// "cohort/cohort_base.parquet", else "cohort_base.parquet" at the top of the
// output directory. Rows in file order; rows with a null person id or
// reference date are skipped. Nothing when the file is absent, unreadable,
// or lacks `person_id` (Utf8) or `reference_date` (Date32 or Int32).
std::optional<std::vector<CohortBaseRow>> read_cohort_base(const std::filesystem::path& output_dir);

// A cohort base row whose person id lives elsewhere.
struct CohortBaseView {
  std::string_view person_id;
  registers::Date reference_date;
  std::optional<std::int32_t> sex;
  std::optional<registers::Date> birth_date;
};

// The rows of read_cohort_base with the person ids left in the file's
// decoded batches, which the table holds (moving the table keeps the views
// valid). The batches' rows are converted on the worker pool, in blocks of
// at most kCohortBaseBlockRows rows, which stay apart: the blocks in order
// are the rows in file order.
inline constexpr std::size_t kCohortBaseBlockRows = 16384;
struct CohortBaseTable {
  std::vector<columnar::RecordBatch> batches;
  std::vector<std::vector<CohortBaseView>> blocks;
  std::size_t row_count() const;
};
std::optional<CohortBaseTable> read_cohort_base_table(const std::filesystem::path& output_dir);

}  // namespace korvane::outcomes
