/*
 * Loads the cohort base table from Parquet and turns it into typed rows. The batches are read and
 * checked first, then cut into blocks that workers convert in parallel, and the blocks are joined
 * in file order. The table keeps the batches next to the row views made from them;
 * read_cohort_base flattens those views into rows with their own person id strings. A failed read
 * or an unusable date gives no table at all, while rows lacking a person or reference date are
 * just left out.
 */
#include "outcomes/cohort_inputs.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <system_error>

#include "artifacts/artifact_catalog.h"
#include "artifacts/artifact_reader.h"
#include "columnar/parquet_reader.h"
#include "config/parquet_tunables.h"
#include "registers/parquet_cells.h"

namespace korvane::outcomes {

namespace {

using columnar::TypeId;

// The error_code overload does not throw on a file system error; such a path counts as absent.
bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

std::optional<std::size_t> find(const columnar::RecordBatch& batch, std::string_view name) {
  return batch.schema()->field_index(name);
}

// A missing column gives false before it is dereferenced, so callers can pass a find result
// directly.
bool is_type(const columnar::RecordBatch& batch, std::optional<std::size_t> column, TypeId id) {
  return column && batch.column(*column).type_id() == id;
}

// Reads the cell as a 32-bit day count, so the column must be Date32 or Int32; the batch check in
// read_cohort_base_table ensures this for reference_date.
std::optional<registers::Date> date32_cell(const columnar::RecordBatch& batch, std::size_t column, std::int64_t row) {
  const auto& array = batch.column(column);
  if (array.is_null(row)) return std::nullopt;
  return registers::date_from_epoch_days(array.value<std::int32_t>(row));
}

}  // namespace

std::optional<CohortBaseTable> read_cohort_base_table(const std::filesystem::path& output_dir) {
  std::filesystem::path path = artifacts::artifact_path(output_dir, "cohort_base.parquet");
  if (!file_exists(path)) {
    // The copy directly under the output directory is tried only when the artifact path has no
    // file.
    path = output_dir / "cohort_base.parquet";
    if (!file_exists(path)) return std::nullopt;
  }
  // Column positions are looked up for each batch, so batches need not share a column order. Sex
  // and birth date may be missing; person and reference date may not.
  struct Columns {
    std::size_t person;
    std::size_t reference;
    std::optional<std::size_t> sex;
    std::optional<std::size_t> birth;
  };
  CohortBaseTable table;
  std::vector<Columns> columns_of;
  const std::vector<std::string> wanted = {"person_id", "reference_date", "sex", "birth_date"};
  const bool ok = artifacts::read_artifact_batches(path, wanted, [&](const columnar::RecordBatch& batch) {
    const auto person = find(batch, "person_id");
    const auto reference = find(batch, "reference_date");
    if (!is_type(batch, person, TypeId::Utf8)) return false;
    if (!is_type(batch, reference, TypeId::Date32) && !is_type(batch, reference, TypeId::Int32)) return false;
    // Both lists grow together, so one batch index serves columns_of and table.batches.
    columns_of.push_back(Columns{*person, *reference, find(batch, "sex"), find(batch, "birth_date")});
    table.batches.push_back(batch);
    return true;
  });
  if (!ok) return std::nullopt;

  // The rows in blocks within one batch each.
  constexpr auto kBlock = static_cast<std::int64_t>(kCohortBaseBlockRows);
  struct Block {
    std::size_t batch;
    std::int64_t begin;
    std::int64_t end;
    std::vector<CohortBaseView> rows;
  };
  std::vector<Block> blocks;
  for (std::size_t b = 0; b < table.batches.size(); ++b) {
    const std::int64_t n = table.batches[b].num_rows();
    // If kBlock were 1000, a batch of 2500 rows would give 0 to 1000, 1000 to 2000 and 2000 to
    // 2500; an empty batch gives no block.
    for (std::int64_t begin = 0; begin < n; begin += kBlock) {
      blocks.push_back(Block{b, begin, std::min(n, begin + kBlock), {}});
    }
  }
  std::atomic<bool> failed{false};
  // Each task writes only to its own block, and the block list no longer changes size, so the
  // atomic flag is the only state the tasks write in common.
  tbb::parallel_for(std::size_t{0}, blocks.size(), [&](std::size_t k) {
    Block& block = blocks[k];
    const columnar::RecordBatch& batch = table.batches[block.batch];
    const Columns& at = columns_of[block.batch];
    const registers::Columns& columns = batch.columns();
    const columnar::Array& person = batch.column(at.person);
    const columnar::Array& reference = batch.column(at.reference);
    block.rows.reserve(static_cast<std::size_t>(block.end - block.begin));
    for (std::int64_t row = block.begin; row < block.end; ++row) {
      if (person.is_null(row) || reference.is_null(row)) continue;
      auto reference_date = date32_cell(batch, at.reference, row);
      // Null dates were skipped above, so an empty value here could only come from converting the
      // day count. The return ends this block alone; other blocks may run on, and the flag is read
      // after all have finished.
      if (!reference_date) {
        failed = true;
        return;
      }
      block.rows.push_back(CohortBaseView{person.string_value(row), *reference_date,
                                          registers::arrow_ipc_reader::int32_cell(columns, at.sex, row),
                                          registers::sas_value_utils::date_cell(columns, at.birth, row)});
    }
  });
  if (failed) return std::nullopt;
  table.blocks.reserve(blocks.size());
  // Moving the blocks in index order keeps the file's row order, whichever task finished first.
  for (Block& block : blocks) table.blocks.push_back(std::move(block.rows));
  return table;
}

// Counts the rows kept, which can be fewer than the batches hold.
std::size_t CohortBaseTable::row_count() const {
  std::size_t total = 0;
  for (const auto& block : blocks) total += block.size();
  return total;
}

// Copies each person id into its own string, so the rows stay usable after the table and its
// batches are released on return.
std::optional<std::vector<CohortBaseRow>> read_cohort_base(const std::filesystem::path& output_dir) {
  auto table = read_cohort_base_table(output_dir);
  if (!table) return std::nullopt;
  std::vector<CohortBaseRow> rows;
  rows.reserve(table->row_count());
  for (const auto& block : table->blocks) {
    for (const CohortBaseView& row : block) {
      rows.push_back(CohortBaseRow{std::string(row.person_id), row.reference_date, row.sex, row.birth_date});
    }
  }
  return rows;
}

}  // namespace korvane::outcomes
