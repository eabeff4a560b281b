// The vital step end to end: the same register content in SAS7BDAT and CSV
// gives the same outputs, whose columns and texts are checked; 1 and 8
// threads give the same bytes; stale outputs of registers no longer
// configured disappear; a failing file fails the step and is named.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cstdlib>

#include "columnar/parquet_reader.h"
#include "vital/vital_step.h"
#include "vital_fixtures.h"

namespace korvane::vital {
namespace {

using namespace testing;
using config::SourceFormat;

struct StepRun {
  std::optional<VndsPersonSummary> vnds;
  DeathOutputs deaths;
  std::vector<std::string> bytes;  // of vital_output_names()
};

StepRun run_step(const config::PipelineConfig& cfg, const fs::path& out, const registers::PersonSet* keep) {
  StepRun run;
  auto vnds = build_vnds_person_summary(cfg, out, keep);
  EXPECT_TRUE(vnds) << vnds.error().to_string();
  if (vnds) run.vnds = std::move(*vnds);
  auto deaths = build_death_outputs(cfg, out, keep);
  EXPECT_TRUE(deaths) << deaths.error().to_string();
  if (deaths) run.deaths = std::move(*deaths);
  for (const auto& name : vital_output_names()) run.bytes.push_back(read_bytes(out / name));
  return run;
}

std::string date_cell(const columnar::Array& a, std::int64_t row) {
  if (a.is_null(row)) return "-";
  return civil_from_days(a.value<std::int32_t>(row))->to_string();
}

TEST(VitalStep, SharedContentFromSasAndCsvGivesTheSameOutputs) {
  ScratchDir dir;
  write_shared_sas(dir / "sas");
  write_shared_csv(dir / "csv");
  const auto keep = cohort();
  const StepRun sas = run_step(vital_config(dir / "sas", SourceFormat::Sas7bdat, "sas7bdat"), dir / "out_sas", &keep);
  const StepRun csv = run_step(vital_config(dir / "csv", SourceFormat::Csv, "csv"), dir / "out_csv", &keep);
  for (std::size_t i = 0; i < sas.bytes.size(); ++i) {
    EXPECT_FALSE(sas.bytes[i].empty()) << vital_output_names()[i];
    EXPECT_EQ(sas.bytes[i], csv.bytes[i]) << vital_output_names()[i];
  }

  // The meaning: the earliest dated death per cohort person; the undated
  // person and the persons outside the cohort are not in the map.
  ASSERT_TRUE(sas.deaths.registers_active);
  ASSERT_EQ(sas.deaths.death_dates.size(), 1u);
  EXPECT_EQ(sas.deaths.death_dates.at("1001").to_string(), "2019-01-01");
  ASSERT_TRUE(sas.vnds);
  EXPECT_EQ(sas.vnds->events_by_person.size(), 2u);
  EXPECT_EQ(sas.vnds->events_by_person.at("1001").size(), 3u);
  EXPECT_EQ(*sas.vnds->events_by_person.at("1002")[1].event_code, "X");  // trimmed in every format

  EXPECT_EQ(sas.bytes[1], "code,count\nMISSING,1\nX,1\nY,1\n");
  EXPECT_EQ(sas.bytes[3],
            "person_id,death_date,cause_primary,cause_secondary_1,cause_secondary_2,cause_secondary_3,cause_manner,"
            "cpr_check,cpr_type\n"
            "1001,2019-01-01,I21,J18,,,1,,\n"
            "1002,,\"A, B\",,,,,,\n");
  EXPECT_EQ(sas.bytes[4],
            "person_id,death_date,status_date,underlying_cause,chain_1a,chain_1b,chain_1c,chain_1d,other_causes,"
            "municipality,cpr_check,cpr_type\n"
            "1001,2019-01-01,2019-02-01,I21,I20,,,,J18|E11,101,,\n"
            "1002,,,R99,,,,,,147,,\n");

  const auto summary = columnar::read_parquet_table(dir / "out_sas" / "core" / "vnds_person_summary.parquet");
  ASSERT_TRUE(summary) << summary.error().to_string();
  ASSERT_EQ(summary->num_rows(), 2);
  const auto& s = *summary;
  std::vector<std::string> names;
  for (const auto& f : s.schema()->fields()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"person_id", "last_event_date", "last_event_type", "last_immigration",
                                             "last_emigration", "ever_immigrated", "ever_emigrated"}));
  const std::vector<std::string> expected[] = {
      {"1001", "2012-02-02", "Unknown", "2010-05-01", "2010-05-01", "1", "1"},
      {"1002", "2011-01-02", "Unknown", "-", "-", "0", "0"}};
  for (std::int64_t r = 0; r < 2; ++r) {
    const std::vector<std::string> got = {std::string(s.column(0).string_value(r)), date_cell(s.column(1), r),
                                          std::string(s.column(2).string_value(r)), date_cell(s.column(3), r),
                                          date_cell(s.column(4), r), s.column(5).bool_value(r) ? "1" : "0",
                                          s.column(6).bool_value(r) ? "1" : "0"};
    EXPECT_EQ(got, expected[r]) << r;
  }

