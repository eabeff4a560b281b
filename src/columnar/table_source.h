// A readable table of any input format: a schema and a stream of batches.
//
// Each format offers an open function returning a TableSource; programs
// that accept several formats pick one by file extension. A new format
// plugs in by implementing this interface in its own library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "columnar/record_batch.h"
#include "runtime/error.h"

namespace korvane::columnar {

class TableSource {
 public:
  virtual ~TableSource() = default;
  virtual const SchemaPtr& schema() const = 0;
  // The next batch, or nullopt at the end.
  virtual Result<std::optional<RecordBatch>> next() = 0;
};

struct TableSourceOptions {
  std::int64_t batch_size = 65536;
  // CSV: column types by name (absent: every column is Utf8).
  SchemaPtr csv_schema;
};

Result<std::unique_ptr<TableSource>> open_parquet_source(const std::filesystem::path& path,
                                                         const TableSourceOptions& options = {});
Result<std::unique_ptr<TableSource>> open_csv_source(const std::filesystem::path& path,
                                                     const TableSourceOptions& options = {});

}  // namespace korvane::columnar
