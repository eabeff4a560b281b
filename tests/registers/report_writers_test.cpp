#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "columnar/parquet_reader.h"
#include "registers/parquet_summary.h"
#include "registers/report_writers.h"

namespace korvane::registers {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class WritersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvane_registers_out_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(WritersTest, PopulationQcCsv) {
  const std::vector<PopulationQcRow> rows = {
      {"population1", 10, 8, 1, 2, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"pop, \"two\"", 5, 5, 0, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"relations", 3, 3, std::nullopt, std::nullopt, std::string("Mother"), 2, -1, 4},
  };
  const auto path = write_population_qc_csv(rows, dir_);
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(*path, dir_ / "diagnostics" / "population_qc.csv");
  EXPECT_EQ(slurp(*path),
            "source,total_rows,unique_persons,missing_persons,duplicate_persons,relation_type,relation_rows,"
            "register_code,register_rows\n"
            "population1,10,8,1,2,,,,\n"
            "\"pop, \"\"two\"\"\",5,5,0,0,,,,\n"
            "relations,3,3,,,Mother,2,-1,4\n");
  ASSERT_TRUE(write_population_qc_csv({}, dir_));
  EXPECT_EQ(slurp(dir_ / "diagnostics" / "population_qc.csv"), "");
}

TEST_F(WritersTest, RelationsIndexAndReadme) {
  const std::vector<RelationIndexRow> rows = {
      {"c1", std::string("m1"), std::nullopt, std::string("sibgrp_1"), 1, 3},
      {"c2", std::nullopt, std::nullopt, std::nullopt, 0, 0},
  };
  const auto path = write_relations_index_parquet(rows, dir_);
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(*path, dir_ / "core" / "relations_index.parquet");
  const auto table = columnar::read_parquet_table(*path);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->num_rows(), 2);
  EXPECT_TRUE(table->column(1).is_null(1));
  EXPECT_EQ(table->column(4).value<std::uint64_t>(0), 1u);

  ASSERT_TRUE(write_output_readmes(dir_, {"core/relations_index.parquet"}));
  const std::string readme = slurp(dir_ / "core" / "README.txt");
  EXPECT_NE(readme.find("- Rows: `2`\n"), std::string::npos) << readme;
  EXPECT_NE(readme.find("  - `person_id`: `string` required\n"
                        "  - `mother_id`: `string` nullable\n"
                        "  - `father_id`: `string` nullable\n"
                        "  - `sibling_group_id`: `string` nullable\n"
                        "  - `sibling_count`: `uint64` required\n"
                        "  - `relation_rows`: `uint64` required\n"),
            std::string::npos)
      << readme;

  // An empty list still writes the schema.
  ASSERT_TRUE(write_relations_index_parquet({}, dir_ / "empty"));
  EXPECT_EQ(columnar::read_parquet_table(dir_ / "empty" / "core" / "relations_index.parquet")->num_rows(), 0);

  // A file that is not Parquet fails the README call.
  fs::create_directories(dir_ / "x");
  std::ofstream(dir_ / "x" / "x.parquet") << "not parquet";
  EXPECT_FALSE(write_output_readmes(dir_, {"x/x.parquet"}));
}

TEST_F(WritersTest, ClosedWriterAndNoPartialFile) {
  auto writer = open_report_parquet_writer(dir_ / "a" / "t.parquet", relations_index_schema());
  ASSERT_TRUE(writer);
  EXPECT_FALSE(fs::exists(dir_ / "a" / "t.parquet"));  // only a temporary name until closed
  ASSERT_TRUE(close_report_parquet_writer(*writer));
  EXPECT_TRUE(fs::exists(dir_ / "a" / "t.parquet"));
  const auto again = close_report_parquet_writer(*writer);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "writer already closed");
  const auto batch = columnar::RecordBatch::empty(relations_index_schema());
  EXPECT_EQ(write_report_parquet_batch(*writer, batch).error().message(), "writer already closed");
}

TEST_F(WritersTest, FlushThresholdCutsRowGroups) {
  const auto schema = relations_index_schema();
  fs::create_directories(dir_);
  auto make = [&](std::uint64_t flush_bytes, const fs::path& path) {
    auto w = columnar::ParquetWriter::open(path, schema, study_parquet_writer_properties());
    return ReportParquetWriter(std::move(*w), flush_bytes);
  };
  std::vector<RelationIndexRow> rows(1000, RelationIndexRow{"c", std::string("m"), std::nullopt, std::nullopt, 0, 1});
  ASSERT_TRUE(write_relations_index_parquet(rows, dir_ / "one"));
  const auto batch = *columnar::read_parquet_table(dir_ / "one" / "core" / "relations_index.parquet");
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
}  // namespace korvane::registers
