// Register files written by DuckDB, read by the register decoders. The files
// come from duckdb_fixtures.mjs, run by CTest before this test (the directory
// is named by KORVANE_DUCKDB_REGISTER_FIXTURES); without it the test is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "registers/register_readers.h"

namespace korvane::registers {
namespace {

namespace fs = std::filesystem;

fs::path fixtures() {
  const char* dir = std::getenv("KORVANE_DUCKDB_REGISTER_FIXTURES");
  return dir ? fs::path(dir) : fs::path();
}

TEST(DuckDbFixtures, RegistersReadWithConvertedTypes) {
  const fs::path dir = fixtures();
  if (dir.empty() || !fs::exists(dir / "bef2015.parquet")) GTEST_SKIP() << "DuckDB fixtures not written";

  const auto bef = read_bef_file(dir / "bef2015.parquet", {});
  ASSERT_TRUE(bef) << bef.error().to_string();
  ASSERT_EQ(bef->size(), 5000u);
  for (std::size_t i = 0; i < bef->size(); ++i) {
    const auto& r = (*bef)[i];
    ASSERT_EQ(r.person_id, std::to_string(1000000000 + i * 7)) << i;  // trimmed, file order
    EXPECT_EQ(r.sex, static_cast<std::int32_t>(1 + i % 2));
    EXPECT_EQ(r.age, static_cast<std::int32_t>(i % 7));  // BIGINT ages converted
    EXPECT_EQ(r.birth_date.has_value(), i % 13 != 0);
    EXPECT_EQ(r.household_size, static_cast<std::int32_t>(i % 5));
  }
  EXPECT_EQ(format_date(*(*bef)[1].birth_date), "2013-10-21");

  const auto contacts = read_lpr3_kontakter(dir / "kontakter.parquet", nullptr);
  ASSERT_TRUE(contacts) << contacts.error().to_string();
  ASSERT_EQ(contacts->size(), 3000u);
  EXPECT_EQ((*contacts)[0].person_id, "1000000000");  // BIGINT identifiers as text
  EXPECT_EQ(format_datetime(*(*contacts)[25].start_timestamp), "2015-01-02T13:00:00");
  EXPECT_FALSE((*contacts)[0].start_date.has_value());

  const auto deaths = read_dod_file(dir / "dod.parquet");
  ASSERT_TRUE(deaths) << deaths.error().to_string();
  ASSERT_EQ(deaths->size(), 200u);
  EXPECT_EQ(format_date(*(*deaths)[3].death_date), "2016-05-04");  // a timestamp death date
  EXPECT_EQ((*deaths)[3].age_at_death, 3);

  // Decimals: whole numbers (the person number as its text), in every width.
  const auto decimals = read_bef_file(dir / "decimal_numbers_bef.parquet", {});
  ASSERT_TRUE(decimals) << decimals.error().to_string();
  ASSERT_EQ(decimals->size(), 300u);
  for (std::size_t i = 0; i < decimals->size(); ++i) {
    const auto& r = (*decimals)[i];
    ASSERT_EQ(r.person_id, std::to_string(1000000000 + i)) << i;
    EXPECT_EQ(r.sex, static_cast<std::int32_t>(1 + i % 2));
    EXPECT_EQ(r.age, static_cast<std::int32_t>(i % 7));
    EXPECT_EQ(r.household_size, static_cast<std::int32_t>(i % 5));
  }

  // A column type the field cannot use fails the read, naming it.
  const auto bad = read_bef_file(dir / "decimal_bef.parquet", {});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("FOED_DAG"), std::string::npos) << bad.error().to_string();
}

}  // namespace
}  // namespace korvane::registers
