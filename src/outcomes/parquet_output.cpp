/*
 * Puts outcome columns into a Parquet file through the artifact layer's chunked writer and
 * restates its failures as CohortBuilderError I/O errors. The open function passes the schema, row
 * count and column callback to that writer and hands the writer back; closing is a separate call,
 * and the one-shot function runs the two in turn.
 */
#include "outcomes/parquet_output.h"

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
  KORVANE_ASSIGN_OR_RETURN_WITH(auto writer,
                                artifacts::write_artifact_chunks_open(path, schema, row_count, chunk_rows, columns),
                                io_error);
  return writer;
}

Status close_parquet_chunks(artifacts::ReportParquetWriter& writer) {
  auto closed = artifacts::close_artifact_writer(writer);
  if (!closed) return fail(io_error(closed.error()));
  return {};
}

Status write_parquet_chunks(const std::filesystem::path& path, const columnar::SchemaPtr& schema,
                            std::size_t row_count, std::uint64_t chunk_rows, const ChunkColumns& columns) {
  // The open function has already passed its error through io_error, so it is returned as it is;
  // mapping it again would wrap the text twice.
  KORVANE_ASSIGN_OR_RETURN(auto writer, write_parquet_chunks_open(path, schema, row_count, chunk_rows, columns));
  return close_parquet_chunks(writer);
}

}  // namespace korvane::outcomes
