// The cohort base step end to end: snapshot selection, the keep rules, the
// three paths and three formats giving one identical file, failures that
// keep the previous file, and the lookups read back from it.
#include <map>

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "artifacts/artifact_catalog.h"
#include "columnar/builder.h"
#include "columnar/parquet_writer.h"
#include "cohort/bef_snapshots.h"
#include "cohort/cohort_base.h"
#include "cohort/cohort_step.h"
#include "cohort_fixtures.h"
#include "registers/text.h"
#include "runtime/logging.h"

namespace korvane::cohort {
namespace {

using namespace korvane::cohort::testing;

// Person i of snapshot `year`: born in 2008 + i % 13, present unless
// (i + year) % 5 == 0, with a stored age for every third person and no
// birth date for every eleventh.
std::vector<Person> snapshot_people(int year, int n) {
  std::vector<Person> out;
  for (int i = 0; i < n; ++i) {
    if ((i + year) % 5 == 0) continue;
    Person p;
    p.pnr = "P" + std::to_string(100000 + i);
    p.sex = 1 + i % 2;
    if (i % 11 != 0) p.birth = ymd(2008 + i % 13, 1 + static_cast<unsigned>(i % 12), 1 + static_cast<unsigned>(i % 28));
    if (i % 3 == 0 && p.birth) p.age = static_cast<std::int32_t>(registers::age_in_years(*p.birth, ymd(year, 1, 1)));
    if (i % 4 != 0) p.municipality = std::to_string(101 + (i % 3) * 46);  // 101, 147, 193
    if (i % 6 != 0) p.household_size = 2 + i % 4;
    if (i % 5 != 0) p.mother = "M" + std::to_string(i);
    out.push_back(std::move(p));
  }
  return out;
}

// `n` persons of snapshot `year` alone (identifiers `prefix`, the year and a
// number), all present and born in the three years before it.
std::vector<Person> own_people(const std::string& prefix, int year, int n) {
  std::vector<Person> out;
  for (int i = 0; i < n; ++i) {
    Person p;
    p.pnr = prefix + std::to_string(year) + std::to_string(1000000 + i);
    p.birth = ymd(year - 1 - i % 3, 1 + static_cast<unsigned>(i % 12), 1);
    p.sex = 1 + i % 2;
    out.push_back(std::move(p));
  }
  return out;
}

population::PopulationUniverse test_universe(int n) {
  population::PopulationUniverse u;
  for (int i = 0; i < n; ++i) {
    if (i % 7 != 0) u.person_ids.insert("P" + std::to_string(100000 + i));
  }
  return u;
}

struct Expected {
  std::string id;
  registers::Date reference;
  registers::Date birth;
  bool operator==(const Expected&) const = default;
};

// The rows the rules keep, in (reference date, file row) order.
std::vector<Expected> expected_rows(const std::vector<int>& years, int n, const population::PopulationUniverse& u,
                                    int data_start, int data_end) {
  std::vector<Expected> out;
  for (int year : years) {
    const auto ref = ymd(year, 1, 1);
    for (const auto& p : snapshot_people(year, n)) {
      if (!u.person_ids.contains(p.pnr)) continue;
      std::optional<std::int64_t> age = p.age;
      if (!age && p.birth) age = registers::age_in_years(*p.birth, ref);
      if (age && (*age < 0 || *age > 5)) continue;
      if (!p.birth || p.birth->year < data_start || p.birth->year > data_end) continue;
      out.push_back({p.pnr, ref, *p.birth});
    }
  }
  return out;
}

enum class Format { Csv, Parquet, Sas };

class CohortBaseStep : public TempDir {
 protected:
  static constexpr int kPersons = 400;
  const std::vector<int> years_ = {2020, 2018, 2019};

  // "bef<year>" under `dir`, in `format`.
  static void write_snapshot(Format format, const fs::path& dir, int year, const std::vector<Person>& people) {
    const std::string stem = "bef" + std::to_string(year);
    switch (format) {
      case Format::Csv: write_csv_snapshot(dir / (stem + ".csv"), people); break;
      case Format::Parquet: write_parquet_snapshot(dir / (stem + ".parquet"), people); break;
      case Format::Sas: write_sas_snapshot(dir / (stem + ".sas7bdat"), people); break;
    }
  }

