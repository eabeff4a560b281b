/*
 * Writes the register reports: a population QC table as CSV and a relations index as Parquet, each
 * placed under an output directory and returned as its path. The CSV is built whole in memory and
 * written in one call. Parquet output goes through a writer that must be opened, given batches and
 * then closed once; it is cut into row groups by a byte threshold as batches arrive. Compression,
 * batch, row group, flush and chunk sizes all come from the shared report tunables.
 */
#include "registers/report_writers.h"

#include <fmt/format.h>

#include <algorithm>

#include "columnar/builder.h"
#include "columnar/csv.h"
#include "registers/artifact_catalog.h"
#include "runtime/atomic_file.h"
#include "config/parquet_tunables.h"

namespace korvane::registers {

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

// Leaves out flush_bytes and chunk_rows, which are no writer options: the first is applied after
// each batch, the second by the code that cuts rows into batches.
columnar::ParquetWriterOptions study_parquet_writer_properties() {
  const ReportWriterSettings s = report_writer_settings();
  columnar::ParquetWriterOptions o;
  o.codec = columnar::codec_or_snappy(s.compression);
  o.write_batch_size = static_cast<std::int64_t>(s.write_batch_size);
  o.max_row_group_rows = static_cast<std::int64_t>(s.max_row_group_size);
  return o;
}

Result<ReportParquetWriter> open_report_parquet_writer(const std::filesystem::path& path, columnar::SchemaPtr schema) {
  // A bare file name has an empty parent path and so no directory to create. A directory that
  // already exists is no error.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(fmt::format("{}: {}", path.parent_path().string(), ec.message()));
  }
  auto writer = columnar::ParquetWriter::open(path, std::move(schema), study_parquet_writer_properties());
  if (!writer) return std::unexpected(std::move(writer).error());
  return ReportParquetWriter(std::move(*writer), report_writer_settings().flush_bytes);
}

Status write_report_parquet_batch(ReportParquetWriter& w, const columnar::RecordBatch& batch) {
  if (w.closed_) return fail("writer already closed");
  KORVANE_TRY(w.writer_->write(batch));
  // Checked after the write, so a row group may pass the threshold by part of a batch. With a
  // threshold of 100 and batches that each buffer 60 bytes, the first stays buffered and the
  // second, at 120, triggers the flush. A threshold of 0 flushes after every batch.
  if (static_cast<std::uint64_t>(w.writer_->buffered_bytes()) >= w.flush_bytes_) {
    KORVANE_TRY(w.writer_->flush_row_group());
  }
  return {};
}

Status close_report_parquet_writer(ReportParquetWriter& w) {
  if (w.closed_) return fail("writer already closed");
  // Set before the close is tried, so a failed close cannot be repeated and later writes are
  // refused too.
  w.closed_ = true;
  return w.writer_->close();
}

namespace {

// An absent count becomes an empty cell, which keeps it distinct from a counted 0.
std::string opt(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string(); }

}  // namespace

Result<std::filesystem::path> write_population_qc_csv(const std::vector<PopulationQcRow>& rows,
                                                      const std::filesystem::path& output_dir) {
  const std::filesystem::path path = population_artifact_relative_path(output_dir, "population_qc.csv");
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(fmt::format("{}: {}", path.parent_path().string(), ec.message()));
  std::string text;
  // Without rows the file is still written, but empty, without the header.
  if (!rows.empty()) {
    text = "source,total_rows,unique_persons,missing_persons,duplicate_persons,relation_type,relation_rows,"
           "register_code,register_rows\n";
  }
  for (const auto& r : rows) {
    std::string line;
    columnar::append_csv_field(line, r.source);
    // The trailing comma opens the relation_type cell, which stays empty when the type is absent.
    // A source "a" with 10 rows, 8 persons, 3 missing and nothing else gives "a,10,8,3,,,,,": nine
    // cells, as in the header.
    line += fmt::format(",{},{},{},{},", r.total_rows, r.unique_persons, opt(r.missing_persons),
                        opt(r.duplicate_persons));
    if (r.relation_type) columnar::append_csv_field(line, *r.relation_type);
    line += fmt::format(",{},{},{}\n", opt(r.relation_rows), r.register_code ? std::to_string(*r.register_code) : "",
                        opt(r.register_rows));
    text += line;
  }
  KORVANE_TRY(write_file_atomic(path, text));
  return path;
}

// The column order must match the order of the finished arrays in write_relations_index_parquet.
// Only the parent and sibling group identifiers may be null.
columnar::SchemaPtr relations_index_schema() {
  using columnar::DataType;
  return columnar::make_schema({{"person_id", DataType::utf8(), false, {}},
                                {"mother_id", DataType::utf8(), true, {}},
                                {"father_id", DataType::utf8(), true, {}},
                                {"sibling_group_id", DataType::utf8(), true, {}},
                                {"sibling_count", DataType::uint64(), false, {}},
                                {"relation_rows", DataType::uint64(), false, {}}});
}

Result<std::filesystem::path> write_relations_index_parquet(const std::vector<RelationIndexRow>& rows,
                                                            const std::filesystem::path& output_dir) {
  const std::filesystem::path path = population_artifact_relative_path(output_dir, "relations_index.parquet");
  const auto schema = relations_index_schema();
  auto writer = KORVANE_TRY(open_report_parquet_writer(path, schema));
  // At least 1, since a chunk of 0 would never move `start` forward and the loop would not end.
  const std::size_t chunk = static_cast<std::size_t>(std::max<std::uint64_t>(1, report_writer_settings().chunk_rows));
  std::size_t start = 0;
  // Runs once even without rows, so an empty index still gets one batch of zero rows. With 250
  // rows and a chunk of 100 the batches are 0-99, 100-199 and 200-249.
  do {
    const std::size_t end = std::min(rows.size(), start + chunk);
    columnar::StringBuilder person, mother, father, group;
    columnar::PrimitiveBuilder<std::uint64_t> siblings(columnar::DataType::uint64());
    columnar::PrimitiveBuilder<std::uint64_t> relation_rows(columnar::DataType::uint64());
    auto opt_text = [](columnar::StringBuilder& b, const std::optional<std::string>& v) {
      v ? b.append(*v) : b.append_null();
    };
    for (std::size_t i = start; i < end; ++i) {
      const auto& r = rows[i];
      person.append(r.person_id);
      opt_text(mother, r.mother_id);
      opt_text(father, r.father_id);
      opt_text(group, r.sibling_group_id);
      siblings.append(r.sibling_count);
      relation_rows.append(r.relation_rows);
    }
    auto batch = KORVANE_TRY(columnar::RecordBatch::make(
        schema, {person.finish(), mother.finish(), father.finish(), group.finish(), siblings.finish(),
                 relation_rows.finish()}));
    KORVANE_TRY(write_report_parquet_batch(writer, batch));
    start = end;
  } while (start < rows.size());
  KORVANE_TRY(close_report_parquet_writer(writer));
  return path;
}

}  // namespace korvane::registers
