// Vital register files written by DuckDB (duckdb_vital_fixtures.mjs, run by
// CTest before this test; the directory is named by
// KORVANE_DUCKDB_VITAL_FIXTURES). Without them the tests are skipped.
#include <gtest/gtest.h>

#include <mutex>

#include "registers/record_sink.h"
#include "vital/vital_readers.h"
#include "vital/vital_step.h"
#include "vital_fixtures.h"

namespace korvane::vital {
namespace {

using namespace testing;
using config::SourceFormat;

// These tests check that vital register content gives the same records and the same output bytes
// whether it is read from SAS7BDAT, CSV or Parquet written by DuckDB. run_outputs runs the two
// build steps for one configuration and returns the output files' bytes in the order of
// vital_output_names(), so an index means the same file in every run. The other tests call the
// readers directly and pass nullptr where a person filter could go, so 1003 stays in their
// results. A test skips itself when the fixture directory, or the part of it checked first, is
// absent.
std::vector<std::string> run_outputs(const config::PipelineConfig& cfg, const fs::path& out) {
  // Both steps take the address of this set, so it has to outlive the two calls.
  const auto keep = cohort();
  auto vnds = build_vnds_person_summary(cfg, out, &keep);
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // success. EXPECT lets the run go on, and a file that was not written then shows up as an empty
  // string.
  EXPECT_TRUE(vnds) << vnds.error().to_string();
  auto deaths = build_death_outputs(cfg, out, &keep);
  EXPECT_TRUE(deaths) << deaths.error().to_string();
  std::vector<std::string> bytes;
  for (const auto& name : vital_output_names()) bytes.push_back(read_bytes(out / name));
  return bytes;
}

TEST(DuckDbVital, TheSameContentGivesTheSameOutputsInEveryFormat) {
  const fs::path fixtures = duckdb_fixtures();
  // The empty path is tested first: joined to "reg" it would give a relative path and look in the
  // working directory.
  if (fixtures.empty() || !fs::exists(fixtures / "reg" / "dod.parquet")) GTEST_SKIP() << "DuckDB fixtures not written";
  ScratchDir dir;
  write_shared_sas(dir / "sas");
  write_shared_csv(dir / "csv");
  // The SAS7BDAT run is the reference that each variant below is compared with.
  const auto sas = run_outputs(vital_config(dir / "sas", SourceFormat::Sas7bdat, "sas7bdat"), dir / "out_sas");
  // Format and extension are set apart. The second variant keeps Sas7bdat as its format but names
  // .parquet files, which selects register column names; the third uses the Parquet format and the
  // files under "direct".
  const struct {
    const char* name;
    config::PipelineConfig cfg;
  } variants[] = {
      {"CSV", vital_config(dir / "csv", SourceFormat::Csv, "csv")},
      {"Parquet with register columns", vital_config(fixtures / "reg", SourceFormat::Sas7bdat, "parquet")},
      {"Parquet files", vital_config(fixtures / "direct", SourceFormat::Parquet, "parquet")},
  };
  int n = 0;
  for (const auto& v : variants) {
    // Each variant writes to its own directory (out0, out1, out2), so a file left by one cannot
    // stand in for a file another failed to write.
    const auto got = run_outputs(v.cfg, dir / ("out" + std::to_string(n++)));
    for (std::size_t i = 0; i < sas.size(); ++i) {
      // read_bytes gives an empty string for a file it cannot open, so two absent files would pass
      // the equality check alone.
      EXPECT_FALSE(got[i].empty()) << v.name << ": " << vital_output_names()[i];
      EXPECT_EQ(got[i], sas[i]) << v.name << ": " << vital_output_names()[i];
    }
  }
}

// The handler is a plain function with nowhere to keep state, so its messages go to these globals.
// The lock lets capture run on several threads at once.
std::mutex g_warnings_mutex;
std::vector<std::string> g_warnings;
void capture(std::string_view, std::string_view message) {
  std::lock_guard lock(g_warnings_mutex);
  g_warnings.emplace_back(message);
}

TEST(DuckDbVital, NumericPersonColumnsAreReadAsTextWithAWarning) {
  const fs::path fixtures = duckdb_fixtures();
  if (fixtures.empty() || !fs::exists(fixtures / "types")) GTEST_SKIP() << "DuckDB fixtures not written";
  registers::set_register_warning_handler(&capture);
  g_warnings.clear();
  const auto direct = read_dod_parquet({fixtures / "types" / "dod_bigint_pnr.parquet"}, nullptr);
  const auto reg = read_dod_register({fixtures / "types" / "reg_dod_bigint_pnr.parquet"}, "DOD", nullptr);
  // The handler is removed before the first ASSERT, since a failed ASSERT leaves the test at once
  // and would keep capture installed for later tests.
  registers::set_register_warning_handler(nullptr);
  // Pointers avoid copying the results: *records is the result that may hold an error, **records
  // the list of rows.
  for (const auto* records : {&direct, &reg}) {
    ASSERT_TRUE(*records) << records->error().to_string();
    ASSERT_EQ((*records)->size(), 3u);
    EXPECT_EQ((**records)[0].person_id, "1001");
    EXPECT_EQ((**records)[2].person_id, "1003");
    EXPECT_EQ((**records)[2].death_date->to_string(), "2019-01-03");
  }
  // Two files of three rows each give two warnings, not six: the warning does not repeat for each
  // row.
  ASSERT_EQ(g_warnings.size(), 2u);
  for (const auto& w : g_warnings) EXPECT_NE(w.find("leading zeros"), std::string::npos) << w;
}

TEST(DuckDbVital, APersonColumnOfAnotherTypeIsAnErrorNamingIt) {
  const fs::path fixtures = duckdb_fixtures();
  if (fixtures.empty() || !fs::exists(fixtures / "types")) GTEST_SKIP() << "DuckDB fixtures not written";
  const fs::path direct_file = fixtures / "types" / "dod_bool_pnr.parquet";
  const fs::path reg_file = fixtures / "types" / "reg_dod_bool_pnr.parquet";
  const auto direct = read_dod_parquet({direct_file}, nullptr);
  const auto reg = read_dod_register({reg_file}, "DOD", nullptr);
  // Both reads must have failed before the loop below may ask for their errors.
  ASSERT_FALSE(direct);
  ASSERT_FALSE(reg);
  for (const auto& [text, file] : {std::pair{direct.error().to_string(), direct_file},
                                   std::pair{reg.error().to_string(), reg_file}}) {
    EXPECT_NE(text.find(file.string()), std::string::npos) << text;
    EXPECT_NE(text.find("PNR"), std::string::npos) << text;
    EXPECT_NE(text.find("bool"), std::string::npos) << text;
  }
}

TEST(DuckDbVital, FileReadersTakeColumnsOfOtherTypesThatHoldTheSameValues) {
  const fs::path fixtures = duckdb_fixtures();
  if (fixtures.empty() || !fs::exists(fixtures / "types" / "dod_pandas.parquet")) {
    GTEST_SKIP() << "DuckDB fixtures not written";
  }
  const auto dod = read_dod_parquet({fixtures / "direct" / "dod.parquet"}, nullptr);
  ASSERT_TRUE(dod) << dod.error().to_string();
  for (const char* name : {"dod_int32.parquet", "dod_pandas.parquet"}) {
    const auto other = read_dod_parquet({fixtures / "types" / name}, nullptr);
    ASSERT_TRUE(other) << name << ": " << other.error().to_string();
    // Whole lists are compared, so row order and each field count, not just the column under test.
    EXPECT_EQ(*other, *dod) << name;
  }
  // Fixed values back up the comparison, which would also pass if both files were misread in the
  // same way.
  EXPECT_EQ((*dod)[0].age_at_death, 3);
  EXPECT_EQ((*dod)[1].death_date->to_string(), "2019-01-01");
  const auto vnds = read_vnds_parquet({fixtures / "direct" / "vnds.parquet"}, nullptr);
  const auto vnds_pandas = read_vnds_parquet({fixtures / "types" / "vnds_pandas.parquet"}, nullptr);
  ASSERT_TRUE(vnds) << vnds.error().to_string();
  ASSERT_TRUE(vnds_pandas) << vnds_pandas.error().to_string();
  EXPECT_EQ(*vnds_pandas, *vnds);
  EXPECT_EQ((*vnds_pandas)[0].country_code, 5100);
  // A code column of digits only read as numbers: its decimal text.
  const auto saasg = read_dodsaasg_parquet({fixtures / "direct" / "dodsaasg.parquet"}, nullptr);
  const auto saasg_pandas = read_dodsaasg_parquet({fixtures / "types" / "dodsaasg_pandas.parquet"}, nullptr);
  ASSERT_TRUE(saasg) << saasg.error().to_string();
  ASSERT_TRUE(saasg_pandas) << saasg_pandas.error().to_string();
  EXPECT_EQ(*saasg_pandas, *saasg);
  EXPECT_EQ((*saasg_pandas)[1].municipality, "147");

  // What does not fit is an error naming the file and the column, never a
  // missing column or a value changed.
  const struct {
    // `vnds` picks the reader for the file, and `said` is the part of the message about the
    // column; the path is checked separately.
    const char* file;
    bool vnds;
    const char* said;
  } wrong[] = {
      {"dod_fraction.parquet", false, "column `ALDER_HAEND` holds 3.5, not a whole number"},
      {"vnds_bool_cprtjek.parquet", true, "column `CPRTJEK` is bool"},
  };
  for (const auto& w : wrong) {
    const fs::path file = fixtures / "types" / w.file;
    const std::string text = w.vnds ? read_vnds_parquet({file}, nullptr).error().to_string()
                                    : read_dod_parquet({file}, nullptr).error().to_string();
    EXPECT_NE(text.find(file.string()), std::string::npos) << text;
    EXPECT_NE(text.find(w.said), std::string::npos) << text;
  }
}

TEST(DuckDbVital, ParquetFileReaders) {
  const fs::path fixtures = duckdb_fixtures();
  if (fixtures.empty() || !fs::exists(fixtures / "direct")) GTEST_SKIP() << "DuckDB fixtures not written";
  const auto dod = read_dod_parquet({fixtures / "direct" / "dod.parquet"}, nullptr);
  ASSERT_TRUE(dod) << dod.error().to_string();
  // The shared content has five DOD rows. 1003 is counted because no cohort is passed.
  ASSERT_EQ(dod->size(), 4u);  // the blank identifier dropped
  EXPECT_EQ((*dod)[1].death_date->to_string(), "2019-01-01");  // eight digits
  EXPECT_EQ((*dod)[1].cpr_check, "1");
  // The shared content holds " 1002 ", so this also checks that the spaces around an identifier
  // are trimmed.
  EXPECT_EQ((*dod)[2].person_id, "1002");
  const auto saasg = read_dodsaasg_parquet({fixtures / "direct" / "dodsaasg.parquet"}, nullptr);
  ASSERT_TRUE(saasg) << saasg.error().to_string();
  ASSERT_EQ(saasg->size(), 3u);
  EXPECT_EQ((*saasg)[0].other_causes, (std::vector<std::string>{"J18", "E11"}));
  // The status date is a month after the death date, so a reader that swapped the two columns
  // would fail here.
  EXPECT_EQ((*saasg)[0].status_date->to_string(), "2019-02-01");
  EXPECT_EQ((*saasg)[0].death_date->to_string(), "2019-01-01");
  // DuckDB's CSV of the same rows gives the same records, the lists included.
  const auto saasg_csv = read_dodsaasg_csv({fixtures / "direct" / "dodsaasg.csv"}, nullptr);
  ASSERT_TRUE(saasg_csv) << saasg_csv.error().to_string();
  EXPECT_EQ(*saasg_csv, *saasg);
  // The register's own file has the file reader's column names, its death
  // date stored as a date: the same records.
  const auto reg = read_dod_parquet({fixtures / "reg" / "dod.parquet"}, nullptr);
  ASSERT_TRUE(reg) << reg.error().to_string();
  EXPECT_EQ(*reg, *dod);
}

}  // namespace
}  // namespace korvane::vital
