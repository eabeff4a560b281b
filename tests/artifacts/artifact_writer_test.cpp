#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "columnar/builder.h"
#include "columnar/parquet_reader.h"
#include "artifacts/parquet_summary.h"
#include "artifacts/artifact_writer.h"
#include "support/test_files.h"

namespace korvane::artifacts {
namespace {

namespace fs = std::filesystem;

columnar::SchemaPtr two_column_schema() {
  using columnar::DataType;
  return columnar::make_schema({{"person_id", DataType::utf8(), false, {}}, {"n", DataType::uint64(), false, {}}});
}

using korvane::test_support::slurp;

using WritersTest = korvane::test_support::ScratchDirTest;

TEST_F(WritersTest, ClosedWriterAndNoPartialFile) {
  auto writer = open_report_parquet_writer(dir_ / "a" / "t.parquet", two_column_schema());
  ASSERT_TRUE(writer);
  EXPECT_FALSE(fs::exists(dir_ / "a" / "t.parquet"));  // only a temporary name until closed
  ASSERT_TRUE(close_report_parquet_writer(*writer));
  EXPECT_TRUE(fs::exists(dir_ / "a" / "t.parquet"));
  const auto again = close_report_parquet_writer(*writer);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "writer already closed");
  const auto batch = columnar::RecordBatch::empty(two_column_schema());
  EXPECT_EQ(write_report_parquet_batch(*writer, batch).error().message(), "writer already closed");
}

TEST_F(WritersTest, FlushThresholdCutsRowGroups) {
  const auto schema = two_column_schema();
  fs::create_directories(dir_);
  auto make = [&](std::uint64_t flush_bytes, const fs::path& path) {
    auto w = columnar::ParquetWriter::open(path, schema, study_parquet_writer_properties());
    return ReportParquetWriter(std::move(*w), flush_bytes);
  };
  columnar::StringBuilder ids;
  columnar::PrimitiveBuilder<std::uint64_t> counts(columnar::DataType::uint64());
  for (int i = 0; i < 1000; ++i) {
    ids.append("c");
    counts.append(1);
  }
  const auto batch = *columnar::RecordBatch::make(schema, {ids.finish(), counts.finish()});
  for (auto [flush, groups] : {std::pair<std::uint64_t, int>{1, 3}, {std::uint64_t{1} << 40, 1}}) {
    const fs::path path = dir_ / ("t" + std::to_string(groups) + ".parquet");
    auto w = make(flush, path);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(write_report_parquet_batch(w, batch));
    ASSERT_TRUE(close_report_parquet_writer(w));
    EXPECT_EQ((*columnar::ParquetFile::open(path))->num_row_groups(), groups) << flush;
  }
}

TEST(TypeLabels, FromLogicalConvertedAndPhysicalTypes) {
  namespace pq = columnar::parquet;
  auto leaf = [](std::optional<pq::PhysicalType> t, std::optional<pq::ConvertedType> c, pq::LogicalType l = {}) {
    pq::SchemaElement e;
    e.type = t;
    e.converted_type = c;
    e.logical_type = l;
    return e;
  };
  pq::LogicalType ts;
  ts.kind = pq::LogicalType::Kind::Timestamp;
  ts.unit = pq::LogicalType::Unit::Micros;
  ts.adjusted_to_utc = true;
  pq::LogicalType u16;
  u16.kind = pq::LogicalType::Kind::Integer;
  u16.bit_width = 16;
  u16.is_signed = false;
  pq::LogicalType dec;
  dec.kind = pq::LogicalType::Kind::Decimal;
  dec.scale = 2;
  dec.precision = 9;
  struct Case { pq::SchemaElement e; const char* want; };
  const Case cases[] = {
      {leaf(pq::PhysicalType::INT64, std::nullopt, ts), "timestamp(micros, utc_adjusted=true)"},
      {leaf(pq::PhysicalType::INT32, std::nullopt, u16), "uint16"},
      {leaf(pq::PhysicalType::INT32, std::nullopt, dec), "decimal(scale=2, precision=9)"},
      {leaf(pq::PhysicalType::INT64, pq::ConvertedType::TIMESTAMP_MILLIS), "timestamp(millis)"},
      {leaf(pq::PhysicalType::BYTE_ARRAY, pq::ConvertedType::UTF8), "string"},
      {leaf(pq::PhysicalType::INT96, std::nullopt), "int96"},
      {leaf(pq::PhysicalType::DOUBLE, std::nullopt), "float64"},
      {leaf(pq::PhysicalType::FIXED_LEN_BYTE_ARRAY, std::nullopt), "fixed_len_binary"},
      {leaf(pq::PhysicalType::BOOLEAN, std::nullopt), "bool"},
  };
  for (const auto& c : cases) EXPECT_EQ(parquet_column_type_label(c.e), c.want);
}

}  // namespace
}  // namespace korvane::artifacts