  fs::path write_snapshots(Format format, const std::vector<int>& years) {
    const fs::path dir = dir_ / "bef";
    for (int y : years) write_snapshot(format, dir, y, snapshot_people(y, kPersons));
    return dir;
  }

  // One snapshot per year under `dir`, each of `sizes[i]` persons of its own
  // (identifiers starting with `prefix`); all of them in snapshot order, and
  // in `first_row` where each snapshot's persons start.
  static std::vector<Person> write_own_snapshots(Format format, const fs::path& dir, const std::string& prefix,
                                                 const std::vector<int>& years, const std::vector<int>& sizes,
                                                 std::vector<std::size_t>* first_row = nullptr) {
    std::vector<Person> everyone;
    for (std::size_t s = 0; s < years.size(); ++s) {
      if (first_row) first_row->push_back(everyone.size());
      const std::vector<Person> people = own_people(prefix, years[s], sizes[s]);
      everyone.insert(everyone.end(), people.begin(), people.end());
      write_snapshot(format, dir, years[s], people);
    }
    return everyone;
  }

  config::PipelineConfig config_for(Format format, const fs::path& dir) {
    const auto word = format == Format::Csv ? config::SourceFormat::Csv
                      : format == Format::Parquet ? config::SourceFormat::Parquet
                                                  : config::SourceFormat::Sas7bdat;
    auto cfg = bef_config(dir.string(), word);
    cfg.study.data_start_year = 2009;
    cfg.study.data_end_year = 2019;
    cfg.study.followup_end_year = 2021;  // the files of 2020 are read, their rows born after 2019 dropped
    return cfg;
  }

  fs::path base_file(const fs::path& out) { return artifacts::artifact_path(out, kCohortBaseFile); }

