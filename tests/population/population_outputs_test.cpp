/*
 * Writes the population check table and the relations index into a scratch folder and reads the
 * files back. The CSV is compared as whole text, which fixes the header, the column order and the
 * quoting. The Parquet file is read through the columnar reader and then described by the README
 * writer, which needs the file to be on disk first.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "artifacts/parquet_summary.h"
#include "columnar/parquet_reader.h"
#include "population/population_qc.h"
#include "population/relations_index.h"
#include "support/test_files.h"

namespace korvane::population {
namespace {

namespace fs = std::filesystem;

using korvane::test_support::slurp;

using WritersTest = korvane::test_support::ScratchDirTest;

TEST_F(WritersTest, PopulationQcCsv) {
  const std::vector<PopulationQcRow> rows = {
      {"population1", 10, 8, 1, 2, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"pop, \"two\"", 5, 5, 0, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"relations", 3, 3, std::nullopt, std::nullopt, std::string("Mother"), 2, -1, 4},
  };
  const auto path = write_population_qc_csv(rows, dir_);
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(*path, dir_ / "diagnostics" / "population_qc.csv");
  // A source with a comma or quotes is put in quotes and its inner quotes are doubled. A missing
  // value becomes an empty field, while a real 0 or -1 is printed.
  EXPECT_EQ(slurp(*path),
            "source,total_rows,unique_persons,missing_persons,duplicate_persons,relation_type,relation_rows,"
            "register_code,register_rows\n"
            "population1,10,8,1,2,,,,\n"
            "\"pop, \"\"two\"\"\",5,5,0,0,,,,\n"
            "relations,3,3,,,Mother,2,-1,4\n");
  // This writes to the same path as before, so the earlier content must be gone, and an empty list
  // leaves not even a header.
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
  // Column 1 is the mother, and row 1 is c2, which has none.
  EXPECT_TRUE(table->column(1).is_null(1));
  EXPECT_EQ(table->column(4).value<std::uint64_t>(0), 1u);

  ASSERT_TRUE(artifacts::write_output_readmes(dir_, {"core/relations_index.parquet"}));
  const std::string readme = slurp(dir_ / "core" / "README.txt");
  EXPECT_NE(readme.find("- Rows: `2`\n"), std::string::npos) << readme;
  // The text pins column order and types as well: the optional members of the row appear as
  // nullable, the others as required.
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
  // The test creates neither of these folders, so the writer has to. Unlike the CSV, an empty
  // index must still be a readable file.
  EXPECT_EQ(columnar::read_parquet_table(dir_ / "empty" / "core" / "relations_index.parquet")->num_rows(), 0);

  // A file that is not Parquet fails the README call.
  fs::create_directories(dir_ / "x");
  // The stream is a temporary, so it is closed and its text is on disk before the next statement
  // reads the file.
  std::ofstream(dir_ / "x" / "x.parquet") << "not parquet";
  EXPECT_FALSE(artifacts::write_output_readmes(dir_, {"x/x.parquet"}));
}

}  // namespace
}  // namespace korvane::population
