#include "outcomes/cohort_inputs.h"

#include <algorithm>
#include <system_error>

#include "artifacts/artifact_catalog.h"
#include "artifacts/artifact_reader.h"
#include "columnar/parquet_reader.h"
#include "config/parquet_tunables.h"
#include "registers/parquet_cells.h"

namespace korvane::outcomes {

namespace {

using columnar::TypeId;

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

std::optional<std::size_t> find(const columnar::RecordBatch& batch, std::string_view name) {
  return batch.schema()->field_index(name);
}

bool is_type(const columnar::RecordBatch& batch, std::optional<std::size_t> column, TypeId id) {
  return column && batch.column(*column).type_id() == id;
}

std::optional<registers::Date> date32_cell(const columnar::RecordBatch& batch, std::size_t column, std::int64_t row) {
  const auto& array = batch.column(column);
  if (array.is_null(row)) return std::nullopt;
  return registers::date_from_epoch_days(array.value<std::int32_t>(row));
}

}  // namespace

std::optional<std::vector<CohortBaseRow>> read_cohort_base(const std::filesystem::path& output_dir) {
  std::filesystem::path path = artifacts::artifact_path(output_dir, "cohort_base.parquet");
  if (!file_exists(path)) {
    path = output_dir / "cohort_base.parquet";
    if (!file_exists(path)) return std::nullopt;
  }
  std::vector<CohortBaseRow> rows;
  std::int64_t num_rows = -1;
  const std::vector<std::string> wanted = {"person_id", "reference_date", "sex", "birth_date"};
  const bool ok = artifacts::read_artifact_batches(path, wanted, [&](const columnar::RecordBatch& batch) {
    if (rows.capacity() == 0) {
      // The footer's row count, within reason: a damaged footer must not
      // make the reservation fail.
      constexpr std::int64_t kMostReserved = std::int64_t{1} << 24;
      rows.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(num_rows, 0, kMostReserved)));
    }
    const auto person = find(batch, "person_id");
    const auto reference = find(batch, "reference_date");
    if (!is_type(batch, person, TypeId::Utf8)) return false;
    if (!is_type(batch, reference, TypeId::Date32) && !is_type(batch, reference, TypeId::Int32)) return false;
    const registers::Columns& columns = batch.columns();
    const auto sex = find(batch, "sex");
    const auto birth = find(batch, "birth_date");
    for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
      if (batch.column(*person).is_null(row) || batch.column(*reference).is_null(row)) continue;
      auto reference_date = date32_cell(batch, *reference, row);
      if (!reference_date) return false;
      rows.push_back(CohortBaseRow{std::string(batch.column(*person).string_value(row)), *reference_date,
                                   registers::arrow_ipc_reader::int32_cell(columns, sex, row),
                                   registers::sas_value_utils::date_cell(columns, birth, row)});
    }
    return true;
  }, &num_rows);
  if (!ok) return std::nullopt;
  return rows;
}

}  // namespace korvane::outcomes