  // Builds the cohort base of `cfg` into "out" once per (parallel snapshots,
  // threads) path and checks that every path writes `rows` rows and the same
  // bytes; the last build stays in "out".
  template <class Universe>
  void expect_one_file_on_every_path(config::PipelineConfig cfg, const Universe& u, std::size_t rows,
                                     const std::vector<std::pair<bool, int>>& paths) {
    std::optional<std::string> reference;
    for (const auto& [parallel, threads] : paths) {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      cfg.cohort.bef->parallel_snapshots = parallel;
      const fs::path out = dir_ / "out";
      fs::remove_all(out);
      auto built = build_cohort_base(cfg, out, &u);
      ASSERT_TRUE(built) << built.error().to_string();
      EXPECT_EQ((*built)->rows, rows);
      const std::string bytes = read_bytes(base_file(out));
      if (!reference) reference = bytes;
      EXPECT_TRUE(bytes == *reference) << "parallel " << parallel << " threads " << threads;
    }
  }
  // As expect_one_file_on_every_path, then again with room for one kept batch
  // at a time, so that on the parallel path every snapshot but the first
  // waits for room or for its turn.
  template <class Universe>
  void expect_one_file_also_when_snapshots_wait(const config::PipelineConfig& cfg, const Universe& u,
                                                std::size_t rows, const std::vector<std::pair<bool, int>>& paths) {
    expect_one_file_on_every_path(cfg, u, rows, paths);
    struct Restore {
      std::int64_t limit;
      ~Restore() { testing::set_kept_rows_limit(limit); }
    } restore{testing::set_kept_rows_limit(1)};
    expect_one_file_on_every_path(cfg, u, rows, paths);
  }
};

TEST_F(CohortBaseStep, KeepRulesAndOrder) {
  const auto dir = write_snapshots(Format::Csv, years_);
  auto cfg = config_for(Format::Csv, dir);
  const auto u = test_universe(kPersons);
  const fs::path out = dir_ / "out";
  auto built = build_cohort_base(cfg, out, &u);
  ASSERT_TRUE(built) << built.error().to_string();
  ASSERT_TRUE(*built);
  const auto expected = expected_rows({2018, 2019, 2020}, kPersons, u, 2009, 2019);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ((*built)->rows, expected.size());
  EXPECT_EQ((*built)->snapshots, 3u);
  EXPECT_EQ((*built)->files, (std::vector<std::string>{"cohort_base.parquet", "bef_snapshots.csv", "bef_snapshot_qc.csv"}));
  const auto rows = cohort_base_io::read_cohort_base(out);
  ASSERT_TRUE(rows);
  std::vector<Expected> got;
  for (const auto& r : *rows) got.push_back({r.person_id, r.reference_date, *r.birth_date});
  EXPECT_EQ(got, expected);
  // Geography: a municipality code gets its region.
  bool recoded = false;
  for (const auto& r : *rows) recoded |= r.municipality && r.region;
  EXPECT_TRUE(recoded);

  const auto summaries = read_bytes(artifacts::artifact_path(out, kBefSnapshotsFile));
  EXPECT_EQ(summaries.substr(0, summaries.find('\n')), "filename,reference_date,records,bytes,bytes_human");
  EXPECT_NE(summaries.find("\nbef2018.csv,2018-01-01,"), std::string::npos);
  EXPECT_LT(summaries.find("bef2018.csv"), summaries.find("bef2019.csv"));
  EXPECT_LT(summaries.find("bef2019.csv"), summaries.find("bef2020.csv"));
}

TEST_F(CohortBaseStep, SameFileFromEveryPathThreadCountAndFormat) {
  const auto u = test_universe(kPersons);
  std::optional<std::string> reference;
  for (Format format : {Format::Csv, Format::Parquet, Format::Sas}) {
    fs::remove_all(dir_ / "bef");
    const auto dir = write_snapshots(format, years_);
    for (bool parallel : {false, true}) {
      for (int threads : {1, 8}) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        auto cfg = config_for(format, dir);
        cfg.cohort.bef->parallel_snapshots = parallel;
        const fs::path out = dir_ / "out";
        fs::remove_all(out);
        auto built = build_cohort_base(cfg, out, &u);
        ASSERT_TRUE(built) << built.error().to_string();
        const std::string bytes = read_bytes(base_file(out));
        ASSERT_FALSE(bytes.empty());
        if (!reference) reference = bytes;
        EXPECT_TRUE(bytes == *reference) << "format " << static_cast<int>(format) << " parallel " << parallel
                                         << " threads " << threads;
      }
    }
  }
}

TEST_F(CohortBaseStep, SnapshotsOfSeveralBatchesGiveTheSameFileOnEveryPath) {
  // 120000 kept rows per snapshot: batches of 50000, 50000 and 20000.
  std::vector<Person> people;
  for (int i = 0; i < 120000; ++i) {
    Person p;
    p.pnr = "Q" + std::to_string(1000000 + i);
    p.birth = ymd(2016 + i % 3, 1 + static_cast<unsigned>(i % 12), 1);
    p.sex = 1 + i % 2;
    people.push_back(std::move(p));
  }
  for (int y : {2020, 2021}) write_parquet_snapshot(dir_ / "big" / ("bef" + std::to_string(y) + ".parquet"), people);
  const auto u = universe_of(people);
  expect_one_file_on_every_path(bef_config((dir_ / "big").string(), config::SourceFormat::Parquet), u, 240000,
                                {{false, 1}, {false, 8}, {true, 1}, {true, 8}});
  const auto rows = cohort_base_io::read_cohort_base(dir_ / "out");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 240000u);
  EXPECT_EQ((*rows)[0].person_id, "Q1000000");
  EXPECT_EQ((*rows)[119999].person_id, "Q1119999");
  EXPECT_EQ((*rows)[120000].reference_date, ymd(2021, 1, 1));
}

