#include "artifacts/artifact_reader.h"

#include <algorithm>

#include "columnar/parquet_reader.h"
#include "config/parquet_tunables.h"

namespace korvane::artifacts {

bool read_artifact_batches(const std::filesystem::path& path, const std::vector<std::string>& columns,
                           const std::function<bool(const columnar::RecordBatch&)>& visit,
                           std::int64_t* file_rows) {
  auto file = columnar::ParquetFile::open(path);
  if (!file) return false;
  if (file_rows) *file_rows = (*file)->num_rows();
  columnar::ParquetReadOptions options;
  for (const auto& name : columns) {
    const auto index = (*file)->column_index(name);
    if (index && !(*file)->columns()[*index].unsupported) options.columns.push_back(name);
  }
  const std::int64_t limit = static_cast<std::int64_t>(config::parquet_tunables().reader_batch_size);
  options.batch_size = std::max<std::int64_t>(1, std::min((*file)->num_rows(), limit));
  options.skip_unsupported = true;
  auto reader = columnar::ParquetBatchReader::make(*file, options);
  if (!reader) return false;
  while (true) {
    auto batch = reader->next();
    if (!batch) return false;
    if (!*batch) return true;
    if (!visit(**batch)) return false;
  }
}

std::optional<std::size_t> batch_column(const columnar::RecordBatch& batch, std::string_view name) {
  return batch.schema()->field_index(name);
}

}  // namespace korvane::artifacts
