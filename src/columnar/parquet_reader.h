// Parquet reading: the footer alone, single columns of a row group, or a
// stream of record batches across row groups with column projection.
//
//   KORVANE_ASSIGN_OR_RETURN(auto file, ParquetFile::open(path));   // footer only
//   file->num_rows(); file->columns();                              // no data read
//   KORVANE_ASSIGN_OR_RETURN(auto reader, ParquetBatchReader::make(file, {.batch_size = 65536}));
//   for (;;) {
//     KORVANE_ASSIGN_OR_RETURN(auto batch, reader.next());
//     if (!batch) break;
//     ... *batch ...
//   }
//
// Only a few row groups are decoded and held at a time, so files larger
// than memory can be read. Column chunks are decoded in parallel on the
// worker pool (a batch reader decodes the next row groups while its caller
// works on the current ones); results do not depend on the thread count.
// A ParquetFile may be read from several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "columnar/buffer.h"
#include "columnar/parquet_metadata.h"
#include "columnar/record_batch.h"
#include "runtime/error.h"

namespace korvane::columnar {

// One top-level column of a Parquet file.
struct ParquetColumn {
  std::string name;
  DataType type;                     // the array type it reads as
  bool nullable = true;
  std::optional<std::string> unsupported;  // why it cannot be read ("decimal(...)", "struct", ...)
  std::size_t leaf = 0;              // its position among the leaf columns (row-group column chunks)
  std::size_t schema_index = 0;      // its leaf element in FileMetaData::schema
};

// Rows read from each row group: `column` (a position among the file's
// columns) is decoded first, `select(that column's array, rows)` appends the
// rows to keep in ascending order, and only those rows of every column read
// are decoded into the batch (the filter column's among them). Rows the
// filter leaves out are never materialised: a filter that keeps few rows
// saves most of the copying and the memory of decoding.
struct RowFilter {
  std::size_t column = 0;
  std::function<void(const Array& column, std::vector<std::uint32_t>& rows)> select;
};

class ParquetFile {
 public:
  // Opens the file and decodes its footer; no data page is read.
  static Result<std::shared_ptr<ParquetFile>> open(const std::filesystem::path& path);
  // A file held in memory (tests, fuzzing); `name` is used in errors.
  static Result<std::shared_ptr<ParquetFile>> open_bytes(std::string bytes, std::string name = "<memory>");
  ~ParquetFile();

  const std::string& name() const { return name_; }
  const parquet::FileMetaData& metadata() const { return meta_; }
  std::int64_t num_rows() const { return meta_.num_rows; }
  int num_row_groups() const { return static_cast<int>(meta_.row_groups.size()); }
  std::int64_t row_group_num_rows(int row_group) const { return meta_.row_groups[row_group].num_rows; }
  // Top-level columns in file order (unreadable ones included, marked).
  const std::vector<ParquetColumn>& columns() const { return columns_; }
  std::optional<std::size_t> column_index(std::string_view name) const;
  // The leaf schema element of a column.
  const parquet::SchemaElement& leaf_element(std::size_t column) const {
    return meta_.schema[columns_[column].schema_index];
  }
  // Schema of the readable columns' types; unreadable columns are left out.
  SchemaPtr schema() const { return schema_; }
  // Schema of the given columns (which must be readable).
  SchemaPtr schema_of(std::span<const std::size_t> columns) const;

  // Decodes one column of one row group.
  Result<ArrayPtr> read_column(int row_group, std::size_t column) const;
  // Decodes the selected rows (ascending positions within the row group) of
  // one column of one row group; null selects every row.
  Result<ArrayPtr> read_column(int row_group, std::size_t column, const std::vector<std::uint32_t>* selection) const;
  // Most memory one decoded column chunk may take (default 4 GiB); a row group
  // declaring more rows than that holds fails before it is decoded.
  void set_chunk_memory_limit(std::uint64_t bytes) { chunk_memory_limit_ = bytes; }
  // Decodes the given columns of one row group, in parallel.
  Result<RecordBatch> read_row_group(int row_group, std::span<const std::size_t> columns) const;
  // Decodes the given columns of row groups [first, first+count), all in
  // parallel; with a filter, only the rows it selects (a row group none of
  // whose rows it selects gives an empty batch).
  Result<std::vector<RecordBatch>> read_row_groups(int first, int count, std::span<const std::size_t> columns,
                                                   const RowFilter* filter = nullptr) const;

 private:
  ParquetFile() = default;
  // Reads the footer, rebuilds the schema tree and describes the top-level columns.
  Status init();
  // The footer's file metadata into meta_, after the magic and length checks.
  Status read_footer();
  Status read_at(std::uint64_t offset, std::size_t size, Buffer& out) const;

  std::string name_;
  int fd_ = -1;
  std::string memory_;
  bool in_memory_ = false;
  std::uint64_t size_ = 0;
  parquet::FileMetaData meta_;
  std::vector<ParquetColumn> columns_;
  std::vector<int> leaf_schema_index_;
  std::vector<std::size_t> top_element_;
  std::uint64_t chunk_memory_limit_ = std::uint64_t(4) << 30;
  SchemaPtr schema_;
};

struct ParquetReadOptions {
  // Rows per batch; batches span row groups. Values below 1 count as 1.
  std::int64_t batch_size = 65536;
  // Columns to read, by exact name, in this order; empty reads all columns.
  std::vector<std::string> columns;
  // Leave out columns whose type cannot be read instead of failing.
  bool skip_unsupported = false;
  // Row groups decoded together (in parallel) ahead of the caller; 0 picks
  // enough to keep the workers busy. Memory grows with it.
  int read_ahead_row_groups = 0;
  // Only the rows this filter selects are read. A batch then never spans two
  // row groups (batches are not joined across them).
  std::shared_ptr<const RowFilter> row_filter;
};

class ParquetBatchReader {
 public:
  ParquetBatchReader(ParquetBatchReader&&) noexcept = default;
  ParquetBatchReader& operator=(ParquetBatchReader&&) noexcept = default;
  ParquetBatchReader(const ParquetBatchReader&) = delete;
  ParquetBatchReader& operator=(const ParquetBatchReader&) = delete;

  static Result<ParquetBatchReader> open(const std::filesystem::path& path, const ParquetReadOptions& options = {});
  static Result<ParquetBatchReader> make(std::shared_ptr<const ParquetFile> file,
                                         const ParquetReadOptions& options = {});

  const SchemaPtr& schema() const { return schema_; }
  const ParquetFile& file() const { return *file_; }
  // The next batch, or nullopt at the end.
  Result<std::optional<RecordBatch>> next();

 private:
  ParquetBatchReader() = default;
  std::shared_ptr<const ParquetFile> file_;
  std::vector<std::size_t> columns_;
  std::shared_ptr<const RowFilter> row_filter_;
  SchemaPtr schema_;
  std::int64_t batch_size_ = 1;
  int read_ahead_ = 1;
  int next_row_group_ = 0;
  std::vector<RecordBatch> ahead_;  // decoded row groups after current_
  std::size_t ahead_pos_ = 0;
  // The next round of row groups, decoding in the background.
  struct Prefetch;
  std::shared_ptr<Prefetch> prefetch_;
  void start_prefetch();
  RecordBatch current_;
  std::int64_t current_offset_ = 0;
};

// Reads every batch of a file into memory.
Result<std::vector<RecordBatch>> read_parquet_batches(const std::filesystem::path& path,
                                                      const ParquetReadOptions& options = {});
// Reads a whole file as one batch.
Result<RecordBatch> read_parquet_table(const std::filesystem::path& path, const ParquetReadOptions& options = {});

}  // namespace korvane::columnar
