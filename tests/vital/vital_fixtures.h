// Fixtures of the vital tests: a scratch directory, small files, register
// content written as SAS7BDAT (ReadStat) and CSV, and configurations.
//
// The shared content, also written by DuckDB in duckdb_vital_fixtures.mjs:
// - DOD: 1001 dated 2020-05-01 then 2019-01-01 (ages 3, 2); " 1002 " without
//   a date; 1003 (outside the cohort); a blank identifier.
// - VNDS: 1001 U and I on 2010-05-01, then an undated-code event on
//   2012-02-02; 1002 an undated I, " X " on 2011-01-01, Y on 2011-01-02;
//   1003 (outside the cohort).
// - DODSAARS: 1001 (I21, J18, manner 1), 1003, 1002 with the cause "A, B".
// - DODSAASG: 1001 (I21, chain I20, other causes J18 and E11, municipality
//   " 101"), 1002 (R99, no other causes, 147), 1003.
// The cohort is {1001, 1002}.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "../registers/readstat_fixtures.h"
#include "config/pipeline_config.h"
#include "registers/keep_filters.h"
#include "runtime/date.h"

namespace korvane::vital::testing {

namespace fs = std::filesystem;
using registers::testing::Missing;
using registers::testing::SasFixtureCell;
using registers::testing::SasFixtureColumn;

// These helpers write one set of register rows as SAS7BDAT and as CSV and build configurations
// that point at them, so that tests can compare what comes out of each format. A test makes a
// ScratchDir, fills a subdirectory with write_shared_sas or write_shared_csv, and gives that
// directory and the matching extension to vital_config. The two writers must stay in step, row
// order included, because outputs are compared byte for byte. ScratchDir removes its directory
// when it goes out of scope, so results have to be read before then.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    // Two random numbers in the name keep test processes that run at the same time out of each
    // other's directories.
    path_ = fs::temp_directory_path() / ("korvane-vital-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Only joins the path and creates nothing; the writers below make the parent directories they
  // need.
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// An output stream does not create directories, so the parent comes first. Binary mode keeps each
// "\n" as one byte on every platform.
inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A file that cannot be opened gives an empty string, not an error, so callers that need the file
// must check for that.
inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// SAS days (from 1960-01-01) of a date.
inline double sas_day(int y, unsigned m, unsigned d) {
  // 3653 is the number of days from 1960-01-01 to 1970-01-01: ten years of 365 days and the leap
  // days of 1960, 1964 and 1968. For 2019-01-01, 17897 + 3653 = 21550.
  return static_cast<double>(days_from_civil(y, m, d) + 3653);
}

inline void write_sas(const fs::path& path, const std::vector<SasFixtureColumn>& columns,
                      const std::vector<std::vector<SasFixtureCell>>& rows) {
  fs::create_directories(path.parent_path());
  const std::string error = registers::testing::write_sas_fixture(path.string(), columns, rows);
  // The fixture writer returns its error as text, empty on success. A failed ASSERT returns from
  // this function only, so the calling test carries on.
  ASSERT_EQ(error, "") << path;
}

// `true` marks a text column. The default width of 8 holds the longest shared value, " 1002 " with
// six characters; longer values need a larger width.
inline SasFixtureColumn text_col(std::string name, std::size_t width = 8) { return {std::move(name), true, width, ""}; }
inline SasFixtureColumn num_col(std::string name) { return {std::move(name), false, 8, ""}; }
// A date is stored as a number, the day count from sas_day; the DATE9. format is what sets it
// apart from num_col.
inline SasFixtureColumn date_col(std::string name) { return {std::move(name), false, 8, "DATE9."}; }

// ---- The shared content --------------------------------------------------------------

inline void write_shared_sas(const fs::path& dir) {
  // One missing value serves text, number and date columns alike.
  const Missing na;
  // 1001 has its later death first, so file order and date order differ. Tests read rows by index,
  // so new rows belong at the end.
  write_sas(dir / "dod.sas7bdat",
            {text_col("PNR"), date_col("DODDATO"), num_col("ALDER_HAEND"), num_col("CPRTJEK"), num_col("CPRTYPE")},
            {{std::string("1001"), sas_day(2020, 5, 1), 3.0, 1.0, 2.0},
             {std::string("1001"), sas_day(2019, 1, 1), 2.0, 1.0, 2.0},
             {std::string(" 1002 "), na, na, na, na},
             {std::string("1003"), sas_day(2018, 3, 3), 40.0, 1.0, 2.0},
             {std::string("  "), sas_day(2018, 3, 4), 41.0, 1.0, 2.0}});
  write_sas(dir / "vnds.sas7bdat",
            {text_col("PNR"), date_col("HAEND_DATO"), text_col("INDUD_KODE"), num_col("INDUD_LAND")},
            {{std::string("1001"), sas_day(2010, 5, 1), std::string("U"), 5100.0},
             {std::string("1001"), sas_day(2010, 5, 1), std::string("I"), 5100.0},
             {std::string("1002"), na, std::string("I"), na},
             {std::string("1002"), sas_day(2011, 1, 1), std::string(" X "), 5120.0},
             {std::string("1001"), sas_day(2012, 2, 2), na, na},
             {std::string("1003"), sas_day(2012, 2, 3), std::string("U"), 5100.0},
             {std::string("1002"), sas_day(2011, 1, 2), std::string("Y"), 5130.0}});
  write_sas(dir / "dodsaars.sas7bdat",
            {text_col("PNR"), date_col("DODSDATO"), text_col("DODSAARSAG_P"), text_col("DODSAARSAG_M1"),
             text_col("DODSAARSAG_M2"), text_col("DODSAARSAG_M3"), text_col("DODSMAADE")},
            {{std::string("1001"), sas_day(2019, 1, 1), std::string("I21"), std::string("J18"), na, na,
              std::string("1")},
             {std::string("1003"), sas_day(2018, 3, 3), std::string("C50"), na, na, na, std::string("1")},
             {std::string("1002"), na, std::string("A, B"), na, na, na, na}});
  // Other causes take one column each here, C_DOD_21 and C_DOD_22, where the CSV has a single
  // field. 1001 fills both, 1003 only the first and 1002 neither.
  write_sas(dir / "dodsaasg.sas7bdat",
            {text_col("PNR"), date_col("DODSDATO"), date_col("STATUSDATO"), text_col("C_DOD_1"), text_col("C_DOD_1A"),
             text_col("C_DOD_21"), text_col("C_DOD_22"), text_col("KOM")},
            {{std::string("1001"), sas_day(2019, 1, 1), sas_day(2019, 2, 1), std::string("I21"), std::string("I20"),
              std::string("J18"), std::string("E11"), std::string(" 101")},
             {std::string("1002"), na, na, std::string("R99"), na, na, na, std::string("147")},
             {std::string("1003"), sas_day(2018, 3, 3), na, std::string("C50"), na, std::string("C78"), na,
              std::string("101")}});
}

inline void write_shared_csv(const fs::path& dir) {
  // The second date is written as 20190101 and the others with hyphens; both forms must give the
  // date that the SAS file stores as a number.
  write_text(dir / "dod.csv",
             "PNR,DODDATO,ALDER_HAEND,CPRTJEK,CPRTYPE\n"
             "1001,2020-05-01,3,1,2\n"
             "1001,20190101,2,1,2\n"
             " 1002 ,,,,\n"
             "1003,2018-03-03,40,1,2\n"
             "  ,2018-03-04,41,1,2\n");
  // A missing SAS value becomes an empty field, and the spaces around X are kept as in the SAS
  // rows.
  write_text(dir / "vnds.csv",
             "PNR,HAEND_DATO,INDUD_KODE,INDUD_LAND\n"
             "1001,2010-05-01,U,5100\n"
             "1001,2010-05-01,I,5100\n"
             "1002,,I,\n"
             "1002,2011-01-01, X ,5120\n"
             "1001,2012-02-02,,\n"
             "1003,2012-02-03,U,5100\n"
             "1002,2011-01-02,Y,5130\n");
  // Unlike the DOD and VNDS files, this one has the file reader's own column names. The cause "A,
  // B" is quoted because of its comma, which would otherwise split it into two fields.
  write_text(dir / "dodsaars.csv",
             "person_id,death_date,cause_primary,cause_secondary_1,cause_secondary_2,cause_secondary_3,cause_manner\n"
             "1001,2019-01-01,I21,J18,,,1\n"
             "1003,2018-03-03,C50,,,,1\n"
             "1002,,\"A, B\",,,,\n");
  // The list of other causes is one field joined by "|": J18 and E11 become "J18|E11", while a
  // single cause such as C78 has no separator.
  write_text(dir / "dodsaasg.csv",
             "person_id,death_date,status_date,underlying_cause,chain_1a,other_causes,municipality\n"
             "1001,2019-01-01,2019-02-01,I21,I20,J18|E11, 101\n"
             "1002,,,R99,,,147\n"
             "1003,2018-03-03,,C50,,C78,101\n");
}

// 1003 has a row in each of the four registers, so a step that ignores the filter changes its
// output.
inline registers::PersonSet cohort() { return {"1001", "1002"}; }

// A configuration reading the four registers from `dir` in `format`, with
// the immigration code I and the emigration code U.
inline config::PipelineConfig vital_config(const fs::path& dir, config::SourceFormat format, const std::string& ext) {
  config::PipelineConfig cfg;
  config::VndsConfig vnds;
  // `ext` comes without its dot. It is independent of `format`, so a caller can read .parquet
  // files under the Sas7bdat format.
  vnds.source_path = (dir / ("vnds." + ext)).string();
  vnds.source_format = format;
  vnds.immigration_codes = {"I"};
  vnds.emigration_codes = {"U"};
  cfg.cohort.vnds = vnds;
  config::DodConfig dod;
  dod.source_path = (dir / ("dod." + ext)).string();
  dod.source_format = format;
  cfg.cohort.dod = dod;
  config::DodsaarsConfig saars;
  saars.source_path = (dir / ("dodsaars." + ext)).string();
  saars.source_format = format;
  cfg.cohort.dodsaars = saars;
  config::DodsaasgConfig saasg;
  saasg.source_path = (dir / ("dodsaasg." + ext)).string();
  saasg.source_format = format;
  cfg.cohort.dodsaasg = saasg;
  // With both years unset, no default study period applies to the fixture dates, which run from
  // 2010 to 2020.
  cfg.study.data_start_year.reset();
  cfg.study.data_end_year.reset();
  return cfg;
}

// Paths are relative to the output directory. The list is built on the first call and lives until
// the program ends, so the returned reference stays valid.
inline const std::vector<std::string>& vital_output_names() {
  static const std::vector<std::string> names = {"core/vnds_person_summary.parquet", "diagnostics/vnds_unmapped_codes.csv",
                                                 "core/dod_deaths.parquet", "diagnostics/dodsaars_causes.csv",
                                                 "diagnostics/dodsaasg_causes.csv"};
  return names;
}

inline fs::path duckdb_fixtures() {
  // getenv returns null for an unset variable, and a path cannot be built from null; the empty
  // path tells callers to skip.
  const char* dir = std::getenv("KORVANE_DUCKDB_VITAL_FIXTURES");
  return dir ? fs::path(dir) : fs::path();
}

}  // namespace korvane::vital::testing