TEST_F(CohortBaseStep, MoreSnapshotsThanAtOnceKeepSnapshotAndRowOrder) {
  // Five Parquet snapshots of 140000 kept rows each (three reader batches,
  // handed over in more than one window while other snapshots are read),
  // more than the parallel path reads at once: a later snapshot keeps the
  // batches it builds until every earlier one is in the writer. Each
  // snapshot holds persons of its own, so rows out of place show in the
  // identifiers.
  constexpr int kRows = 140000;
  const std::vector<int> years = {2016, 2017, 2018, 2019, 2020};
  const std::vector<Person> everyone =
      write_own_snapshots(Format::Parquet, dir_ / "many", "S", years, std::vector<int>(years.size(), kRows));
  const auto u = universe_of(everyone);
  expect_one_file_also_when_snapshots_wait(bef_config((dir_ / "many").string(), config::SourceFormat::Parquet), u,
                                           everyone.size(), {{false, 1}, {true, 8}});
  const auto rows = cohort_base_io::read_cohort_base(dir_ / "out");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), everyone.size());
  for (std::size_t k = 0; k < everyone.size(); k += 997) {
    EXPECT_EQ((*rows)[k].person_id, everyone[k].pnr) << "row " << k;
    EXPECT_EQ((*rows)[k].reference_date, ymd(years[k / kRows], 1, 1)) << "row " << k;
  }
  EXPECT_EQ(rows->back().person_id, everyone.back().pnr);

  // A snapshot that cannot be read while the ones after it wait for their
  // turn: the run ends with that snapshot's error (never a hang, never the
  // waiting ones' own) and keeps the file of the run before.
  const std::string good = read_bytes(base_file(dir_ / "out"));
  auto cfg = bef_config((dir_ / "many").string(), config::SourceFormat::Parquet);
  cfg.cohort.bef->parallel_snapshots = true;
  for (const int broken : {2018, 2016}) {
    write_text(dir_ / "many" / ("bef" + std::to_string(broken) + ".parquet"), "not a parquet file");
    auto failed = build_cohort_base(cfg, dir_ / "out", &u);
    ASSERT_FALSE(failed) << "broken " << broken;
    const std::string message = failed.error().to_string();
    EXPECT_NE(message.find("kind=bef_sas_read"), std::string::npos) << message;
    EXPECT_NE(message.find("bef" + std::to_string(broken)), std::string::npos) << message;
    EXPECT_TRUE(read_bytes(base_file(dir_ / "out")) == good) << "broken " << broken;
  }
}

TEST_F(CohortBaseStep, SasSnapshotsScannedAFewAtATimeKeepSnapshotAndRowOrder) {
  // Seven SAS7BDAT snapshots of unequal sizes, more than are scanned or under
  // way at once: scans end out of order and a snapshot's batches are built
  // while later ones are scanned. Each snapshot holds persons of its own.
  const std::vector<int> years = {2014, 2015, 2016, 2017, 2018, 2019, 2020};
  const std::vector<int> sizes = {30000, 500, 12000, 40, 25000, 3000, 9000};
  std::vector<std::size_t> first_row;
  const std::vector<Person> everyone = write_own_snapshots(Format::Sas, dir_ / "sas_many", "Q", years, sizes, &first_row);
  const auto u = universe_of(everyone);
  expect_one_file_on_every_path(bef_config((dir_ / "sas_many").string(), config::SourceFormat::Sas7bdat), u,
                                everyone.size(), {{false, 1}, {true, 8}, {true, 3}});
  const auto rows = cohort_base_io::read_cohort_base(dir_ / "out");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), everyone.size());
  for (std::size_t k = 0; k < everyone.size(); k += 97) EXPECT_EQ((*rows)[k].person_id, everyone[k].pnr) << "row " << k;
  for (std::size_t s = 0; s < years.size(); ++s) {
    EXPECT_EQ((*rows)[first_row[s]].person_id, everyone[first_row[s]].pnr) << years[s];
    EXPECT_EQ((*rows)[first_row[s]].reference_date, ymd(years[s], 1, 1)) << years[s];
  }
}

TEST_F(CohortBaseStep, LargeSasSnapshotsWaitingForTheirTurnKeepSnapshotAndRowOrder) {
  // Four SAS7BDAT snapshots of 90000 kept rows each: those whose turn has not
  // come keep more rows than they may all together and wait, on the path
  // where a snapshot's batches are built after its scan.
  constexpr int kRows = 90000;
  const std::vector<int> years = {2017, 2018, 2019, 2020};
  const std::vector<Person> everyone =
      write_own_snapshots(Format::Sas, dir_ / "sas_large", "L", years, std::vector<int>(years.size(), kRows));
  const auto u = universe_of(everyone);
  expect_one_file_also_when_snapshots_wait(bef_config((dir_ / "sas_large").string(), config::SourceFormat::Sas7bdat),
                                           u, everyone.size(), {{false, 1}, {true, 8}, {true, 3}});
  const auto rows = cohort_base_io::read_cohort_base(dir_ / "out");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), everyone.size());
  for (std::size_t k = 0; k < everyone.size(); k += 991) {
    EXPECT_EQ((*rows)[k].person_id, everyone[k].pnr) << "row " << k;
  }
  EXPECT_EQ(rows->back().person_id, everyone.back().pnr);
}

