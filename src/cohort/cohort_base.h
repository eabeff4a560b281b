// The cohort base table: one row per kept population-register person and
// snapshot, with the snapshot's reference date, in "cohort_base.parquet"
// (29 columns). Rows are collected into record batches of a fixed size; the
// batch writer puts batches into the file, which appears under its final name
// only when the writer is finished.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "artifacts/artifact_writer.h"
#include "columnar/builder.h"
#include "columnar/record_batch.h"
#include "registers/records.h"
#include "runtime/error.h"
#include "runtime/saturating.h"

namespace korvane::cohort {

inline constexpr std::string_view kCohortBaseFile = "cohort_base.parquet";
inline constexpr std::uint64_t kCohortBaseBatchRows = 50000;

// A population-register record stamped with its snapshot's reference date.
struct CohortBaseRow : registers::BefRecord {
  registers::Date reference_date;

  static CohortBaseRow from_bef_record(registers::BefRecord record, registers::Date reference_date) {
    CohortBaseRow row;
    static_cast<registers::BefRecord&>(row) = std::move(record);
    row.reference_date = reference_date;
    return row;
  }
  bool operator==(const CohortBaseRow&) const = default;
};

// The 29 columns: person_id and reference_date not nullable, no metadata.
columnar::SchemaPtr cohort_base_schema();

// Column builders of one batch of rows.
class CohortBaseColumnBuilders {
 public:
  // Each batch takes room for `rows` rows when its first row comes (0: for
  // as many rows as the last batch held).
  static CohortBaseColumnBuilders with_capacity(std::int64_t rows);
  void append(const CohortBaseRow& row);
  // A row of `record` at the reference date whose day count (days since
  // 1970-01-01) is `reference_day`.
  void append(const registers::BefRecord& record, std::int32_t reference_day);
  std::int64_t rows() const { return rows_; }
  // The rows appended so far as one batch; the builders start empty again.
  Result<columnar::RecordBatch> finish(const columnar::SchemaPtr& schema);

 private:
  void reserve_batch();

  std::vector<columnar::StringBuilder> text_;
  // Text bytes of each text column in the last batch: the next batch takes
  // that room at once instead of growing into it.
  std::vector<std::int64_t> text_bytes_;
  std::vector<columnar::Int32Builder> int_;
  std::vector<columnar::Date32Builder> date_;
  std::int64_t capacity_ = 0;
  std::int64_t last_rows_ = 0;
  std::int64_t rows_ = 0;
};

// Cuts rows into batches of `batch_rows`.
class CohortBaseBatcher {
 public:
  explicit CohortBaseBatcher(columnar::SchemaPtr schema, std::uint64_t batch_rows = kCohortBaseBatchRows);
  // A full batch when this row completes one.
  Result<std::optional<columnar::RecordBatch>> append(const CohortBaseRow& row);
  // The rows not yet in a batch (none when there are none).
  Result<std::optional<columnar::RecordBatch>> flush();
  std::uint64_t pending() const { return static_cast<std::uint64_t>(builders_.rows()); }

 private:
  columnar::SchemaPtr schema_;
  std::uint64_t batch_rows_;
  CohortBaseColumnBuilders builders_;
};

// Writes cohort base batches to a file that appears under its final name
// when finish() succeeds; a writer dropped unfinished leaves the previous
// file (if any) untouched.
class CohortBaseBatchWriter {
 public:
  static Result<CohortBaseBatchWriter> create(const std::filesystem::path& path,
                                              std::uint64_t batch_rows = kCohortBaseBatchRows);
  CohortBaseBatchWriter(CohortBaseBatchWriter&&) = default;
  CohortBaseBatchWriter& operator=(CohortBaseBatchWriter&&) = default;

  // Appends one row; a full batch is written.
  Status append_row(const CohortBaseRow& row);
  // Writes the pending rows as one batch.
  Status flush();
  // Writes a whole batch (after the pending rows).
  Status write_batch(const columnar::RecordBatch& batch);
  // Flushes, completes the file and returns the number of rows written.
  Result<std::uint64_t> finish();

  std::uint64_t total_rows() const { return total_; }
  const columnar::SchemaPtr& schema() const { return schema_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  CohortBaseBatchWriter(artifacts::ReportParquetWriter writer, columnar::SchemaPtr schema, std::filesystem::path path,
                        std::uint64_t batch_rows);
  std::optional<artifacts::ReportParquetWriter> writer_;
  columnar::SchemaPtr schema_;
  std::filesystem::path path_;
  CohortBaseBatcher batcher_;
  std::uint64_t total_ = 0;
};

namespace cohort_base_io {
// The cohort base under the output directory: "cohort/cohort_base.parquet",
// else "cohort_base.parquet" directly in it; none when neither exists.
std::optional<std::filesystem::path> cohort_base_path(const std::filesystem::path& output_dir);
// Every row of the file in file order; none when it is missing or unusable.
std::optional<std::vector<CohortBaseRow>> read_cohort_base(const std::filesystem::path& output_dir);

// The person columns of the cohort base as the lookups and censoring read
// them: per batch in file order, the stored identifiers and, when the columns
// are there and usable, the birth dates and the reference dates (Date32 or
// Int32 day counts).
struct CohortPersonColumns {
  std::vector<columnar::RecordBatch> batches;
  bool births = false;
  bool references = false;
  const columnar::Array& ids(std::size_t batch) const { return batches[batch].column(0); }
  const columnar::Array* birth_dates(std::size_t batch) const {
    return births ? &batches[batch].column(1) : nullptr;
  }
  const columnar::Array* reference_dates(std::size_t batch) const {
    return references ? &batches[batch].column(births ? 2 : 1) : nullptr;
  }
};
// Reads only person_id (and birth_date and reference_date when `with_dates`);
// the row groups are decoded on the worker pool. None when there is no cohort
// base; an error naming the file when it exists but cannot be read or has no
// Utf8 person_id column.
Result<std::optional<CohortPersonColumns>> read_cohort_person_columns(const std::filesystem::path& output_dir,
                                                                      bool with_dates);
}  // namespace cohort_base_io

}  // namespace korvane::cohort