  const auto deaths = columnar::read_parquet_table(dir / "out_csv" / "core" / "dod_deaths.parquet");
  ASSERT_TRUE(deaths) << deaths.error().to_string();
  ASSERT_EQ(deaths->num_rows(), 3);  // both rows of 1001 in read order, the undated 1002
  EXPECT_EQ(deaths->schema()->fields()[2].name, "age_at_death");
  EXPECT_EQ(deaths->column(0).string_value(2), "1002");
  EXPECT_EQ(date_cell(deaths->column(1), 0), "2020-05-01");
  EXPECT_EQ(date_cell(deaths->column(1), 1), "2019-01-01");
  EXPECT_TRUE(deaths->column(1).is_null(2));
  EXPECT_EQ(deaths->column(2).value<std::int32_t>(1), 2);
  EXPECT_EQ(deaths->column(3).string_value(0), "1");
  EXPECT_EQ(deaths->column(4).string_value(0), "2");
}

TEST(VitalStep, OneAndEightThreadsGiveTheSameBytes) {
  ScratchDir dir;
  // More rows than record shards, so that a read that kept shard order
  // would give another order.
  std::vector<std::vector<SasFixtureCell>> dod, vnds;
  for (int i = 0; i < 700; ++i) {
    const std::string person = std::to_string(5000 + (i * 37) % 300);
    dod.push_back({person, sas_day(2015, 1, 1) + (i % 11), static_cast<double>(i % 5), 1.0, 2.0});
    const char* codes[] = {"I", "U", "Z", "Q"};
    vnds.push_back({person, sas_day(2010, 1, 1) + (i % 13), std::string(codes[i % 4]), 5100.0});
  }
  write_sas(dir / "in" / "dod.sas7bdat",
            {text_col("PNR"), date_col("DODDATO"), num_col("ALDER_HAEND"), num_col("CPRTJEK"), num_col("CPRTYPE")}, dod);
  write_sas(dir / "in" / "vnds.sas7bdat",
            {text_col("PNR"), date_col("HAEND_DATO"), text_col("INDUD_KODE"), num_col("INDUD_LAND")}, vnds);
  write_shared_csv(dir / "in");  // the cause files
  auto cfg = vital_config(dir / "in", SourceFormat::Sas7bdat, "sas7bdat");
  cfg.cohort.dodsaars->source_path = (dir / "in" / "dodsaars.csv").string();
  cfg.cohort.dodsaars->source_format = SourceFormat::Csv;
  cfg.cohort.dodsaasg->source_path = (dir / "in" / "dodsaasg.csv").string();
  cfg.cohort.dodsaasg->source_format = SourceFormat::Csv;

  std::vector<std::string> runs[2];
  for (int t = 0; t < 2; ++t) {
    const int threads = t == 0 ? 1 : 8;
    ::setenv("TAMSEL_SAS_PARALLEL_THREADS", std::to_string(threads).c_str(), 1);
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    runs[t] = run_step(cfg, dir / ("out" + std::to_string(threads)), nullptr).bytes;
  }
  ::unsetenv("TAMSEL_SAS_PARALLEL_THREADS");
  for (std::size_t i = 0; i < runs[0].size(); ++i) EXPECT_EQ(runs[0][i], runs[1][i]) << vital_output_names()[i];

  // The death table keeps the file's row order.
  const auto deaths = columnar::read_parquet_table(dir / "out8" / "core" / "dod_deaths.parquet");
  ASSERT_TRUE(deaths);
  ASSERT_EQ(deaths->num_rows(), 700);
  for (std::int64_t i = 0; i < 700; ++i) {
    ASSERT_EQ(deaths->column(0).string_value(i), std::to_string(5000 + (i * 37) % 300)) << i;
  }
}

