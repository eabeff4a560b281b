/*
 * Works out for each child the residency flag, the death and emigration dates and the earlier of
 * the two as the censor date, and keeps the result as a Parquet table. build_cohort_censoring
 * fills the rows in parallel from the vital status lookups, counts the outcomes and writes the
 * table in chunks; read_cohort_censoring turns the stored columns back into the same row type.
 * Writer and reader are tied by the column names, the column types and the reason texts, so a
 * change to one of these must be made on both sides.
 */
#include "cohort/cohort_censoring.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "artifacts/artifact_catalog.h"
#include "artifacts/artifact_reader.h"
#include "artifacts/artifact_writer.h"
#include "cohort/cohort_base.h"
#include "cohort/batch_columns.h"
#include "cohort/cohort_step.h"
#include "columnar/builder.h"
#include "columnar/parquet_reader.h"
#include "config/parquet_tunables.h"
#include "registers/migration_membership.h"
#include "registers/text.h"
#include "runtime/helpers.h"

namespace korvane::cohort {
namespace {

using registers::Date;

// The column order here must match the order in which censoring_columns returns its arrays, since
// they are paired by position. The three dates marked true are the ones that may be null.
columnar::SchemaPtr censoring_schema() {
  using columnar::DataType;
  return columnar::make_schema({{"person_id", DataType::utf8(), false, {}},
                                {"index_date", DataType::date32(), false, {}},
                                {"eligible_resident", DataType::boolean(), false, {}},
                                {"death_date", DataType::date32(), true, {}},
                                {"emigration_date", DataType::date32(), true, {}},
                                {"censor_date", DataType::date32(), true, {}},
                                {"censor_reason", DataType::utf8(), false, {}}});
}

std::int32_t day32(const Date& d) { return static_cast<std::int32_t>(registers::epoch_days(d)); }

// The columns of rows [begin, end) in schema order.
std::vector<columnar::ArrayPtr> censoring_columns(const std::vector<CohortCensoringRow>& rows, std::size_t begin,
                                                  std::size_t end) {
  columnar::StringBuilder ids, reasons;
  columnar::Date32Builder index, death, emigration, censor;
  columnar::BooleanBuilder eligible;
  // An absent date still appends a null, so that all seven columns stay the same length and row i
  // lines up across them.
  const auto optional_day = [](columnar::Date32Builder& b, const std::optional<Date>& d) {
    d ? b.append(day32(*d)) : b.append_null();
  };
  for (std::size_t i = begin; i < end; ++i) {
    const auto& r = rows[i];
    ids.append(r.person_id);
    index.append(day32(r.index_date));
    eligible.append(r.eligible_resident);
    optional_day(death, r.death_date);
    optional_day(emigration, r.emigration_date);
    optional_day(censor, r.censor_date);
    reasons.append(censor_reason_text(r.censor_reason));
  }
  return {ids.finish(), index.finish(), eligible.finish(), death.finish(),
          emigration.finish(), censor.finish(), reasons.finish()};
}

Status write_censoring(const std::filesystem::path& path, const std::vector<CohortCensoringRow>& rows) {
  const auto schema = censoring_schema();
  auto writer = artifacts::create_parquet_artifact_writer(path, schema);
  if (!writer) return fail(writer.error().context(fmt::format("failed to create {}", path.string())));
  // At least one row per chunk: a setting of 0 would leave start unchanged and the loop below
  // would never end. With a chunk of 1000, 2500 rows go out as [0, 1000), [1000, 2000) and [2000,
  // 2500).
  const std::size_t chunk = std::max<std::uint64_t>(1, artifacts::report_writer_settings().chunk_rows);
  for (std::size_t start = 0; start < rows.size(); start += chunk) {
    const std::size_t end = std::min(rows.size(), start + chunk);
    // The batch is assigned inside the try but checked after it, so it is declared out here with a
    // failure as its starting value.
    Result<columnar::RecordBatch> batch = fail("censoring batch not built");
    try {
      // The bounds handed to the callback index the whole rows vector, not the chunk, because
      // censoring_columns reads rows[i] directly.
      batch = columnar::RecordBatch::make(
          schema, build_columns_in_pieces(start, end, [&](std::size_t begin, std::size_t stop) {
            return censoring_columns(rows, begin, stop);
          }));
    } catch (const std::exception& e) {
      return fail(fmt::format("failed to build a batch of {}: {}", path.string(), e.what()));
    }
    if (!batch) return fail(batch.error().context(fmt::format("failed to build a batch of {}", path.string())));
    auto written = artifacts::write_artifact_batch(*writer, *batch);
    if (!written) return fail(written.error().context(fmt::format("failed to write {}", path.string())));
  }
  // Closing can fail too, so the table counts as written only once this has succeeded.
  auto closed = artifacts::close_artifact_writer(*writer);
  if (!closed) return fail(closed.error().context(fmt::format("failed to complete {}", path.string())));
  return {};
}

// A file that does not exist is not an error: std::filesystem::remove then returns false and
// leaves ec clear.
Status remove_stale(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return fail(fmt::format("failed to remove the earlier {}: {}", path.string(), ec.message()));
  return {};
}

}  // namespace

// These texts are stored in the table and compared literally by read_cohort_censoring; a reworded
// one would read back as None.
std::string_view censor_reason_text(CensorReason reason) {
  switch (reason) {
    case CensorReason::Death: return "Death";
    case CensorReason::Emigration: return "Emigration";
    case CensorReason::None: break;
  }
  return "None";
}

// The earlier date wins, and death wins a tie. Death on 3 May with emigration on 2 May gives 2 May
// and Emigration; with both on 3 May it gives Death.
std::pair<std::optional<Date>, CensorReason> censor_by(std::optional<Date> death, std::optional<Date> emigration) {
  if (!death && !emigration) return {std::nullopt, CensorReason::None};
  if (!death) return {emigration, CensorReason::Emigration};
  if (emigration && *emigration < *death) return {emigration, CensorReason::Emigration};
  return {death, CensorReason::Death};
}

// A null children pointer means the children are read from the cohort base; a given list is used
// as it is, even when empty. With no children the result is an empty optional, not a failure, and
// a table from an earlier run is removed so that it can't be taken for the current one.
Result<std::optional<CensoringResult>> build_cohort_censoring(const std::filesystem::path& output_dir,
                                                              const vital::VitalStatusInputs& vital,
                                                              const std::vector<CohortChild>* children) {
  const auto path = artifacts::artifact_path(output_dir, kCohortCensoringFile);
  // One child per identifier, in order of first appearance.
  std::vector<CohortChild> read_children;
  if (!children) {
    KORVANE_ASSIGN_OR_RETURN(auto persons, read_cohort_persons(output_dir));
    if (persons) {
      read_children = std::move(persons->children);
      // read_children is declared outside this block because the pointer is used until the rows
      // are built.
      children = &read_children;
    }
  }
  if (!children || children->empty()) {
    KORVANE_RETURN_IF_ERROR(remove_stale(path));
    return std::optional<CensoringResult>();
  }

  // Each child's row depends on its own lookups only: the rows are formed in
  // blocks on the pool, in child order.
  static const std::vector<registers::VndsRecord> kNoEvents;
  // Sized up front so that each task writes only its own elements and needs no lock.
  std::vector<CohortCensoringRow> rows(children->size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows.size(), 8192), [&](const auto& range) {
    for (std::size_t i = range.begin(); i < range.end(); ++i) {
      const CohortChild& child = (*children)[i];
      CohortCensoringRow& row = rows[i];
      row.person_id = child.person_id;
      row.index_date = child.birth_date;
      if (auto d = vital.deaths.death_dates.find(row.person_id); d != vital.deaths.death_dates.end()) {
        row.death_date = d->second;
      }
      // A child without events still goes through the scan, with an empty list, so eligibility is
      // decided in one place.
      const std::vector<registers::VndsRecord>* events = &kNoEvents;
      if (vital.vnds) {
        if (auto e = vital.vnds->events_by_person.find(row.person_id); e != vital.vnds->events_by_person.end()) {
          events = &e->second;
        }
      }
      std::tie(row.eligible_resident, row.emigration_date) = registers::scan_keyed_code_membership(
          *events, row.index_date, vital.immigration_codes, vital.emigration_codes, vital.allow_reentry);
      // Must come last, as it compares the death and emigration dates set above.
      std::tie(row.censor_date, row.censor_reason) = censor_by(row.death_date, row.emigration_date);
    }
  });
  CensoringResult result;
  // Deaths and emigrations are counted by censor reason, not by date present: a child who
  // emigrates in 2005 and dies in 2010 adds to emigrations only.
  for (const auto& row : rows) {
    result.eligible_residents += row.eligible_resident ? 1 : 0;
    result.deaths += row.censor_reason == CensorReason::Death ? 1 : 0;
    result.emigrations += row.censor_reason == CensorReason::Emigration ? 1 : 0;
  }
  KORVANE_RETURN_IF_ERROR(write_censoring(path, rows));
  result.path = path;
  result.children = rows.size();
  result.files = {std::string(kCohortCensoringFile)};
  return std::optional<CensoringResult>(std::move(result));
}

