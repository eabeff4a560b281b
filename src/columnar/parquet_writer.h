// Parquet writing from record batches.
//
//   ParquetWriterOptions opt;  opt.codec = codec_or_snappy("zstd(3)");
//   KORVANE_ASSIGN_OR_RETURN(auto w, ParquetWriter::open(path, schema, opt));
//   KORVANE_RETURN_IF_ERROR(w->write(batch));   // as often as needed
//   KORVANE_RETURN_IF_ERROR(w->close());        // footer, then rename into place
//
// The file is written under a temporary name in the target directory and
// renamed when close() succeeds; a writer destroyed unclosed leaves no file.
// Row groups are cut at `max_row_group_rows` rows, when the buffered data
// reaches `max_row_group_bytes`, or by flush_row_group(). Columns of a row
// group are encoded in parallel; the bytes written do not depend on the
// thread count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/parquet_metadata.h"
#include "columnar/record_batch.h"
#include "runtime/error.h"

namespace korvane::columnar {

struct CodecSpec {
  parquet::Codec codec = parquet::Codec::SNAPPY;
  int level = -1;  // -1: the codec's default

  bool operator==(const CodecSpec&) const = default;
};

// Parses a codec name: "uncompressed", "snappy", "gzip", "lzo", "brotli",
// "lz4", "zstd", "lz4_raw", all upper or all lower case; gzip, brotli and
// zstd may carry a level in parentheses ("zstd(3)"). "lz4" is written as
// LZ4_RAW. Returns nullopt for anything else, for a level out of the codec's
// range, and for LZO, which cannot be written.
std::optional<CodecSpec> parse_codec(std::string_view name);

// As parse_codec, but a name it refuses gives SNAPPY and, when `warning` is
// given, a message saying so.
CodecSpec codec_or_snappy(std::string_view name, std::string* warning = nullptr);

struct ParquetWriterOptions {
  CodecSpec codec;
  std::int64_t max_row_group_rows = 131072;
  // Flush the open row group once its buffered arrays take this many bytes
  // (0: no limit).
  std::int64_t max_row_group_bytes = 0;
  // Target size of a data page before compression.
  std::int64_t page_size = 1 << 20;
  // Rows handed to the encoder at a time (kept for the writer tunables;
  // pages are cut by `page_size`).
  std::int64_t write_batch_size = 16384;
  bool dictionary = true;
  // A column chunk whose dictionary would exceed this falls back to PLAIN.
  std::int64_t dictionary_page_size_limit = 1 << 20;
  bool statistics = true;
  std::string created_by = "korvane";
};

class ParquetWriter {
 public:
  static Result<std::unique_ptr<ParquetWriter>> open(const std::filesystem::path& path, SchemaPtr schema,
                                                     const ParquetWriterOptions& options = {});
  ~ParquetWriter();

  const SchemaPtr& schema() const { return schema_; }
  // Buffers the batch (whose schema must have the same field types);
  // row groups that fill up are encoded and written.
  Status write(const RecordBatch& batch);
  // Bytes the buffered row group takes in memory (an estimate of its encoded size).
  std::int64_t buffered_bytes() const { return buffered_bytes_; }
  std::int64_t buffered_rows() const { return buffered_rows_; }
  // Ends the open row group here (nothing when empty). Row groups are
  // encoded a few at a time, in parallel, and always by close().
  Status flush_row_group();
  // Writes what is buffered and the footer, and renames the file into
  // place. A second call fails with "writer already closed".
  Status close();
  // The first half of close(): writes what is buffered and the footer and
  // syncs the temporary file, so that close() after it only renames the
  // file into place. Nothing is in place until close(); a writer destroyed
  // after finish() leaves no file. Further writes fail ("writer already
  // closed"); a second call does nothing; after a failed finish() the writer
  // can only be dropped.
  Status finish();
  bool closed() const { return closed_; }
  // Rows encoded into the file so far (cut row groups are encoded a few at a
  // time, on the pool, while the next ones are buffered).
  std::int64_t rows_written() const { return rows_written_; }

 private:
  ParquetWriter() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  SchemaPtr schema_;
  ParquetWriterOptions options_;
  Status seal_row_group();
  Status encode_sealed();
  Status write_encoded();
  Status write_footer();

  std::vector<std::vector<ArrayPtr>> pending_;  // open row group, per column
  struct Sealed {
    std::vector<std::vector<ArrayPtr>> columns;
    std::int64_t rows = 0;
  };
  std::vector<Sealed> sealed_;  // cut row groups waiting to be encoded together
  std::int64_t sealed_bytes_ = 0;
  std::int64_t buffered_rows_ = 0;
  std::int64_t buffered_bytes_ = 0;
  std::int64_t rows_written_ = 0;
  bool closed_ = false;
  bool finished_ = false;
};

// Writes one batch as a whole file.
Status write_parquet_file(const std::filesystem::path& path, const RecordBatch& batch,
                          const ParquetWriterOptions& options = {});

}  // namespace korvane::columnar
