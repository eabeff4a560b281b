#include "artifacts/artifact_writer.h"

#include <algorithm>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "config/parquet_tunables.h"

namespace korvane::artifacts {

ReportWriterSettings report_writer_settings() {
  ReportWriterSettings s;
  const auto& t = config::report_parquet_tunables();
  s.compression = t.parquet_compression;
  s.write_batch_size = t.parquet_write_batch_size;
  s.max_row_group_size = t.parquet_max_row_group_size;
  s.flush_bytes = t.parquet_flush_bytes;
  s.chunk_rows = t.parquet_chunk_rows;
  return s;
}

columnar::ParquetWriterOptions study_parquet_writer_properties() {
  const ReportWriterSettings s = report_writer_settings();
  columnar::ParquetWriterOptions o;
  o.codec = columnar::codec_or_snappy(s.compression);
  o.write_batch_size = static_cast<std::int64_t>(s.write_batch_size);
  o.max_row_group_rows = static_cast<std::int64_t>(s.max_row_group_size);
  return o;
}

Result<ReportParquetWriter> open_report_parquet_writer(const std::filesystem::path& path, columnar::SchemaPtr schema) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(fmt::format("{}: {}", path.parent_path().string(), ec.message()));
  }
  KORVANE_ASSIGN_OR_RETURN(auto writer,
                           columnar::ParquetWriter::open(path, std::move(schema), study_parquet_writer_properties()));
  return ReportParquetWriter(std::move(writer), report_writer_settings().flush_bytes);
}

Status write_report_parquet_batch(ReportParquetWriter& w, const columnar::RecordBatch& batch) {
  if (w.closed_) return fail("writer already closed");
  KORVANE_RETURN_IF_ERROR(w.writer_->write(batch));
  if (static_cast<std::uint64_t>(w.writer_->buffered_bytes()) >= w.flush_bytes_) {
    KORVANE_RETURN_IF_ERROR(w.writer_->flush_row_group());
  }
  return {};
}

Status close_report_parquet_writer(ReportParquetWriter& w) {
  if (w.closed_) return fail("writer already closed");
  w.closed_ = true;
  return w.writer_->close();
}

Result<ReportParquetWriter> write_artifact_chunks_open(const std::filesystem::path& path,
                                                       const columnar::SchemaPtr& schema, std::size_t rows,
                                                       std::uint64_t chunk_rows, const ChunkColumns& build) {
  KORVANE_ASSIGN_OR_RETURN(auto writer, create_parquet_artifact_writer(path, schema));
  const std::size_t chunk = static_cast<std::size_t>(std::max<std::uint64_t>(chunk_rows, 1));
  // The columns of a window of chunks are built on the pool; the batches are
  // written one after another in row order. Two chunks at a time: the steps
  // write several files side by side, which keeps the pool busy, and each
  // file's window is memory held beside the writer's own row groups (at a
  // fifth of Denmark four chunks made the contact cache's files peak about
  // 80 MB higher, and no faster).
  constexpr std::size_t kWindow = 2;
  std::vector<std::vector<columnar::ArrayPtr>> built(kWindow);
  for (std::size_t first = 0; first < rows; first += chunk * kWindow) {
    const std::size_t count = std::min(kWindow, (rows - first + chunk - 1) / chunk);
    tbb::parallel_for(std::size_t{0}, count, [&](std::size_t k) {
      const std::size_t begin = first + k * chunk;
      built[k] = build(begin, std::min(rows, begin + chunk));
    });
    for (std::size_t k = 0; k < count; ++k) {
      KORVANE_ASSIGN_OR_RETURN(auto batch, columnar::RecordBatch::make(schema, std::move(built[k])));
      built[k].clear();
      KORVANE_RETURN_IF_ERROR(write_artifact_batch(writer, batch));
    }
  }
  return writer;
}

}  // namespace korvane::artifacts