TEST_F(CohortBaseStep, SequentialOverlapChecks) {
  const auto dir = write_snapshots(Format::Parquet, years_);
  auto cfg = config_for(Format::Parquet, dir);
  cfg.cohort.bef->snapshot_overlap_qc = true;
  const auto u = test_universe(kPersons);
  auto built = build_cohort_base(cfg, dir_ / "out", &u);
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ((*built)->files, (std::vector<std::string>{"bef_snapshots.csv", "bef_snapshot_qc.csv", "cohort_base.parquet"}));
  const auto qc = read_bytes(artifacts::artifact_path(dir_ / "out", kBefSnapshotQcFile));
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = qc.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(qc.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 3), ",,,");  // the first snapshot has no previous one
  EXPECT_NE(lines[2].substr(lines[2].size() - 3), ",,,");
}

TEST_F(CohortBaseStep, SingleFileUsesConfiguredDate) {
  const fs::path file = dir_ / "bef" / "population.csv";
  write_csv_snapshot(file, snapshot_people(2019, 50));
  auto cfg = config_for(Format::Csv, file);
  cfg.cohort.bef->reference_date = "2020-12-31";
  const auto u = test_universe(50);
  auto built = build_cohort_base(cfg, dir_ / "out", &u);
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ((*built)->reference_date, "2020-12-31");
  EXPECT_EQ((*built)->files, (std::vector<std::string>{"cohort_base.parquet"}));
  const auto rows = cohort_base_io::read_cohort_base(dir_ / "out");
  ASSERT_TRUE(rows);
  ASSERT_FALSE(rows->empty());
  for (const auto& r : *rows) EXPECT_EQ(r.reference_date, ymd(2020, 12, 31));

  // Month and day may have one digit; a date that does not exist fails.
  cfg.cohort.bef->reference_date = "2020-6-1";
  auto short_date = build_cohort_base(cfg, dir_ / "out3", &u);
  ASSERT_TRUE(short_date) << short_date.error().to_string();
  const auto short_rows = cohort_base_io::read_cohort_base(dir_ / "out3");
  ASSERT_TRUE(short_rows);
  ASSERT_FALSE(short_rows->empty());
  EXPECT_EQ(short_rows->front().reference_date, ymd(2020, 6, 1));
  for (const char* bad : {"2020-13-01", "2020-02-30", "2020-06-01x", "20200601"}) {
    cfg.cohort.bef->reference_date = bad;
    auto failed = build_cohort_base(cfg, dir_ / "out4", &u);
    ASSERT_FALSE(failed) << bad;
    EXPECT_EQ(failed.error().to_string(), std::string("invalid BEF reference date: ") + bad);
  }

  cfg.cohort.bef->reference_date.reset();
  auto undated = build_cohort_base(cfg, dir_ / "out2", &u);
  ASSERT_FALSE(undated);
  EXPECT_EQ(undated.error().to_string(), "invalid BEF reference date: missing reference_date");
}

