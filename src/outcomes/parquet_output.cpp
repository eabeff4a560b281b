#include "outcomes/parquet_output.h"

#include <algorithm>

#include "artifacts/artifact_writer.h"
#include "columnar/record_batch.h"
#include "registers/register_error.h"

namespace korvane::outcomes {

namespace {
Error io_error(const Error& error) { return CohortBuilderError::io(error.to_string()).to_error(); }
}  // namespace

Status write_parquet_chunks(const std::filesystem::path& path, const columnar::SchemaPtr& schema,
                            std::size_t row_count, std::uint64_t chunk_rows,
                            const std::function<std::vector<columnar::ArrayPtr>(std::size_t, std::size_t)>& columns) {
  auto writer = artifacts::create_parquet_artifact_writer(path, schema);
  if (!writer) return fail(io_error(writer.error()));
  const std::size_t step = static_cast<std::size_t>(std::max<std::uint64_t>(chunk_rows, 1));
  for (std::size_t begin = 0; begin < row_count; begin += step) {
    const std::size_t end = std::min(row_count, begin + step);
    auto batch = columnar::RecordBatch::make(schema, columns(begin, end));
    if (!batch) return fail(io_error(batch.error()));
    auto written = artifacts::write_artifact_batch(*writer, *batch);
    if (!written) return fail(io_error(written.error()));
  }
  auto closed = artifacts::close_artifact_writer(*writer);
  if (!closed) return fail(io_error(closed.error()));
  return {};
}

}  // namespace korvane::outcomes
