/*
 * Runs the population step over small generated tables and checks the two files it writes, a
 * quality-control CSV and the relations index, plus the universe it returns. The same cells are
 * written as SAS7BDAT and as Parquet, a configuration points at one of those directories, and
 * run_step reads the outputs back as raw bytes so that runs compare exactly. Expected values are
 * computed from the cell generators and the plain reference index, not stored. Scratch directories
 * share one root per process, so a test must finish reading before that root is removed.
 */
#include <gtest/gtest.h>

#include <tbb/global_control.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "../registers/parquet_fixtures.h"
#include "../registers/readstat_fixtures.h"
#include "columnar/parquet_reader.h"
#include "fixture_data.h"
#include "population/population_step.h"
#include "population/relation_tables.h"
#include "reference_index.h"
#include "runtime/logging.h"
#include "runtime/text.h"
#include "support/test_files.h"

namespace korvane::population {
namespace {

namespace fs = std::filesystem;
using namespace korvane::registers::testing;
using namespace korvane::population::testing;

using korvane::test_support::slurp;

// Gives an empty directory, wiping what an earlier call with the same name left. The process id in
// the path keeps test processes that run side by side apart. Within a test, reusing a name deletes
// the files written under it.
fs::path fresh(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("korvane_population_step_" + std::to_string(::getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

SasFixtureCell text_cell(const std::optional<std::string>& v) {
  if (v) return *v;
  return Missing{};
}
template <class T>
SasFixtureCell number_cell(const std::optional<T>& v) {
  // SAS numerics are doubles, so integer ids and codes are widened here; integers up to 2 to the
  // 53rd stay exact.
  if (v) return static_cast<double>(*v);
  return Missing{};
}

// Cells go in by position, so the order pushed for a row must match the column list. Partner
// tables have no SLAEGT_TYPE column, hence three cells instead of four.
void write_sas_relations(const fs::path& path, const std::vector<RelationCells>& cells, bool partner) {
  std::vector<std::vector<SasFixtureCell>> rows;
  for (const auto& c : cells) {
    if (partner) rows.push_back({text_cell(c.person), text_cell(c.relative), number_cell(c.register_code)});
    else rows.push_back({text_cell(c.person), text_cell(c.relative), number_cell(c.code), number_cell(c.register_code)});
  }
  const std::vector<SasFixtureColumn> columns =
      partner ? std::vector<SasFixtureColumn>{{"CPR_POP3", true, 8}, {"CPR_POP4", true, 8}, {"REGISTER"}}
              : std::vector<SasFixtureColumn>{{"CPR_POP1", true, 8}, {"CPR_POP2", true, 8}, {"SLAEGT_TYPE"}, {"REGISTER"}};
  ASSERT_EQ(write_sas_fixture(path.string(), columns, rows), "");
}

// The fixture tables as SAS7BDAT files written by ReadStat.
void write_sas_tables(const fs::path& dir) {
  std::vector<std::vector<SasFixtureCell>> pop1;
  long long i = 0;
  // AAR is a running row number that the Parquet table lacks, so equal outputs from both formats
  // also show that an extra column changes nothing.
  for (const auto& v : population1_cells()) pop1.push_back({text_cell(v), static_cast<double>(i++)});
  ASSERT_EQ(write_sas_fixture((dir / "population1.sas7bdat").string(), {{"CPR", true, 8}, {"AAR"}}, pop1), "");
  std::vector<std::vector<SasFixtureCell>> pop2;
  for (const auto& v : population2_cells()) pop2.push_back({number_cell(v)});
  ASSERT_EQ(write_sas_fixture((dir / "population2.sas7bdat").string(), {{"PNR"}}, pop2), "");
  // One logical table is cut into two files at 1500. The names must keep the relation_pop2_
  // prefix, because the pattern in fixture_config joins the pieces again.
  write_sas_relations(dir / "relation_pop2_a.sas7bdat", relation_pop2_cells(0, 1500), false);
  write_sas_relations(dir / "relation_pop2_b.sas7bdat", relation_pop2_cells(1500, 3000), false);
  write_sas_relations(dir / "relation_pop4.sas7bdat", relation_pop4_cells(), true);
}

// The same tables as Parquet files of our own writer, with small row groups.
void write_parquet_tables(const fs::path& dir) {
  columnar::ParquetWriterOptions options;
  // With at most 333 rows a group, the 3000 rows of population1 take ten groups: nine full ones
  // and a last one of 3 rows.
  options.max_row_group_rows = 333;
  auto write = [&](const std::string& name, const std::vector<FixtureColumn>& columns) {
    const auto status = columnar::write_parquet_file(dir / name, make_batch(columns), options);
    ASSERT_TRUE(status) << status.error().to_string();
  };
  write("population1.parquet", {{"CPR", utf8(population1_cells())}});
  std::vector<std::optional<std::int64_t>> pnr;
  for (const auto& v : population2_cells()) pnr.push_back(v ? std::optional<std::int64_t>(*v) : std::nullopt);
  write("population2.parquet", {{"PNR", i64(pnr)}});
  auto relations = [&](const std::string& name, const std::vector<RelationCells>& cells, bool partner) {
    std::vector<std::optional<std::string>> a, b;
    std::vector<std::optional<std::int32_t>> code, reg;
    for (const auto& c : cells) {
      a.push_back(c.person), b.push_back(c.relative), code.push_back(c.code), reg.push_back(c.register_code);
    }
    if (partner) write(name, {{"CPR_POP3", utf8(a)}, {"CPR_POP4", utf8(b)}, {"REGISTER", i32(reg)}});
    else write(name, {{"CPR_POP1", utf8(a)}, {"CPR_POP2", utf8(b)}, {"SLAEGT_TYPE", i32(code)}, {"REGISTER", i32(reg)}});
  };
  relations("relation_pop2_a.parquet", relation_pop2_cells(0, 1500), false);
  relations("relation_pop2_b.parquet", relation_pop2_cells(1500, 3000), false);
  relations("relation_pop4.parquet", relation_pop4_cells(), true);
}

// A configuration reading the population files `pf` names under `dir`.
config::PipelineConfig files_config(const fs::path& dir, config::PopulationFilesConfig pf) {
  config::PipelineConfig c;
  c.base_paths = {dir.string()};
  c.population_files = std::move(pf);
  return c;
}

// The relation_pop2 wildcard takes in however many pieces the table was cut into, two in the
// written fixtures and three in the shuffled test. The universe names just the two population
// tables, so persons seen only in relation tables are not expected in it.
config::PipelineConfig fixture_config(const fs::path& dir, const std::string& ext) {
  config::PopulationFilesConfig pf;
  pf.population1 = "population1." + ext;
  pf.population2 = "population2." + ext;
  pf.relation_pop2 = "relation_pop2_*." + ext;
  pf.relation_pop4 = "relation_pop4." + ext;
  pf.universe_populations = {"pop1", "pop2"};
  return files_config(dir, std::move(pf));
}

// When the step fails, artifacts stays empty and so do both texts, which otherwise hold the whole
// output files.
struct StepRun {
  std::optional<PopulationArtifacts> artifacts;
  std::string qc;
  std::string index;
};

StepRun run_step(const config::PipelineConfig& config, const fs::path& out) {
  StepRun run;
  auto built = build_population_artifacts(config, out);
  // EXPECT is used because ASSERT cannot return from a function that yields a value. After a
  // failure the caller gets an empty run.
  EXPECT_TRUE(built) << built.error().to_string();
  if (!built) return run;
  run.artifacts = std::move(*built);
  run.qc = slurp(out / "diagnostics" / "population_qc.csv");
  run.index = slurp(out / "core" / "relations_index.parquet");
  return run;
}

// Everything expected of the fixture tables, computed from the formulas.
std::vector<RelationRecord> expected_records() {
  std::vector<RelationRecord> out;
  auto add = [&](const std::vector<RelationCells>& cells, bool partner) {
    for (const auto& c : cells) {
      // Rows without a person, without a relative or with a blank relative give no record, so they
      // count neither in the index nor in the relation totals.
      if (!c.person || !c.relative || is_blank(*c.relative)) continue;
      RelationRecord r{std::string(trim_unicode(*c.person)), std::string(trim_unicode(*c.relative)), c.register_code,
                       RelationKind::Unclassified};
      // In the partner table the kind is Partner whatever the code says. Elsewhere 1, 2 and 3
      // choose the kind, and a missing or other code stays Unclassified, since an empty optional
      // equals none of these numbers.
      if (partner) r.kind = RelationKind::Partner;
      else if (c.code == 1) r.kind = RelationKind::Mother;
      else if (c.code == 2) r.kind = RelationKind::Father;
      else if (c.code == 3) r.kind = RelationKind::Sibling;
      out.push_back(r);
    }
  };
  add(relation_pop2_cells(0, 3000), false);
  add(relation_pop4_cells(), true);
  return out;
}

// Reads columns by position into the fields of RelationIndexRow, so a new column order in the
// written file must be followed here. The person id in column 0 must not be null, while columns 1
// to 3 may be.
std::vector<RelationIndexRow> read_index(const fs::path& out) {
  const auto table = columnar::read_parquet_table(out / "core" / "relations_index.parquet");
  EXPECT_TRUE(table) << table.error().to_string();
  std::vector<RelationIndexRow> rows;
  if (!table) return rows;
  auto text = [&](int c, std::int64_t i) -> std::optional<std::string> {
    if (table->column(c).is_null(i)) return std::nullopt;
    return std::string(table->column(c).string_value(i));
  };
  for (std::int64_t i = 0; i < table->num_rows(); ++i) {
    rows.push_back({*text(0, i), text(1, i), text(2, i), text(3, i), table->column(4).value<std::uint64_t>(i),
                    table->column(5).value<std::uint64_t>(i)});
  }
  return rows;
}

class PopulationStep : public ::testing::Test {
 protected:
  // The variable is set again before each test because the thread test changes it.
  void SetUp() override {
    ::setenv("TAMSEL_SAS_PARALLEL_THREADS", "8", 1);
    sas_ = fresh("sas");
    parquet_ = fresh("parquet");
    write_sas_tables(sas_);
    write_parquet_tables(parquet_);
  }
  void TearDown() override {
    fs::remove_all(fs::temp_directory_path() / ("korvane_population_step_" + std::to_string(::getpid())));
  }
  fs::path sas_, parquet_;
};

TEST_F(PopulationStep, OutputsMeanTheTablesWhateverTheFormat) {
  // Equal bytes from both formats let the later checks use one run for each file: the Parquet run
  // for the QC text and the SAS run for the index.
  const auto from_sas = run_step(fixture_config(sas_, "sas7bdat"), fresh("out_sas"));
  const auto from_parquet = run_step(fixture_config(parquet_, "parquet"), fresh("out_parquet"));
  EXPECT_EQ(from_sas.qc, from_parquet.qc);
  EXPECT_EQ(from_sas.index, from_parquet.index);

  // The checks, counted from the formulas.
  std::set<std::string> pop1, pop2, relation_ids;
  std::uint64_t missing1 = 0, missing2 = 0;
  for (const auto& v : population1_cells()) {
    // Null and blank both count as missing. Other values are trimmed first, so ids that differ
    // only in surrounding blanks are one person.
    if (!v || is_blank(*v)) ++missing1;
    else pop1.insert(std::string(trim_unicode(*v)));
  }
  for (const auto& v : population2_cells()) {
    // Ids are expected as plain decimal integers, although the SAS file holds them as doubles.
    if (!v) ++missing2;
    else pop2.insert(std::to_string(*v));
  }
  const std::string qc = from_parquet.qc;
  EXPECT_EQ(qc.substr(0, qc.find('\n')),
            "source,total_rows,unique_persons,missing_persons,duplicate_persons,relation_type,relation_rows,"
            "register_code,register_rows");
  // The newlines at both ends pin the match to a whole line. Duplicates are what remains after
  // missing and distinct ids: 100 missing and 2800 distinct among 3000 rows would leave 100. The
  // last four columns are empty for a population table.
  EXPECT_NE(qc.find(fmt::format("\nPopulation1,3000,{},{},{},,,,\n", pop1.size(), missing1,
                                3000 - missing1 - pop1.size())),
            std::string::npos)
      << qc;
  EXPECT_NE(qc.find(fmt::format("\nPopulation2,1000,{},{},{},,,,\n", pop2.size(), missing2,
                                1000 - missing2 - pop2.size())),
            std::string::npos)
      << qc;
  const auto records = expected_records();
  std::size_t pop2_records = 0;
  std::set<std::string> pop2_ids;
  for (const auto& r : records) {
    // Partner records come from the other relation table and stay out of these totals. Both ends
    // of a remaining record count as persons.
    if (r.kind == RelationKind::Partner) continue;
    ++pop2_records;
    pop2_ids.insert(r.person_id);
    pop2_ids.insert(r.relative_id);
  }
  // Two neighbouring lines are matched: the table's total line with its last six columns empty,
  // then the Mother line, which repeats both totals.
  EXPECT_NE(qc.find(fmt::format("\nrelationstabel_pop2,{},{},,,,,,\nrelationstabel_pop2,{},{},,,Mother,", pop2_records,
                                pop2_ids.size(), pop2_records, pop2_ids.size())),
            std::string::npos)
      << qc;

  // The index against the plain computation over the expected records.
  EXPECT_TRUE(same_rows(read_index(fs::temp_directory_path() /
                                   ("korvane_population_step_" + std::to_string(::getpid())) / "out_sas"),
                        reference_index(records)));

  // The universe: population1 and population2, trimmed.
  ASSERT_TRUE(from_sas.artifacts && from_sas.artifacts->universe);
  std::set<std::string> expected_universe = pop1;
  expected_universe.insert(pop2.begin(), pop2.end());
  const auto& u = from_sas.artifacts->universe->person_ids;
  EXPECT_EQ(std::set<std::string>(u.begin(), u.end()), expected_universe);
  const auto& v = from_parquet.artifacts->universe->person_ids;
  EXPECT_EQ(std::set<std::string>(v.begin(), v.end()), expected_universe);
}

TEST_F(PopulationStep, FirstFailingSlotInConfigurationOrderIsReported) {
  // The slots are read side by side, but a failure is the one slot-by-slot
  // reading meets first: an unreadable population table comes before a
  // relation slot that fails too, and a population slot whose pattern matches
  // nothing comes before an unreadable relation table.
  const fs::path dir = fresh("first_failure");
  // The stream is a temporary that closes at the end of the statement, so the bytes are written
  // before the step reads the file.
  std::ofstream(dir / "population1.parquet") << "not parquet";
  std::ofstream(dir / "relation_pop4.parquet") << "not parquet either";
  // The error is nested, population_read around population_table_read. The text stops at the inner
  // source, so the wording after it is left open.
  const std::string table_read =
      "failed to read population files: io boundary error: kind=population_read source=failed to read population "
      "files: io boundary error: kind=population_table_read source=";
  struct Case {
    std::string name;
    std::string population1;
    std::string relation_pop4;
    std::string starts_with;
  };
  // Both configured slots fail in each case. A message about relation_pop4 would therefore show
  // that the wrong slot was reported.
  const std::vector<Case> cases = {
      {"unreadable table before unreadable relations", "population1.parquet", "relation_pop4.parquet", table_read},
      {"unreadable table before unmatched relations", "population1.parquet", "no_such_*.parquet", table_read},
      {"unmatched table before unreadable relations", "no_such_*.parquet", "relation_pop4.parquet",
       "invalid path for population_files.population1: pattern resolved no files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::PopulationFilesConfig pf;
    pf.population1 = c.population1;
    pf.relation_pop4 = c.relation_pop4;
    const auto built = build_population_artifacts(files_config(dir, pf), fresh("first_failure_out"));
    ASSERT_FALSE(built);
    const std::string text = built.error().to_string();
    EXPECT_EQ(text.substr(0, c.starts_with.size()), c.starts_with) << text;
  }
}

TEST_F(PopulationStep, AFailingRelationSlotBesideReadableOnesFailsTheStep) {
  // The relation tables' work starts as soon as they are read; with one of
  // them unreadable, or a population table unreadable while every relation
  // table reads, the step still fails with the first failing slot's error and
  // writes no output.
  const fs::path dir = fresh("relation_failure");
  fs::copy_file(sas_ / "population1.sas7bdat", dir / "population1.sas7bdat");
  fs::copy_file(sas_ / "relation_pop2_a.sas7bdat", dir / "relation_pop2.sas7bdat");
  fs::copy_file(sas_ / "relation_pop4.sas7bdat", dir / "relation_pop4.sas7bdat");
  std::ofstream(dir / "bad_population.parquet") << "not parquet";
  std::ofstream(dir / "bad_relations.parquet") << "not parquet";
  const std::string table_read = "failed to read population files: io boundary error: kind=population_read";
  struct Case {
    std::string name;
    std::string population1;
    std::string relation_pop2;
    std::string relation_pop4;
  };
  // Each case breaks one slot and leaves the other two readable. The bad files are Parquet and the
  // good ones SAS, so the slots of one configuration mix formats.
  const std::vector<Case> cases = {
      {"second relation slot unreadable", "population1.sas7bdat", "relation_pop2.sas7bdat", "bad_relations.parquet"},
      {"first relation slot unreadable", "population1.sas7bdat", "bad_relations.parquet", "relation_pop4.sas7bdat"},
      {"population table unreadable", "bad_population.parquet", "relation_pop2.sas7bdat", "relation_pop4.sas7bdat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::PopulationFilesConfig pf;
    pf.population1 = c.population1;
    pf.relation_pop2 = c.relation_pop2;
    pf.relation_pop4 = c.relation_pop4;
    // Emptied for each case, so an output file found below can only come from this run.
    const fs::path out = fresh("relation_failure_out");
    const auto built = build_population_artifacts(files_config(dir, pf), out);
    ASSERT_FALSE(built);
    const std::string text = built.error().to_string();
    EXPECT_EQ(text.substr(0, table_read.size()), table_read) << text;
    // The shared prefix does not tell which slot failed, so the text must also contain
    // POPULATION_TABLE for a broken population1 and parquet for a broken relation slot.
    EXPECT_NE(text.find(c.name == "population table unreadable" ? "POPULATION_TABLE" : "parquet"), std::string::npos)
        << text;
    EXPECT_FALSE(fs::exists(out / "core" / "relations_index.parquet"));
    EXPECT_FALSE(fs::exists(out / "diagnostics" / "population_qc.csv"));
  }
}

TEST_F(PopulationStep, SameBytesOnOneAndEightThreads) {
  for (const auto& [dir, ext] : {std::pair{sas_, std::string("sas7bdat")}, std::pair{parquet_, std::string("parquet")}}) {
    SCOPED_TRACE(ext);
    StepRun one, eight;
    {
      // The limit lasts until the end of its block. When several are alive TBB takes the smallest,
      // so the limit of 1 must be gone before the run on eight threads.
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
      ::setenv("TAMSEL_SAS_PARALLEL_THREADS", "1", 1);
      one = run_step(fixture_config(dir, ext), fresh("one_" + ext));
    }
    {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 8);
      ::setenv("TAMSEL_SAS_PARALLEL_THREADS", "8", 1);
      eight = run_step(fixture_config(dir, ext), fresh("eight_" + ext));
    }
    // Two failed runs would both be empty and compare equal, so the text must hold something.
    EXPECT_FALSE(one.qc.empty());
    EXPECT_EQ(one.qc, eight.qc);
    EXPECT_EQ(one.index, eight.index);
  }
}

TEST_F(PopulationStep, ShuffledRelationRowsGiveTheSameIndex) {
  auto cells = relation_pop2_cells(0, 3000);
  std::mt19937 rng(7);
  std::shuffle(cells.begin(), cells.end(), rng);
  const fs::path dir = fresh("shuffled");
  fs::copy_file(sas_ / "population1.sas7bdat", dir / "population1.sas7bdat");
  fs::copy_file(sas_ / "population2.sas7bdat", dir / "population2.sas7bdat");
  fs::copy_file(sas_ / "relation_pop4.sas7bdat", dir / "relation_pop4.sas7bdat");
  // Split three ways instead of two.
  write_sas_relations(dir / "relation_pop2_1.sas7bdat", {cells.begin(), cells.begin() + 700}, false);
  // The pieces hold 700 cells, 1400 cells and the rest, so the cuts fall elsewhere than the 1500
  // of the ordered fixture.
  write_sas_relations(dir / "relation_pop2_2.sas7bdat", {cells.begin() + 700, cells.begin() + 2100}, false);
  write_sas_relations(dir / "relation_pop2_3.sas7bdat", {cells.begin() + 2100, cells.end()}, false);
  const auto shuffled = run_step(fixture_config(dir, "sas7bdat"), fresh("out_shuffled"));
  const auto ordered = run_step(fixture_config(sas_, "sas7bdat"), fresh("out_ordered"));
  EXPECT_EQ(shuffled.index, ordered.index);
  EXPECT_EQ(shuffled.qc, ordered.qc);
  // Two equal files could share a mistake, so the index is also checked against records computed
  // from the unshuffled cells.
  EXPECT_TRUE(same_rows(read_index(fs::temp_directory_path() /
                                   ("korvane_population_step_" + std::to_string(::getpid())) / "out_shuffled"),
                        reference_index(expected_records())));
}

}  // namespace
}  // namespace korvane::population

namespace korvane::population {
namespace {

// Tables written by DuckDB (duckdb_population_fixtures.mjs, run by CTest before
// this test; the directory is named by KORVANE_DUCKDB_POPULATION_FIXTURES).
TEST(DuckDbPopulation, SameOutputsAsReadStatTables) {
  const char* env = std::getenv("KORVANE_DUCKDB_POPULATION_FIXTURES");
  const fs::path duck = env ? fs::path(env) : fs::path();
  // An unset variable gives an empty path. The presence of population1.parquet stands for the
  // whole set, and without it the test counts as skipped, not failed.
  if (duck.empty() || !fs::exists(duck / "population1.parquet")) GTEST_SKIP() << "DuckDB fixtures not written";
  const fs::path sas = fresh("duck_sas");
  write_sas_tables(sas);
  // The DuckDB directory is read through the same configuration, so its files must carry the names
  // that fixture_config builds.
  const auto from_duckdb = run_step(fixture_config(duck, "parquet"), fresh("out_duckdb"));
  const auto from_sas = run_step(fixture_config(sas, "sas7bdat"), fresh("out_duck_sas"));
  EXPECT_FALSE(from_sas.qc.empty());
  EXPECT_EQ(from_duckdb.qc, from_sas.qc);
  EXPECT_EQ(from_duckdb.index, from_sas.index);
  EXPECT_TRUE(same_rows(read_index(fs::temp_directory_path() /
                                   ("korvane_population_step_" + std::to_string(::getpid())) / "out_duckdb"),
                        reference_index(expected_records())));
  // A plain TEST has no TearDown, so the per-process root is removed here, after the last read.
  fs::remove_all(fs::temp_directory_path() / ("korvane_population_step_" + std::to_string(::getpid())));
}

}  // namespace
}  // namespace korvane::population