TEST_F(CohortBaseStep, ConfigurationFailures) {
  const auto dir = write_snapshots(Format::Csv, {2019});
  auto cfg = config_for(Format::Csv, dir);
  population::PopulationUniverse empty;
  struct Case {
    config::PipelineConfig cfg;
    const population::PopulationUniverse* universe;
    std::string message;
  };
  auto sas = config_for(Format::Sas, dir);
  auto late = cfg;
  late.study.followup_start_year = 2020;
  late.study.data_start_year.reset();
  const auto u = test_universe(kPersons);
  const Case cases[] = {
      {cfg, nullptr,
       "invalid config for population_files: cohort_base requires a non-empty population universe; configure and run "
       "population_files first"},
      {cfg, &empty,
       "invalid config for population_files: population_files produced an empty universe; cohort_base BEF enrichment "
       "cannot continue"},
      {sas, &u, "BEF source_path did not match any input files"},
      {late, &u, "BEF source_path had no files within the study year range"},
  };
  for (const auto& c : cases) {
    auto r = build_cohort_base(c.cfg, dir_ / "out", c.universe);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  config::PipelineConfig none;
  auto nothing = build_cohort_base(none, dir_ / "out", nullptr);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

TEST_F(CohortBaseStep, FailedRunKeepsPreviousFile) {
  const auto dir = write_snapshots(Format::Parquet, years_);
  const auto u = test_universe(kPersons);
  const fs::path out = dir_ / "out";
  ASSERT_TRUE(build_cohort_base(config_for(Format::Parquet, dir), out, &u));
  const std::string good = read_bytes(base_file(out));
  write_text(dir / "bef2019.parquet", "not a parquet file");
  for (bool parallel : {false, true}) {
    auto cfg = config_for(Format::Parquet, dir);
    cfg.cohort.bef->parallel_snapshots = parallel;
    ScopedLogCapture capture("error");
    auto r = build_cohort_base(cfg, out, &u);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(parallel ? "kind=bef_sas_read" : "kind=bef_sas "), std::string::npos)
        << r.error().to_string();
    // The step's error names no file; the event logged before it does.
    const std::string logged = capture.text();
    EXPECT_NE(logged.find("BEF snapshot cannot be read"), std::string::npos) << logged;
    EXPECT_NE(logged.find("bef2019.parquet"), std::string::npos) << logged;
    EXPECT_TRUE(read_bytes(base_file(out)) == good) << "the previous cohort base was replaced";
    for (const auto& e : fs::directory_iterator(base_file(out).parent_path())) {
      EXPECT_EQ(e.path().filename(), "cohort_base.parquet") << "left behind: " << e.path();
    }
  }
}

class CohortBaseTable : public TempDir {};

TEST_F(CohortBaseTable, WriterAndReaderRoundTrip) {
  const fs::path out = dir_ / "out";
  auto writer = CohortBaseBatchWriter::create(artifacts::artifact_path(out, kCohortBaseFile));
  ASSERT_TRUE(writer);
  CohortBaseRow bare;
  bare.person_id = " A ";
  bare.reference_date = ymd(2019, 1, 1);
  CohortBaseRow full = bare;
  full.person_id = "B";
  full.birth_date = ymd(1969, 12, 31);
  full.sex = 2;
  full.family_id = "";
  for (int i = 0; i < 50001; ++i) ASSERT_TRUE(writer->append_row(i == 0 ? bare : full));
  auto total = writer->finish();
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 50001u);
  auto rows = cohort_base_io::read_cohort_base(out);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 50001u);
  EXPECT_EQ((*rows)[0], bare);
  EXPECT_EQ((*rows)[1], full);

  auto empty = CohortBaseBatchWriter::create(dir_ / "empty" / "cohort_base.parquet");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty->finish(), 0u);
  auto none = cohort_base_io::read_cohort_base(dir_ / "empty");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(CohortBaseTable, LookupsReadBackPersonsAndLatestBirthDates) {
  const fs::path out = dir_ / "out";
  auto writer = CohortBaseBatchWriter::create(artifacts::artifact_path(out, kCohortBaseFile));
  ASSERT_TRUE(writer);
  const auto row = [](std::string id, registers::Date ref, std::optional<registers::Date> birth) {
    CohortBaseRow r;
    r.person_id = std::move(id);
    r.reference_date = ref;
    r.birth_date = birth;
    return r;
  };
  for (const auto& r : {row("A", ymd(2019, 1, 1), ymd(2015, 1, 1)), row("A", ymd(2021, 1, 1), ymd(2015, 2, 2)),
                        row("A", ymd(2020, 1, 1), ymd(2015, 3, 3)), row("A", ymd(2022, 1, 1), std::nullopt),
                        row(" B ", ymd(2019, 1, 1), ymd(2016, 1, 1)), row("   ", ymd(2019, 1, 1), ymd(2016, 1, 1))}) {
    ASSERT_TRUE(writer->append_row(r));
  }
  ASSERT_TRUE(writer->finish());
  auto ids = read_cohort_person_ids(out);
  ASSERT_TRUE(ids);
  ASSERT_TRUE(*ids);
  EXPECT_EQ(**ids, (registers::PersonSet{"A", " B "}));
  auto births = read_cohort_birth_dates(out);
  ASSERT_TRUE(births && *births);
  EXPECT_EQ((**births).size(), 2u);
  EXPECT_EQ((**births).at("A"), ymd(2015, 2, 2));  // the row of the latest reference date
  EXPECT_EQ((**births).at(" B "), ymd(2016, 1, 1));

  auto missing = read_cohort_person_ids(dir_ / "nowhere");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  write_text(artifacts::artifact_path(dir_ / "broken", kCohortBaseFile), "PAR1 damaged");
  const auto broken_ids = read_cohort_person_ids(dir_ / "broken");
  ASSERT_FALSE(broken_ids);
  EXPECT_NE(broken_ids.error().to_string().find("cohort_base.parquet"), std::string::npos);
  EXPECT_FALSE(read_cohort_birth_dates(dir_ / "broken"));
}

