// The vital readers: column aliases of the register readers on SAS7BDAT
// data sets written by ReadStat, the CSV readers' cases, file order and
// failures.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "parquet_fixtures.h"
#include "registers/record_sink.h"
#include "runtime/logging.h"
#include "vital/vital_files.h"
#include "vital/vital_readers.h"
#include "vital_fixtures.h"

namespace korvane::vital {
namespace {

using namespace testing;

TEST(VitalRegisterReader, PersonColumnAliases) {
  ScratchDir dir;
  const Missing na;
  struct Case {
    const char* name;
    std::vector<SasFixtureColumn> columns;
    std::vector<SasFixtureCell> row;
    std::string person;  // "" when the read fails
  } cases[] = {
      {"PNR", {text_col("PNR"), date_col("DODDATO")}, {std::string(" 17 "), sas_day(2019, 3, 7)}, "17"},
      {"PERSON_ID", {text_col("PERSON_ID"), date_col("DODDATO")}, {std::string("18"), sas_day(2019, 3, 7)}, "18"},
      {"PNR before PERSON_ID", {text_col("PERSON_ID"), text_col("PNR")}, {std::string("a"), std::string("b")}, "b"},
      {"lower case", {text_col("pnr"), date_col("DODDATO")}, {std::string("19"), sas_day(2019, 3, 7)}, "19"},
      {"numbers", {num_col("PNR"), date_col("DODDATO")}, {20.0, na}, "20"},
      {"neither", {text_col("ID"), date_col("DODDATO")}, {std::string("21"), na}, ""},
  };
  const auto no_person = [](const fs::path& file) {
    return "failed to read DOD SAS7BDAT: io boundary error: kind=dod_read path=" + file.string() +
           " source=sas7bdat error: invalid SAS reader configuration: io error in register 'DOD', field "
           "'decoder_fatal' (kind=decoder_fatal source=io error in register 'unknown', field 'sas7bdat' "
           "(invalid SAS reader configuration: missing column in register 'DOD', field 'PNR / PERSON_ID'))";
  };
  for (const auto& c : cases) {
    const fs::path file = dir / (std::string(c.name) + ".sas7bdat");
    write_sas(file, c.columns, {c.row});
    const auto records = read_dod_register({file}, "DOD", nullptr);
    if (c.person.empty()) {
      ASSERT_FALSE(records) << c.name;
      EXPECT_EQ(records.error().to_string(), no_person(file));
      continue;
    }
    ASSERT_TRUE(records) << c.name << ": " << records.error().to_string();
    ASSERT_EQ(records->size(), 1u) << c.name;
    EXPECT_EQ((*records)[0].person_id, c.person) << c.name;
  }
  // A Parquet file without a person column fails with the same error.
  const fs::path parquet = dir / "neither.parquet";
  registers::testing::write_fixture(parquet, {{"ID", registers::testing::utf8({"21"})},
                                              {"DODDATO", registers::testing::date32({0})}});
  const auto from_parquet = read_dod_register({parquet}, "DOD", nullptr);
  ASSERT_FALSE(from_parquet);
  EXPECT_EQ(from_parquet.error().to_string(), no_person(parquet));
}

TEST(VitalRegisterReader, EveryRegisterFromSas) {
  ScratchDir dir;
  write_shared_sas(dir.path());
  const auto keep = cohort();
  const auto dod = read_dod_register({dir / "dod.sas7bdat"}, "DOD", &keep);
  ASSERT_TRUE(dod) << dod.error().to_string();
  ASSERT_EQ(dod->size(), 3u);
  EXPECT_EQ((*dod)[2].person_id, "1002");
  EXPECT_EQ((*dod)[0].age_at_death, 3);
  EXPECT_EQ((*dod)[0].cpr_check, "1");
  const auto vnds = read_vnds_register({dir / "vnds.sas7bdat"}, "VNDS", nullptr);
  ASSERT_TRUE(vnds) << vnds.error().to_string();
  ASSERT_EQ(vnds->size(), 7u);
  EXPECT_EQ((*vnds)[3].event_code, "X");
  EXPECT_EQ((*vnds)[3].country_code, 5120);
  EXPECT_FALSE((*vnds)[2].event_date);
  const auto saasg = read_dodsaasg_register({dir / "dodsaasg.sas7bdat"}, "DOD cause", &keep);
  ASSERT_TRUE(saasg) << saasg.error().to_string();
  ASSERT_EQ(saasg->size(), 2u);
  EXPECT_EQ((*saasg)[0].other_causes, (std::vector<std::string>{"J18", "E11"}));
  EXPECT_TRUE((*saasg)[1].other_causes.empty());
  const auto saars = read_dodsaars_register({dir / "dodsaars.sas7bdat"}, "DOD cause", &keep);
  ASSERT_TRUE(saars) << saars.error().to_string();
  ASSERT_EQ(saars->size(), 2u);
  EXPECT_EQ((*saars)[1].cause_primary, "A, B");
}

TEST(VitalRegisterReader, CsvFileInTheListFailsTheRead) {
  ScratchDir dir;
  write_shared_sas(dir.path());
  write_text(dir / "dod2019.csv", "PNR\n1\n");
  const auto records = read_dod_register({dir / "dod.sas7bdat", dir / "dod2019.csv"}, "DOD", nullptr);
  ASSERT_FALSE(records);
  EXPECT_NE(records.error().to_string().find("invalid configuration in register 'DOD', field 'DOD' (CSV scanning not "
                                             "yet implemented for " + (dir / "dod2019.csv").string() + ")"),
            std::string::npos)
      << records.error().to_string();
}

struct DodCsvCase {
  const char* name;
  std::string text;
  std::string expect;  // "person|date|age" per record joined by ";", or "error: <part>"
};

std::string describe(const std::vector<registers::DodDeathRecord>& records) {
  std::string out;
  for (const auto& r : records) {
    if (!out.empty()) out += ";";
    out += r.person_id + "|" + (r.death_date ? r.death_date->to_string() : "-") + "|" +
           (r.age_at_death ? std::to_string(*r.age_at_death) : "-");
  }
  return out;
}

TEST(VitalFileReaders, DodCsvCases) {
  ScratchDir dir;
  const DodCsvCase cases[] = {
      {"header only", "PNR,DODDATO\n", ""},
      {"no file content", "", ""},
      {"dates", "PNR,DODDATO\n1,2019-03-07\n2,20190307\n3, 2019-03-07 \n4,2019/03/07\n5,07-03-2019\n6,2019-02-30\n",
       "1|2019-03-07|-;2|2019-03-07|-;3|2019-03-07|-;4|-|-;5|-|-;6|-|-"},
      {"months and days of one digit", "PNR,DODDATO\n1,2019-3-7\n2,2019037\n3,2019-13-01\n4,2019-03-07x\n",
       "1|2019-03-07|-;2|2019-03-07|-;3|-|-;4|-|-"},
      {"dates as the midnight of a timestamp",
       "PNR,DODDATO\n1,2019-03-07 00:00:00\n2,2019-03-07T00:00:00.000\n3,2019-03-07 10:30:00\n4,2019-03-07 00:00\n",
       "1|2019-03-07|-;2|2019-03-07|-;3|-|-;4|-|-"},
      {"ages", "PNR,ALDER_HAEND\n1,0x1F\n2,-1\n3,\n", "1|-|31;2|-|-1;3|-|-"},
      {"age with a blank", "PNR,ALDER_HAEND\n1, 5\n", "error: ALDER_HAEND"},
      {"age in letters", "PNR,ALDER_HAEND\n1,abc\n", "error: ALDER_HAEND"},
      {"whole ages as floats", "PNR,ALDER_HAEND\n1,70.0\n2,-3.\n", "1|-|70;2|-|-3"},
      {"age with a fraction", "PNR,ALDER_HAEND\n1,70.5\n", "error: ALDER_HAEND"},
      {"a point alone", "PNR,ALDER_HAEND\n1,.\n", "error: ALDER_HAEND"},
      {"identifiers trimmed, blank dropped", "PNR,DODDATO\n 7 ,\n   ,2019-01-01\n,2019-01-01\n", "7|-|-"},
      {"columns by name in any order, others ignored", "X,DODDATO,PNR\nq,2019-01-01,9\n", "9|2019-01-01|-"},
      {"lower-case pnr", "pnr,DODDATO\n1,2019-01-01\n", "error: missing field `PNR`"},
      {"PNR twice", "PNR,PNR\n1,2\n", "error: duplicate field `PNR`"},
      {"short row", "PNR,DODDATO\n1\n", "error: found record with 1 fields"},
      {"quoted fields and CRLF", "PNR,DODDATO\r\n\"1,2\",2019-01-01\r\n", "1,2|2019-01-01|-"},
      {"empty lines", "PNR,DODDATO\n\n1,2019-01-01\n\n", "1|2019-01-01|-"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path file = dir / ("dod" + std::to_string(n++) + ".csv");
    write_text(file, c.text);
    const auto records = read_dod_csv({file}, nullptr);
    if (c.expect.rfind("error: ", 0) == 0) {
      ASSERT_FALSE(records) << c.name;
      const std::string text = records.error().to_string();
      EXPECT_EQ(text.rfind("failed to read DOD SAS7BDAT: io boundary error: kind=dod_read path=" + file.string(), 0),
                0u)
          << text;
      EXPECT_NE(text.find(c.expect.substr(7)), std::string::npos) << c.name << ": " << text;
      continue;
    }
    ASSERT_TRUE(records) << c.name << ": " << records.error().to_string();
    EXPECT_EQ(describe(*records), c.expect) << c.name;
  }
}

TEST(VitalFileReaders, DodCsvHeaderThatIsNotTextIsReadByPosition) {
  ScratchDir dir;
  write_text(dir / "dod.csv", "P\xff,D,A,C,T\n11,2019-01-01,4,1,2\n");
  const auto records = read_dod_csv({dir / "dod.csv"}, nullptr);
  ASSERT_TRUE(records) << records.error().to_string();
  EXPECT_EQ(describe(*records), "11|2019-01-01|4");
  write_text(dir / "short.csv", "P\xff,D\n11,2019-01-01\n");
  const auto short_rows = read_dod_csv({dir / "short.csv"}, nullptr);
  ASSERT_FALSE(short_rows);
  EXPECT_NE(short_rows.error().to_string().find("expected struct DodCsvRow with 5 elements"), std::string::npos);
}

TEST(VitalFileReaders, VndsCsvCodesAndCountries) {
  ScratchDir dir;
  write_text(dir / "vnds.csv",
             "PNR,HAEND_DATO,INDUD_KODE,INDUD_LAND,CPRTJEK\n"
             "1,2010-01-01, U,5100, 3 \n"
             "2,2010-01-02,I,+5100,\n"
             "3,,,51.0,\n"
             "4,,X,abc,\n");
  const auto records = read_vnds_csv({dir / "vnds.csv"}, nullptr);
  ASSERT_TRUE(records) << records.error().to_string();
  ASSERT_EQ(records->size(), 4u);
  EXPECT_EQ((*records)[0].event_code, "U");  // trimmed, as every other format reads it
  EXPECT_EQ((*records)[0].cpr_check, "3");
  EXPECT_EQ((*records)[1].country_code, 5100);
  EXPECT_FALSE((*records)[2].country_code);
  EXPECT_FALSE((*records)[2].event_code);
  EXPECT_FALSE((*records)[3].country_code);
}

TEST(VitalFileReaders, KeepSetMatchesTrimmedIdentifiersInEveryReader) {
  ScratchDir dir;
  write_shared_csv(dir.path());
  const registers::PersonSet keep = {"1002"};
  const auto dod = read_dod_csv({dir / "dod.csv"}, &keep);
  ASSERT_TRUE(dod);
  EXPECT_EQ(describe(*dod), "1002|-|-");
  const auto saars = read_dodsaars_csv({dir / "dodsaars.csv"}, &keep);
  ASSERT_TRUE(saars);
  ASSERT_EQ(saars->size(), 1u);  // the cause files are held to the cohort too
  EXPECT_EQ((*saars)[0].person_id, "1002");
  const registers::PersonSet nobody;
  EXPECT_TRUE(read_vnds_csv({dir / "vnds.csv"}, &nobody)->empty());
  EXPECT_EQ(read_dodsaasg_csv({dir / "dodsaasg.csv"}, nullptr)->size(), 3u);
}

TEST(VitalFileReaders, CauseCsvByFieldNames) {
  ScratchDir dir;
  // The column order of the export itself: other_causes before municipality.
  write_text(dir / "saasg.csv",
             "person_id,death_date,status_date,underlying_cause,chain_1a,chain_1b,chain_1c,chain_1d,other_causes,"
             "municipality,cpr_check,cpr_type\n"
             "1,2019-03-07,,I21,,,,,I21| J18 ||,101,1,2\n");
  const auto saasg = read_dodsaasg_csv({dir / "saasg.csv"}, nullptr);
  ASSERT_TRUE(saasg) << saasg.error().to_string();
  ASSERT_EQ(saasg->size(), 1u);
  EXPECT_EQ((*saasg)[0].other_causes, (std::vector<std::string>{"I21", "J18"}));
  EXPECT_EQ((*saasg)[0].municipality, "101");
  EXPECT_EQ((*saasg)[0].cpr_type, "2");

  // Lists as data frame and database tools write them out: their items, never
  // the bracketed text as one cause.
  const struct {
    const char* field;  // the other_causes field as it stands in the file
    std::vector<std::string> causes;
  } lists[] = {
      {"\"[I21, J18]\"", {"I21", "J18"}},          // DuckDB, Polars
      {"\"['I21', 'J18']\"", {"I21", "J18"}},      // pandas
      {"\"[\"\"I21\"\",\"\"J18\"\"]\"", {"I21", "J18"}},  // JSON
      {"[C78]", {"C78"}},
      {"[]", {}},
      {"\" [ I21 ,, J18 ] \"", {"I21", "J18"}},
      {"I21|[J18", {"I21", "[J18"}},  // not a list: joined by bars as before
  };
  std::string text =
      "person_id,death_date,status_date,underlying_cause,chain_1a,chain_1b,chain_1c,chain_1d,other_causes,"
      "municipality\n";
  for (const auto& l : lists) text += std::string("1,,,,,,,,") + l.field + ",101\n";
  write_text(dir / "lists.csv", text);
  const auto listed = read_dodsaasg_csv({dir / "lists.csv"}, nullptr);
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), std::size(lists));
  for (std::size_t i = 0; i < std::size(lists); ++i) {
    EXPECT_EQ((*listed)[i].other_causes, lists[i].causes) << lists[i].field;
    EXPECT_EQ((*listed)[i].municipality, "101") << lists[i].field;
  }