TEST(VitalStep, RegistersNotConfiguredLeaveNoOutputsOfEarlierRuns) {
  ScratchDir dir;
  for (const auto& name : vital_output_names()) write_text(dir / "out" / name, "from an earlier run");
  config::PipelineConfig cfg;
  config::DodConfig blank;
  blank.source_path = "   ";
  cfg.cohort.dod = blank;
  auto vnds = build_vnds_person_summary(cfg, dir / "out", nullptr);
  ASSERT_TRUE(vnds) << vnds.error().to_string();
  EXPECT_FALSE(*vnds);
  auto deaths = build_death_outputs(cfg, dir / "out", nullptr);
  ASSERT_TRUE(deaths) << deaths.error().to_string();
  EXPECT_FALSE(deaths->registers_active);
  EXPECT_TRUE(deaths->death_dates.empty());
  for (const auto& name : vital_output_names()) EXPECT_FALSE(fs::exists(dir / "out" / name)) << name;
}

TEST(VitalStep, ActiveRegistersWithoutRecordsWriteEmptyOutputs) {
  ScratchDir dir;
  write_shared_csv(dir / "in");
  auto cfg = vital_config(dir / "in", SourceFormat::Csv, "csv");
  const registers::PersonSet nobody;
  const StepRun run = run_step(cfg, dir / "out", &nobody);
  ASSERT_TRUE(run.vnds);
  EXPECT_TRUE(run.vnds->events_by_person.empty());
  EXPECT_TRUE(run.deaths.registers_active);
  EXPECT_EQ(run.bytes[1], "code,count\n");
  EXPECT_EQ(run.bytes[3], "");  // no row, no header
  EXPECT_TRUE(fs::exists(dir / "out" / "diagnostics" / "dodsaars_causes.csv"));
  EXPECT_EQ(columnar::read_parquet_table(dir / "out" / "core" / "dod_deaths.parquet")->num_rows(), 0);
  EXPECT_EQ(columnar::read_parquet_table(dir / "out" / "core" / "vnds_person_summary.parquet")->num_rows(), 0);
}

TEST(VitalStep, StudyYearsFilterCsvFilesButNotSasFiles) {
  ScratchDir dir;
  write_text(dir / "in" / "vnds2019.csv", "PNR,HAEND_DATO,INDUD_KODE\n1,2019-01-01,I\n");
  write_text(dir / "in" / "vnds2030.csv", "PNR,HAEND_DATO,INDUD_KODE\n2,2030-01-01,I\n");
  config::PipelineConfig cfg;
  config::VndsConfig vnds;
  vnds.source_path = (dir / "in" / "*.csv").string();
  vnds.source_format = SourceFormat::Csv;
  cfg.cohort.vnds = vnds;
  cfg.study.data_start_year = 1994;
  cfg.study.data_end_year = 2024;
  auto result = build_vnds_person_summary(cfg, dir / "out", nullptr);
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->events_by_person.size(), 1u);
  EXPECT_TRUE((*result)->events_by_person.contains("1"));
}

TEST(VitalStep, AFileThatFailsToReadFailsTheStepNamingIt) {
  ScratchDir dir;
  write_shared_csv(dir / "in");
  write_text(dir / "in" / "broken.sas7bdat", "not a data set");
  struct Case {
    const char* name;
    SourceFormat format;
    std::string file;
    const char* variant;
  } cases[] = {
      {"SAS7BDAT DOD", SourceFormat::Sas7bdat, "broken.sas7bdat", "failed to read DOD SAS7BDAT: "},
      {"CSV DOD with a short row", SourceFormat::Csv, "short.csv", "failed to read DOD SAS7BDAT: "},
  };
  write_text(dir / "in" / "short.csv", "PNR,DODDATO\n1,2019-01-01\n2\n");
  for (const auto& c : cases) {
    config::PipelineConfig cfg;
    config::DodConfig dod;
    dod.source_path = (dir / "in" / c.file).string();
    dod.source_format = c.format;
    cfg.cohort.dod = dod;
    auto result = build_death_outputs(cfg, dir / "out", nullptr);
    ASSERT_FALSE(result) << c.name;
    const std::string text = result.error().to_string();
    EXPECT_EQ(text.rfind(c.variant, 0), 0u) << text;
    EXPECT_NE(text.find((dir / "in" / c.file).string()), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(dir / "out" / "core" / "dod_deaths.parquet")) << c.name;
  }
}

}  // namespace
}  // namespace korvane::vital
