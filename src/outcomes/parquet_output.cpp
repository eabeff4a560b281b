#include "outcomes/parquet_output.h"

#include <algorithm>

#include <tbb/parallel_for.h>

#include "artifacts/artifact_writer.h"
#include "columnar/record_batch.h"
#include "registers/register_error.h"

namespace korvane::outcomes {

namespace {
Error io_error(const Error& error) { return CohortBuilderError::io(error.to_string()).to_error(); }
}  // namespace

Result<artifacts::ReportParquetWriter> write_parquet_chunks_open(const std::filesystem::path& path,
                                                                 const columnar::SchemaPtr& schema,
                                                                 std::size_t row_count, std::uint64_t chunk_rows,
                                                                 const ChunkColumns& columns) {
  auto writer = artifacts::create_parquet_artifact_writer(path, schema);
  if (!writer) return fail(io_error(writer.error()));
  const std::size_t step = static_cast<std::size_t>(std::max<std::uint64_t>(chunk_rows, 1));
  // A window of chunks is built on the pool, then written in order.
  constexpr std::size_t kWindow = 4;
  std::vector<std::vector<columnar::ArrayPtr>> built(kWindow);
  for (std::size_t first = 0; first < row_count; first += step * kWindow) {
    const std::size_t count = std::min(kWindow, (row_count - first + step - 1) / step);
    tbb::parallel_for(std::size_t{0}, count, [&](std::size_t k) {
      const std::size_t begin = first + k * step;
      built[k] = columns(begin, std::min(row_count, begin + step));
    });
    for (std::size_t k = 0; k < count; ++k) {
      auto batch = columnar::RecordBatch::make(schema, std::move(built[k]));
      built[k].clear();
      if (!batch) return fail(io_error(batch.error()));
      auto written = artifacts::write_artifact_batch(*writer, *batch);
      if (!written) return fail(io_error(written.error()));
    }
  }
  return std::move(*writer);
}

Status close_parquet_chunks(artifacts::ReportParquetWriter& writer) {
  auto closed = artifacts::close_artifact_writer(writer);
  if (!closed) return fail(io_error(closed.error()));
  return {};
}

Status write_parquet_chunks(const std::filesystem::path& path, const columnar::SchemaPtr& schema,
                            std::size_t row_count, std::uint64_t chunk_rows, const ChunkColumns& columns) {
  KORVANE_ASSIGN_OR_RETURN(auto writer, write_parquet_chunks_open(path, schema, row_count, chunk_rows, columns));
  return close_parquet_chunks(writer);
}

}  // namespace korvane::outcomes