  struct Case {
    const char* name;
    std::string text;
    std::string error;  // "" when the read succeeds
  } cases[] = {
      {"header only, no person_id", "death_date\n", ""},
      {"PERSON_ID is not person_id", "PERSON_ID\n1\n", "missing field `person_id`"},
      {"eight-digit date", "person_id,death_date\n1,20190307\n", "invalid date `20190307`"},
      {"the midnight of a timestamp", "person_id,death_date\n1,2019-03-07 00:00:00\n", ""},
      {"a time of day", "person_id,death_date\n1,2019-03-07 10:30:00\n", "invalid date `2019-03-07 10:30:00`"},
      {"extra register column ignored", "person_id,DODSDATO\n1,x\n", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path file = dir / ("saars" + std::to_string(n++) + ".csv");
    write_text(file, c.text);
    const auto records = read_dodsaars_csv({file}, nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(records) << c.name << ": " << records.error().to_string();
      continue;
    }
    ASSERT_FALSE(records) << c.name;
    const std::string text = records.error().to_string();
    EXPECT_EQ(text.rfind("failed to read config file: " + file.string(), 0), 0u) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << c.name << ": " << text;
  }
}

TEST(VitalFileReaders, FilesComeInListOrderAndTheFirstFailureWins) {
  ScratchDir dir;
  std::vector<fs::path> files;
  for (int i = 0; i < 12; ++i) {
    files.push_back(dir / ("dod" + std::to_string(i) + ".csv"));
    std::string text = "PNR\n";
    for (int r = 0; r < 50; ++r) text += std::to_string(i * 100 + r) + "\n";
    write_text(files.back(), text);
  }
  const auto records = read_dod_csv(files, nullptr);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 600u);
  for (std::size_t k = 0; k < records->size(); ++k) {
    ASSERT_EQ((*records)[k].person_id, std::to_string((k / 50) * 100 + k % 50)) << k;
  }
  write_text(files[4], "PNR,X\n1\n");
  write_text(files[9], "PNR,X\n1\n");
  {
    // On many threads either failure may stop the other file from being read.
    const auto failed = read_dod_csv(files, nullptr);
    ASSERT_FALSE(failed);
    const std::string text = failed.error().to_string();
    EXPECT_TRUE(text.find(files[4].string()) != std::string::npos || text.find(files[9].string()) != std::string::npos)
        << text;
  }
  // On one thread the files are read in list order: file 4 fails first and
  // file 9 is never started.
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  const auto failed = read_dod_csv(files, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find(files[4].string()), std::string::npos) << failed.error().to_string();
}

TEST(VitalFiles, DedupPathsNamesOnePathOnce) {
  const FileList in = {"a/b", "a//b", "a/b/", "a/./b", "a/c", "a/c"};
  EXPECT_EQ(dedup_paths(in), (FileList{"a/b", "a/c"}));
}

TEST(VitalFiles, CsvSourcesAreSortedDeduplicatedAndFiltered) {
  ScratchDir dir;
  for (const char* name : {"vnds2011.csv", "vnds2005.csv", "vnds1990.csv", "notes.txt", "vnds.parquet"}) {
    write_text(dir / name, "PNR\n");
  }
  config::PipelineConfig cfg;
  cfg.study.data_start_year = 2000;
  cfg.study.data_end_year = 2010;
  const std::string spec = (dir / "vnds2005.csv").string() + ";" + dir.path().string();
  const auto files = list_register_files(cfg, spec, config::SourceFormat::Csv, {"VNDS", "a", "b"});
  ASSERT_TRUE(files) << files.error().to_string();
  EXPECT_EQ(*files, (FileList{dir / "vnds2005.csv"}));
}

// A source of another format than the configured one reads as no files; the
// run says so instead of going on silently with an empty register.
TEST(VitalFiles, FilesOfAnotherFormatThanConfiguredAreNamedInAWarning) {
  ScratchDir dir;
  write_text(dir / "dod.sas7bdat", "x");
  config::PipelineConfig cfg;
  {
    ScopedLogCapture capture("warn");
    const auto files = list_register_files(cfg, (dir / "dod.sas7bdat").string(), config::SourceFormat::Csv,
                                           {"DOD", "a", "b"});
    ASSERT_TRUE(files) << files.error().to_string();
    EXPECT_TRUE(files->empty());
    EXPECT_NE(capture.text().find("DOD: no .csv file matches source_path `" + (dir / "dod.sas7bdat").string() +
                                  "` (source_format = \"csv\"), but 1 file(s) of another format do, such as " +
                                  (dir / "dod.sas7bdat").string()),
              std::string::npos)
        << capture.text();
  }
  write_text(dir / "dod.csv", "PNR\n");
  {
    // The default format, SAS7BDAT, for CSV files.
    ScopedLogCapture capture("warn");
    EXPECT_TRUE(list_register_files(cfg, (dir / "dod*.csv").string(), config::SourceFormat::Sas7bdat,
                                    {"VNDS", "a", "b"})
                    ->empty());
    EXPECT_NE(capture.text().find("VNDS: no .sas7bdat file matches source_path"), std::string::npos) << capture.text();
  }
  // Matching files, none at all, or a path to no file: nothing to say.
  ScopedLogCapture quiet("warn");
  EXPECT_EQ(list_register_files(cfg, (dir / "dod.*").string(), config::SourceFormat::Csv, {"DOD", "a", "b"})->size(),
            1u);
  EXPECT_TRUE(list_register_files(cfg, (dir / "none*").string(), config::SourceFormat::Parquet, {"DOD", "a", "b"}));
  EXPECT_TRUE(
      list_register_files(cfg, (dir / "nowhere" / "dod.csv").string(), config::SourceFormat::Parquet, {"DOD", "a", "b"})
          ->empty());
  EXPECT_EQ(quiet.text(), "");
}

}  // namespace
}  // namespace korvane::vital
