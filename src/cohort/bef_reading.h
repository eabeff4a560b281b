// Reading one population-register snapshot (SAS7BDAT, Parquet or CSV) into
// the kept records of the universe within the age window, and turning them
// into cohort base batches with the snapshot's check counters.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "cohort/bef_snapshots.h"
#include "cohort/cohort_base.h"
#include "registers/keep_filters.h"
#include "registers/records.h"
#include "registers/register_error.h"
#include "runtime/error.h"

namespace korvane::cohort {

// What every snapshot of a run shares.
struct SnapshotSettings {
  const registers::PersonSet* universe = nullptr;
  // The universe's texts in a flat table (optional; the same persons).
  const registers::TextIndex* universe_index = nullptr;
  // Whether each snapshot's counters keep its identifiers (to compare it
  // with the next snapshot); otherwise those of the universe are counted by
  // their number in universe_index.
  bool keep_person_ids = true;
  std::optional<std::int32_t> min_age;
  std::optional<std::int32_t> max_age;
  // Birth years of written rows (inclusive; unset bounds do not limit).
  std::optional<std::int32_t> data_start_year;
  std::optional<std::int32_t> data_end_year;
  std::uint64_t batch_rows = kCohortBaseBatchRows;
};

// A CSV snapshot in file order. Headers are matched trimmed and without
// regard to case; the leftmost header naming a field wins.
std::expected<std::vector<registers::BefRecord>, BefSourceError> read_bef_csv(
    const std::filesystem::path& path, std::optional<registers::Date> reference_date,
    std::optional<std::int32_t> min_age, std::optional<std::int32_t> max_age, const registers::PersonSet* persons);

// Any snapshot by its extension ("csv" in any case, Parquet, otherwise
// SAS7BDAT), records in file row order.
std::expected<std::vector<registers::BefRecord>, BefSourceError> read_bef_records(
    const std::filesystem::path& path, const registers::BefKeepFilter& filter);

// Whether a kept record becomes a cohort base row: it has a birth date whose
// year lies within the data years.
bool writes_cohort_row(const registers::BefRecord& record, const SnapshotSettings& settings);

// Where the batches of a snapshot go as they are built, in row order, so
// that a whole snapshot's batches need not wait in memory.
class SnapshotBatchSink {
 public:
  virtual ~SnapshotBatchSink() = default;
  // On the thread that called build_snapshot_batches. A failure ends the
  // build with that error.
  virtual Status take(columnar::RecordBatch batch) = 0;
  // On the same thread, for a SAS7BDAT snapshot: its scan is done and its
  // scan threads are free; the batches are built next.
  virtual void scan_done() {}
};

// One snapshot read and cut into cohort base batches.
struct SnapshotBuild {
  // The batches, unless they went to a sink.
  std::vector<columnar::RecordBatch> batches;
  std::uint64_t records = 0;  // rows in the batches
  BefSnapshotQcCounters counters;
};
// With a sink every batch goes to it as soon as it is built, and
// SnapshotBuild::batches stays empty. A build that fails may already have
// handed batches to the sink.
std::expected<SnapshotBuild, BefSourceError> build_snapshot_batches(const BefSnapshot& snapshot,
                                                                    const SnapshotSettings& settings,
                                                                    const columnar::SchemaPtr& schema,
                                                                    SnapshotBatchSink* sink = nullptr);

}  // namespace korvane::cohort