// Returns an empty optional both when the table is absent and when reading it fails, so callers
// can't tell the two apart.
std::optional<std::vector<CohortCensoringRow>> read_cohort_censoring(const std::filesystem::path& output_dir) {
  const auto path = artifacts::artifact_path(output_dir, kCohortCensoringFile);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  std::vector<CohortCensoringRow> rows;
  const bool ok = artifacts::read_artifact_batches(path, {}, [&](const columnar::RecordBatch& b) {
    using columnar::TypeId;
    // A column of another type is treated as missing, since the typed reads below rely on the
    // type.
    const auto col = [&](std::string_view name, TypeId type) -> const columnar::Array* {
      const columnar::Array* a = b.column_by_name(name);
      return a && a->type_id() == type ? a : nullptr;
    };
    const auto* id = col("person_id", TypeId::Utf8);
    const auto* index = col("index_date", TypeId::Date32);
    const auto* eligible = col("eligible_resident", TypeId::Boolean);
    const auto* death = col("death_date", TypeId::Date32);
    const auto* emigration = col("emigration_date", TypeId::Date32);
    const auto* censor = col("censor_date", TypeId::Date32);
    const auto* reason = col("censor_reason", TypeId::Utf8);
    if (!id || !index || !eligible || !death || !emigration || !censor || !reason) return false;
    const auto day = [](const columnar::Array* a, std::int64_t r) -> std::optional<Date> {
      if (a->is_null(r)) return std::nullopt;
      return registers::date_from_epoch_days(a->value<std::int32_t>(r));
    };
    for (std::int64_t r = 0; r < b.num_rows(); ++r) {
      // Identifier, index date and reason are required, so a row lacking one is skipped. A null
      // eligibility flag reads as false instead, and the other dates may be absent.
      if (id->is_null(r) || index->is_null(r) || reason->is_null(r)) continue;
      const auto index_date = day(index, r);
      if (!index_date) continue;
      CohortCensoringRow row;
      row.person_id = std::string(id->string_value(r));
      row.index_date = *index_date;
      row.eligible_resident = !eligible->is_null(r) && eligible->bool_value(r);
      row.death_date = day(death, r);
      row.emigration_date = day(emigration, r);
      row.censor_date = day(censor, r);
      const std::string_view text = reason->string_value(r);
      row.censor_reason = text == "Death" ? CensorReason::Death
                          : text == "Emigration" ? CensorReason::Emigration
                                                 : CensorReason::None;
      rows.push_back(std::move(row));
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return rows;
}

}  // namespace korvane::cohort