// A cohort base of many row groups, written directly so that identifiers and
// dates can be null: the lookups must give what one pass over the rows in
// file order gives (first appearance order, latest reference date, the later
// row on ties, a missing reference date on either side letting the later row
// win), on 1 and 8 threads.
TEST_F(CohortBaseTable, LookupsOverManyRowGroupsMatchOnePassInFileOrder) {
  using namespace columnar;
  const fs::path out = dir_ / "many";
  fs::create_directories(out / "cohort");
  struct Row {
    std::optional<std::string> id;
    std::optional<registers::Date> birth, reference;
  };
  std::vector<Row> rows;
  for (int i = 0; i < 60000; ++i) {
    Row r;
    const int person = (i * 7919) % 9000;
    if (i % 997 != 5) r.id = i % 101 == 3 ? std::string(i % 2 ? " " : "") : "P" + std::to_string(person);
    if (i % 5 != 0) r.birth = ymd(2010 + i % 9, 1 + static_cast<unsigned>(i % 12), 1 + static_cast<unsigned>(i % 28));
    if (i % 13 != 0) r.reference = ymd(2015 + (i / 9000) % 3, 12, 31);  // ties within a person
    rows.push_back(std::move(r));
  }
  auto schema = make_schema({Field{"person_id", DataType::utf8()}, Field{"birth_date", DataType::date32()},
                             Field{"reference_date", DataType::date32()}});
  ParquetWriterOptions options;
  options.max_row_group_rows = 1000;
  auto writer = ParquetWriter::open(artifacts::artifact_path(out, kCohortBaseFile), schema, options);
  ASSERT_TRUE(writer);
  for (std::size_t begin = 0; begin < rows.size(); begin += 7000) {
    StringBuilder ids;
    Date32Builder births, references;
    for (std::size_t i = begin; i < std::min(rows.size(), begin + 7000); ++i) {
      rows[i].id ? ids.append(*rows[i].id) : ids.append_null();
      rows[i].birth ? births.append(static_cast<std::int32_t>(registers::epoch_days(*rows[i].birth)))
                    : births.append_null();
      rows[i].reference ? references.append(static_cast<std::int32_t>(registers::epoch_days(*rows[i].reference)))
                        : references.append_null();
    }
    auto batch = RecordBatch::make(schema, {ids.finish(), births.finish(), references.finish()});
    ASSERT_TRUE(batch);
    ASSERT_TRUE((*writer)->write(*batch));
  }
  ASSERT_TRUE((*writer)->close());

  // One pass in file order.
  std::vector<std::string> first_seen;
  registers::PersonSet ids;
  std::vector<CohortChild> children;
  std::map<std::string, std::pair<std::size_t, std::optional<registers::Date>>> latest;
  for (const Row& r : rows) {
    if (!r.id) continue;
    if (registers::trim_ws(*r.id).size() > 0 && ids.insert(*r.id).second) first_seen.push_back(*r.id);
    if (!r.birth) continue;
    auto [it, added] = latest.try_emplace(*r.id, children.size(), r.reference);
    if (added) {
      children.push_back(CohortChild{*r.id, *r.birth});
      continue;
    }
    if (it->second.second && r.reference && *r.reference < *it->second.second) continue;
    it->second.second = r.reference;
    children[it->second.first].birth_date = *r.birth;
  }
  ASSERT_GT(children.size(), 5000u);

  for (const int threads : {1, 8}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      auto persons = read_cohort_persons(out);
      ASSERT_TRUE(persons && *persons);
      EXPECT_EQ((*persons)->ids, ids) << threads << " threads";
      EXPECT_EQ((*persons)->children, children) << threads << " threads";
      // Blank identifiers are children but have no birth date entry.
      ASSERT_EQ((*persons)->birth_dates.size(), children.size() - 2);
      for (const auto& child : children) {
        if (registers::trim_ws(child.person_id).empty()) continue;
        EXPECT_EQ((*persons)->birth_dates.at(child.person_id), child.birth_date) << child.person_id;
      }
    });
  }
}

}  // namespace
}  // namespace korvane::cohort
