/*
 * Builds record batches and derives new ones from them by slicing and joining. Batches from
 * outside go through make, which checks columns against the schema; the other functions call the
 * private constructor directly and rely on their inputs already being consistent.
 */
#include "columnar/record_batch.h"

#include <fmt/format.h>

namespace korvane::columnar {

Result<RecordBatch> RecordBatch::make(SchemaPtr schema, std::vector<ArrayPtr> columns) {
  if (columns.size() != schema->num_fields()) {
    return fail(fmt::format("record batch has {} columns but its schema {} fields", columns.size(),
                            schema->num_fields()));
  }
  // The first column sets the length that the others must match; a batch without columns has 0
  // rows.
  std::int64_t rows = columns.empty() ? 0 : columns[0]->length();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Field& f = schema->field(i);
    if (!(columns[i]->type() == f.type)) {
      return fail(fmt::format("column '{}' is {} but its field is {}", f.name, columns[i]->type().name(),
                              f.type.name()));
    }
    if (columns[i]->length() != rows) {
      return fail(fmt::format("column '{}' has {} rows, expected {}", f.name, columns[i]->length(), rows));
    }
    if (!f.nullable && columns[i]->null_count() > 0) {
      return fail(fmt::format("column '{}' is not nullable but holds {} nulls", f.name, columns[i]->null_count()));
    }
  }
  return RecordBatch(std::move(schema), std::move(columns), rows);
}

RecordBatch RecordBatch::empty(SchemaPtr schema) {
  std::vector<ArrayPtr> cols;
  // Arrays of length 0 hold no nulls, so even non-nullable fields are satisfied without the checks
  // in make.
  for (const auto& f : schema->fields()) cols.push_back(Array::make_null(f.type, 0));
  return RecordBatch(std::move(schema), std::move(cols), 0);
}

const Array* RecordBatch::column_by_name(std::string_view name) const {
  auto i = schema_->field_index(name);
  return i ? columns_[*i].get() : nullptr;
}

RecordBatch RecordBatch::slice(std::int64_t offset, std::int64_t length) const {
  std::vector<ArrayPtr> cols;
  cols.reserve(columns_.size());
  for (const auto& c : columns_) cols.push_back(c->slice(offset, length));
  // The row count is read back from a sliced column because slices are clamped: offset 8 and
  // length 5 on 10 rows give 2 rows, not 5.
  std::int64_t rows = cols.empty() ? 0 : cols[0]->length();
  return RecordBatch(schema_, std::move(cols), rows);
}

RecordBatch concatenate_batches(std::span<const RecordBatch> batches) {
  if (batches.size() == 1) return batches[0];
  std::vector<ArrayPtr> cols;
  std::int64_t rows = 0;
  for (const auto& b : batches) rows += b.num_rows();
  // The first batch supplies the column count and the schema of the result. Nothing here compares
  // the other batches with it, so the caller must pass batches of one schema.
  for (std::size_t c = 0; c < batches[0].num_columns(); ++c) {
    std::vector<ArrayPtr> parts;
    for (const auto& b : batches) parts.push_back(b.column_ptr(c));
    cols.push_back(concatenate(parts));
  }
  return RecordBatch(batches[0].schema(), std::move(cols), rows);
}

}  // namespace korvane::columnar
