// Writing the prepared artifacts: Parquet through the report writer (codec,
// batch size and row-group size from the report tunables, row groups flushed
// at the flush threshold). Every file is written under a temporary name and
// renamed into place when complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "columnar/parquet_writer.h"
#include "columnar/record_batch.h"
#include "runtime/error.h"

namespace korvane::artifacts {

// The report writer settings (from the report Parquet tunables).
struct ReportWriterSettings {
  std::string compression = "snappy";
  std::uint64_t write_batch_size = 16384;
  std::uint64_t max_row_group_size = 131072;
  std::uint64_t flush_bytes = 268435456;
  std::uint64_t chunk_rows = 250000;
};
ReportWriterSettings report_writer_settings();

// The Parquet writer properties of every artifact writer.
columnar::ParquetWriterOptions study_parquet_writer_properties();

class ReportParquetWriter {
 public:
  ReportParquetWriter(std::unique_ptr<columnar::ParquetWriter> writer, std::uint64_t flush_bytes)
      : writer_(std::move(writer)), flush_bytes_(flush_bytes) {}
  columnar::ParquetWriter& writer() { return *writer_; }
  bool closed() const { return closed_; }

 private:
  friend Status write_report_parquet_batch(ReportParquetWriter&, const columnar::RecordBatch&);
  friend Status close_report_parquet_writer(ReportParquetWriter&);
  std::unique_ptr<columnar::ParquetWriter> writer_;
  std::uint64_t flush_bytes_;
  bool closed_ = false;
};

// Creates missing parent directories and opens the writer; the file appears
// under `path` only when the writer is closed.
Result<ReportParquetWriter> open_report_parquet_writer(const std::filesystem::path& path, columnar::SchemaPtr schema);
// Writes the batch, then flushes the buffered row group once it reaches the
// flush threshold. A closed writer fails with "writer already closed".
Status write_report_parquet_batch(ReportParquetWriter& writer, const columnar::RecordBatch& batch);
// Marks the writer closed, writes what it buffers and the footer, and puts
// the file in place.
Status close_report_parquet_writer(ReportParquetWriter& writer);

inline Result<ReportParquetWriter> create_parquet_artifact_writer(const std::filesystem::path& path,
                                                                  columnar::SchemaPtr schema) {
  return open_report_parquet_writer(path, std::move(schema));
}
inline Status write_artifact_batch(ReportParquetWriter& w, const columnar::RecordBatch& b) {
  return write_report_parquet_batch(w, b);
}
inline Status write_parquet_batch_with_flush(ReportParquetWriter& w, const columnar::RecordBatch& b) {
  return write_report_parquet_batch(w, b);
}
inline Status close_artifact_writer(ReportParquetWriter& w) { return close_report_parquet_writer(w); }

// Builds the column arrays of rows [begin, end) in schema order.
using ChunkColumns = std::function<std::vector<columnar::ArrayPtr>(std::size_t begin, std::size_t end)>;

// Opens an artifact writer for `path` and writes rows [0, rows) in record
// batches of `chunk_rows` rows (no empty batch: no rows give the schema
// only). `build` is called for several chunks at once on the worker pool;
// the batches are written in row order. The writer is returned still open,
// so nothing is in place until it is closed; dropped unclosed, it leaves the
// previous file at `path` untouched.
Result<ReportParquetWriter> write_artifact_chunks_open(const std::filesystem::path& path,
                                                       const columnar::SchemaPtr& schema, std::size_t rows,
                                                       std::uint64_t chunk_rows, const ChunkColumns& build);

}  // namespace korvane::artifacts
