// Writing an outcome Parquet file in record batches of a fixed number of
// rows through the artifact writer (temporary name, renamed on close). With
// no rows the file holds the schema and no row data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "artifacts/artifact_writer.h"
#include "columnar/array.h"
#include "columnar/schema.h"
#include "runtime/error.h"

namespace korvane::outcomes {

using artifacts::ChunkColumns;

// `columns(begin, end)` builds the column arrays of rows [begin, end); it is
// called for several chunks at once on the worker pool, and the batches are
// written in row order. Failures are the I/O error of the input layer.
Status write_parquet_chunks(const std::filesystem::path& path, const columnar::SchemaPtr& schema,
                            std::size_t row_count, std::uint64_t chunk_rows, const ChunkColumns& columns);

// The same in two halves: every batch written with the writer still open
// (nothing is in place yet), then the close that completes the file and
// renames it into place. A writer dropped unclosed leaves the previous file.
Result<artifacts::ReportParquetWriter> write_parquet_chunks_open(const std::filesystem::path& path,
                                                                 const columnar::SchemaPtr& schema,
                                                                 std::size_t row_count, std::uint64_t chunk_rows,
                                                                 const ChunkColumns& columns);
Status close_parquet_chunks(artifacts::ReportParquetWriter& writer);

}  // namespace korvane::outcomes
