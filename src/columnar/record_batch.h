// Record batches: a schema and one array per field, all of one length.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "columnar/array.h"
#include "columnar/schema.h"
#include "runtime/error.h"

namespace korvane::columnar {

class RecordBatch {
 public:
  RecordBatch() = default;
  // Checks that there is one column per field, each of the field's type and
  // of `num_rows` values, and that non-nullable fields hold no null.
  static Result<RecordBatch> make(SchemaPtr schema, std::vector<ArrayPtr> columns);
  // An empty batch (no rows) of `schema`.
  static RecordBatch empty(SchemaPtr schema);

  const SchemaPtr& schema() const { return schema_; }
  std::int64_t num_rows() const { return num_rows_; }
  std::size_t num_columns() const { return columns_.size(); }
  const std::vector<ArrayPtr>& columns() const { return columns_; }
  const Array& column(std::size_t i) const { return *columns_[i]; }
  const ArrayPtr& column_ptr(std::size_t i) const { return columns_[i]; }
  // The first column whose field is named exactly `name`, or nullptr.
  const Array* column_by_name(std::string_view name) const;

  // Rows [offset, offset+length), clamped; shares the buffers.
  RecordBatch slice(std::int64_t offset, std::int64_t length) const;

 private:
  RecordBatch(SchemaPtr schema, std::vector<ArrayPtr> columns, std::int64_t rows)
      : schema_(std::move(schema)), columns_(std::move(columns)), num_rows_(rows) {}
  friend RecordBatch concatenate_batches(std::span<const RecordBatch>);
  SchemaPtr schema_;
  std::vector<ArrayPtr> columns_;
  std::int64_t num_rows_ = 0;
};

// Joins batches of one schema into one batch (at least one batch).
RecordBatch concatenate_batches(std::span<const RecordBatch> batches);

}  // namespace korvane::columnar
