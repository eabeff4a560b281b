/*
 * Puts the Parquet and CSV readers behind the one TableSource interface. Each open function
 * translates the common options into those of its format, opens the reader and moves it into a
 * small adapter. From then on schema() and next() forward straight to that reader, which holds the
 * stream position.
 */
#include "columnar/table_source.h"

#include "columnar/csv.h"
#include "columnar/parquet_reader.h"

namespace korvane::columnar {
namespace {

class ParquetSource final : public TableSource {
 public:
  explicit ParquetSource(ParquetBatchReader r) : reader_(std::move(r)) {}
  const SchemaPtr& schema() const override { return reader_.schema(); }
  Result<std::optional<RecordBatch>> next() override { return reader_.next(); }

 private:
  ParquetBatchReader reader_;
};

class CsvSource final : public TableSource {
 public:
  explicit CsvSource(CsvTableReader r) : reader_(std::move(r)) {}
  const SchemaPtr& schema() const override { return reader_.schema(); }
  Result<std::optional<RecordBatch>> next() override { return reader_.next(); }

 private:
  CsvTableReader reader_;
};

}  // namespace

Result<std::unique_ptr<TableSource>> open_parquet_source(const std::filesystem::path& path,
                                                         const TableSourceOptions& options) {
  // Only the batch size is carried over. The other options keep their defaults, so all columns are
  // read and one of an unreadable type is an error instead of being skipped.
  ParquetReadOptions o;
  o.batch_size = options.batch_size;
  KORVANE_ASSIGN_OR_RETURN(auto r, ParquetBatchReader::open(path, o));
  return std::unique_ptr<TableSource>(new ParquetSource(std::move(r)));
}

Result<std::unique_ptr<TableSource>> open_csv_source(const std::filesystem::path& path,
                                                     const TableSourceOptions& options) {
  CsvTableOptions o;
  o.batch_size = options.batch_size;
  o.schema = options.csv_schema;
  KORVANE_ASSIGN_OR_RETURN(auto r, CsvTableReader::open(path, o));
  return std::unique_ptr<TableSource>(new CsvSource(std::move(r)));
}

}  // namespace korvane::columnar
