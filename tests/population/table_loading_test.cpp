/*
 * Exercises the loading of population and relation tables from Parquet and SAS7BDAT files, and the
 * merge of identifier shards into one population table. The fixture writes small files into a
 * temporary directory; a test hands their paths to load_population_table or read_relation_table
 * and compares identifiers, row counts, missing counts or error text with values worked out by
 * hand. The merge test skips files and feeds merge_population_shards generated shards, checking
 * the result against a plain std::set union. Several tests give the same rows in both formats to
 * pin down where the readers agree and where they differ.
 */
#include <gtest/gtest.h>

#include <tbb/global_control.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>

#include "../registers/parquet_fixtures.h"
#include "../registers/readstat_fixtures.h"
#include "population/population_tables.h"
#include "population/relation_tables.h"
#include "runtime/logging.h"

namespace korvane::population {
namespace {

namespace fs = std::filesystem;
using namespace korvane::registers::testing;
using S = std::optional<std::string>;

class TableLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvane_population_tables_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes one SAS7BDAT file below the fixture directory and returns its path. A failed write is
  // recorded with EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  fs::path sas(const std::string& name, const std::vector<SasFixtureColumn>& columns,
               const std::vector<std::vector<SasFixtureCell>>& rows) {
    const fs::path p = dir_ / name;
    const std::string error = write_sas_fixture(p.string(), columns, rows);
    EXPECT_EQ(error, "");
    return p;
  }
  // The row group limit lets a test split a few rows over several groups: 30 rows with a limit of
  // 10 make three. The default is far above the row counts used here, so other files with rows get
  // one group.
  fs::path parquet(const std::string& name, const std::vector<FixtureColumn>& columns, std::int64_t row_group = 131072) {
    const fs::path p = dir_ / name;
    columnar::ParquetWriterOptions options;
    options.max_row_group_rows = row_group;
    const auto status = columnar::write_parquet_file(p, make_batch(columns), options);
    EXPECT_TRUE(status) << status.error().to_string();
    return p;
  }
  fs::path dir_;
};

// Copies the identifiers into an ordered set, so comparisons do not depend on the iteration order
// of the table's own container.
std::set<std::string> ids(const PopulationTable& t) { return {t.ids.begin(), t.ids.end()}; }

TEST(ShardMerge, UnionOfTheShardsOnOneAndEightThreads) {
  // Shards as a read leaves them: the same identifier in several shards,
  // identifiers that are prefixes of one another, identifiers longer than
  // sixteen bytes that agree on their first sixteen, empty shards, and
  // counts that include rows without an identifier.
  const auto make_shards = [] {
    // The seed is fixed inside the lambda, so each call produces identical shards. That matters
    // because the merge empties its input, and the expected union is taken from a separate copy.
    std::mt19937 rng(11);
    // Only shards 0 to 199 are filled by the loop; the last 56 stay empty.
    std::vector<registers::PopulationIdShard> shards(256);
    for (int i = 0; i < 40000; ++i) {
      const int v = std::uniform_int_distribution<int>(0, 25000)(rng);
      auto& shard = shards[static_cast<std::size_t>(i) % 200];
      // Puts zero, one or two zeros before the number: 6 gives "6", 7 gives "07" and 5 gives
      // "005". The text must therefore be kept as it is and not compared as a number.
      shard.person_ids.insert(std::string(static_cast<std::size_t>(v % 3), '0') + std::to_string(v));
      // The fixed part is exactly sixteen characters long, so these identifiers differ only after
      // it. The remainder makes repeats: 2, 9002 and 18002 all give LONG-IDENTIFIER-2.
      if (v % 2 == 0) shard.person_ids.insert("LONG-IDENTIFIER-" + std::to_string(v % 9000));
      ++shard.total_rows;
      // Adds a row that has no identifier for 800 of the 40000 steps, so the totals are 40800 rows
      // and 800 missing. As i is a multiple of 50, these rows land in shards 0, 50, 100 and 150
      // only.
      if (i % 50 == 0) {
        ++shard.total_rows;
        ++shard.missing_persons;
      }
    }
    return shards;
  };
  // The reference result, built on one thread without the code under test. Row and missing counts
  // are plain sums, while identifiers are counted once however many shards hold them.
  std::set<std::string> expected;
  std::uint64_t rows = 0, missing = 0;
  for (const auto& shard : make_shards()) {
    expected.insert(shard.person_ids.begin(), shard.person_ids.end());
    rows += shard.total_rows;
    missing += shard.missing_persons;
  }
  for (const std::size_t threads : {1, 8}) {
    // The limit lasts as long as this object, so it must stay alive through the merge; it ends
    // with the loop pass, before the next thread count is set.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    // Built anew for each thread count, because the merge takes the identifiers out of the shards,
    // as the check for empty shards below confirms.
    auto shards = make_shards();
    const PopulationTable table = merge_population_shards(shards, PopulationKind::Population3);
    EXPECT_EQ(ids(table), expected) << threads << " threads";
    EXPECT_EQ(table.ids.size(), expected.size());
    EXPECT_EQ(table.rows, rows);
    EXPECT_EQ(table.missing, missing);
    EXPECT_EQ(table.kind, PopulationKind::Population3);
    for (const auto& shard : shards) EXPECT_TRUE(shard.person_ids.empty());
    // The flat index built alongside numbers exactly the set's identifiers
    // and views the set's own strings (a repeat's freed node is never seen).
    ASSERT_TRUE(table.index);
    EXPECT_EQ(table.index->size(), table.ids.size());
    for (const auto& id : table.ids) {
      const std::uint32_t number = table.index->find(id);
      ASSERT_NE(number, registers::TextIndex::kAbsent) << id;
      // Compares addresses, not characters: an index holding its own copies of the text would
      // fail. The index is therefore valid only as long as the set's strings stay where they are.
      EXPECT_EQ(table.index->text(number).data(), id.data()) << id;
    }
    // The generator draws numbers up to 25000, so this text cannot be among the identifiers and
    // the lookup must miss.
    EXPECT_FALSE(table.index->contains("25001"));
  }
  std::vector<registers::PopulationIdShard> none(256);
  const PopulationTable empty = merge_population_shards(none, PopulationKind::Population1);
  EXPECT_TRUE(empty.ids.empty());
  EXPECT_EQ(empty.rows, 0u);
}

TEST_F(TableLoading, PopulationIdentifiersAreTrimmedOnEveryPath) {
  // Five rows: three trim to 0101 and two are empty or blank. That gives one identifier, five rows
  // and two missing, as a blank row still counts as a row.
  const std::vector<S> values = {"0101", " 0101", "", "   ", "0101"};
  const auto direct = load_population_table({parquet("a.parquet", {{"CPR", utf8(values)}})}, PopulationKind::Population2);
  ASSERT_TRUE(direct) << direct.error().to_string();
  EXPECT_EQ(ids(*direct), (std::set<std::string>{"0101"}));
  EXPECT_EQ(direct->rows, 5u);
  EXPECT_EQ(direct->missing, 2u);
  EXPECT_EQ(direct->kind, PopulationKind::Population2);

  std::vector<std::vector<SasFixtureCell>> rows;
  // Dereferencing is fine because this list has no null; the null is added later, and only to a
  // copy.
  for (const auto& v : values) rows.push_back({*v});
  const auto from_sas = load_population_table({sas("a.sas7bdat", {{"CPR", true, 8}}, rows)}, PopulationKind::Population1);
  ASSERT_TRUE(from_sas) << from_sas.error().to_string();
  EXPECT_EQ(ids(*from_sas), (std::set<std::string>{"0101"}));
  EXPECT_EQ(from_sas->rows, 5u);
  EXPECT_EQ(from_sas->missing, 2u);

  // A null cell keeps the column: it counts as missing.
  std::vector<S> with_null = values;
  // One more row raises the counts to six rows and three missing: the two blanks plus the null.
  with_null.push_back(std::nullopt);
  const auto nulls = load_population_table({parquet("n.parquet", {{"CPR", utf8(with_null)}})}, PopulationKind::Population1);
  ASSERT_TRUE(nulls);
  EXPECT_EQ(ids(*nulls), (std::set<std::string>{"0101"}));
  EXPECT_EQ(nulls->rows, 6u);
  EXPECT_EQ(nulls->missing, 3u);
}

TEST_F(TableLoading, ParquetIdentifierColumnChoice) {
  struct Case {
    std::string name;
    std::vector<FixtureColumn> columns;
    std::set<std::string> expected;
  };
  // In the first case PNR comes first in the file but cpr supplies the identifiers, so the order
  // of the candidate list decides and not the order of the columns. In the second the null row is
  // lost instead of taking x from PNR. Cpr is accepted on its own, yet gives way to an exactly
  // spelled PERSON_ID.
  const std::vector<Case> cases = {
      {"first candidate in list order", {{"PNR", utf8({"b"})}, {"cpr", utf8({"a"})}}, {"a"}},
      {"a null in the first candidate does not move to another column",
       {{"CPR", utf8({std::nullopt, "a"})}, {"PNR", utf8({"x", "y"})}}, {"a"}},
      {"mixed case name found ignoring case", {{"Cpr", utf8({"a"})}}, {"a"}},
      {"name with blanks found", {{" person_ID ", utf8({"a"})}}, {"a"}},
      {"exact name before a case-insensitive one", {{"Cpr", utf8({"x"})}, {"PERSON_ID", utf8({"a"})}}, {"a"}},
      {"64-bit numbers as decimal text", {{"PERSON_ID", i64({1234, std::nullopt, 42})}}, {"1234", "42"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own file name.
    const auto t = load_population_table({parquet("c" + std::to_string(n++) + ".parquet", c.columns)},
                                         PopulationKind::Population1);
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_EQ(ids(*t), c.expected);
  }
}

TEST_F(TableLoading, NumericIdentifierColumnWarnsOncePerFile) {
  // Four rows with at most two per group make two row groups, so a warning issued per group
  // instead of per file would appear twice.
  const auto path = parquet("num.parquet", {{"PNR", i64({1, 2, 3, 4})}}, 2);
  ScopedLogCapture capture("warn");
  ASSERT_TRUE(load_population_table({path}, PopulationKind::Population1));
  const std::string text = capture.text();
  EXPECT_NE(text.find("'PNR' is int64"), std::string::npos) << text;
  // The first and last occurrence coincide only if the column is named once. The check before it
  // is needed too, as both searches would also agree if nothing were found.
  EXPECT_EQ(text.find("'PNR'"), text.rfind("'PNR'")) << text;
}

TEST_F(TableLoading, SlotsMergeFilesAndRowGroups) {
  std::vector<S> many;
  // Yields p0 to p19, with p0 to p9 again in the last ten rows. At ten rows per group the third
  // group repeats the first, so duplicates have to be removed across groups.
  for (int i = 0; i < 30; ++i) many.push_back("p" + std::to_string(i % 20));
  const auto grouped = parquet("groups.parquet", {{"CPR", utf8(many)}}, 10);
  // Uses another identifier column than the file before it, so the column is chosen per file. It
  // repeats p1 and adds q, which makes 21 distinct identifiers; the rows are 30 + 2 + 30 = 62.
  const auto other = parquet("other.parquet", {{"pnr", utf8({"p1", "q"})}});
  const auto t = load_population_table({grouped, other, grouped}, PopulationKind::Population1);
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->ids.size(), 21u);
  EXPECT_EQ(t->rows, 62u);  // a file listed twice counts twice
  // A file with no row group adds nothing, whatever its columns.
  const auto empty = parquet("empty.parquet", {{"OTHER", utf8({})}});
  const auto e = load_population_table({empty}, PopulationKind::Population1);
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->rows, 0u);
}

TEST_F(TableLoading, PopulationLoadErrors) {
  const auto good = parquet("good.parquet", {{"CPR", utf8({"a"})}});
  const auto no_column = parquet("nocol.parquet", {{"OTHER", utf8({"a"})}});
  // The content would make a usable table with a CPR column, so the refusal expected below rests
  // on the format alone.
  std::ofstream(dir_ / "table.csv") << "CPR\na\n";
  std::ofstream(dir_ / "table.txt") << "x";
  std::ofstream(dir_ / "broken.parquet") << "not parquet";
  // The error is wrapped twice, with population_read outside and population_table_read inside. The
  // cases list only the text that follows, which is the file's own error.
  const std::string prefix =
      "failed to read population files: io boundary error: kind=population_read source=failed to read population "
      "files: io boundary error: kind=population_table_read source=";
  struct Case {
    std::string name;
    PathList files;
    std::string layer1;  // the start of the file's error
  };
  // The last case holds two bad files, no_column at position 1 and the CSV file at position 2. The
  // missing column must be reported, so the position in the list settles which error is returned.
  const std::vector<Case> cases = {
      {"no identifier column", {good, no_column}, "missing column in register 'POPULATION_TABLE', field 'CPR'"},
      {"CSV refused, even beside readable files", {good, dir_ / "table.csv"},
       "invalid configuration in register 'POPULATION_TABLE', field 'POPULATION_TABLE' (CSV shard scanning not yet "
       "implemented for " + (dir_ / "table.csv").string() + ")"},
      {"other extension", {dir_ / "table.txt"},
       "invalid configuration in register 'POPULATION_TABLE', field 'build.register_source_path' (" +
           (dir_ / "table.txt").string() + ": unsupported extension `txt` (expected .sas7bdat, .csv, or .parquet))"},
      {"unreadable Parquet", {dir_ / "broken.parquet"},
       "io error in register 'POPULATION_TABLE', field 'parquet_schema_read' (kind=parquet_schema_read "
       "register=POPULATION_TABLE source="},
      {"earliest failing file reported", {good, no_column, dir_ / "table.csv", good},
       "missing column in register 'POPULATION_TABLE', field 'CPR'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = load_population_table(c.files, PopulationKind::Population1);
    ASSERT_FALSE(t);
    // Cuts the message to the length of the expected start, because some cases leave out the tail,
    // such as the source details of the unreadable Parquet file.
    EXPECT_EQ(t.error().to_string().substr(0, prefix.size() + c.layer1.size()), prefix + c.layer1);
  }
}

// One source row, written to both formats. The codes are doubles because the SAS cells take them
// as they are; for Parquet they are cast to 32-bit integers.
struct Rel {
  S a, b;
  std::optional<double> code, reg;
};

std::vector<RelationRecord> records_of(const std::expected<RelationRead, CohortBuilderError>& r) {
  // The error is read only when the check fails, since gtest evaluates the streamed text in that
  // case alone. The empty list returned then lets the comparison in the caller fail as well.
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? r->records : std::vector<RelationRecord>{};
}

TEST_F(TableLoading, RelationRowsOnBothFormats) {
  using R = RelationKind;
  // Ten rows, of which two must be dropped: one has no first identifier and one an empty second.
  // The codes 4, 0, -1 and null cover the values outside the three known kinds.
  const std::vector<Rel> rows = {
      {"c1", "m1", 1, 7},   {"c1", "f1", 2, std::nullopt}, {"c1", "s1", 3, 1},  {"c1", "x1", 4, 1},
      {"c1", "x2", 0, 1},   {"c1", "x3", -1, 1},           {"c1", "x4", std::nullopt, 1},
      {std::nullopt, "m", 1, 1}, {"c2", "", 1, 1},          {" c3 ", " 0202 ", 1, 2},
  };
  // Eight records in row order. Codes 1, 2 and 3 become Mother, Father and Sibling. Any other code
  // in the input, or none, keeps the record as Unclassified instead of dropping it. Blanks around
  // c3 and 0202 are trimmed, and a null register code stays null.
  const std::vector<RelationRecord> expected = {
      {"c1", "m1", 7, R::Mother},       {"c1", "f1", std::nullopt, R::Father}, {"c1", "s1", 1, R::Sibling},
      {"c1", "x1", 1, R::Unclassified}, {"c1", "x2", 1, R::Unclassified},      {"c1", "x3", 1, R::Unclassified},
      {"c1", "x4", 1, R::Unclassified}, {"c3", "0202", 2, R::Mother},
  };
  std::vector<S> a, b;
  std::vector<std::optional<std::int32_t>> code, reg;
  std::vector<std::vector<SasFixtureCell>> sas_rows;
  for (const auto& r : rows) {
    a.push_back(r.a), b.push_back(r.b);
    code.push_back(r.code ? std::optional<std::int32_t>(static_cast<std::int32_t>(*r.code)) : std::nullopt);
    reg.push_back(r.reg ? std::optional<std::int32_t>(static_cast<std::int32_t>(*r.reg)) : std::nullopt);
    // Turns an optional string or number into a cell. The return type is spelled out because the
    // two return statements have different types.
    auto cell = [](const auto& v) -> SasFixtureCell { if (v) return *v; return Missing{}; };
    sas_rows.push_back({cell(r.a), cell(r.b), cell(r.code), cell(r.reg)});
  }
  // Column names in any case on Parquet.
  const auto pq = parquet("rel.parquet", {{"cpr_pop1", utf8(a)}, {"Cpr_Pop2", utf8(b)}, {"slaegt_type", i32(code)},
                                          {"register", i32(reg)}});
  const auto sd = sas("rel.sas7bdat", {{"CPR_POP1", true, 8}, {"CPR_POP2", true, 8}, {"SLAEGT_TYPE"}, {"REGISTER"}},
                      sas_rows);
  const auto from_parquet = read_relation_table({pq}, PopulationKind::Population2);
  EXPECT_EQ(records_of(from_parquet), expected);
  // Counts the two rows skipped for lack of an identifier; rows with an unknown kinship code are
  // not part of it.
  EXPECT_EQ(from_parquet->blank_rows, 2u);
  const auto from_sas = read_relation_table({sd}, PopulationKind::Population2);
  EXPECT_EQ(records_of(from_sas), expected);
  EXPECT_EQ(from_sas->blank_rows, 2u);

  // Two files: the first file's records first; no register column gives none.
  const auto second = parquet("rel2.parquet", {{"CPR_POP1", utf8({"z"})}, {"CPR_POP2", utf8({"y"})},
                                               {"SLAEGT_TYPE", utf8({"2"})}});
  const auto both = records_of(read_relation_table({second, pq}, PopulationKind::Population2));
  ASSERT_EQ(both.size(), expected.size() + 1);
  EXPECT_EQ(both.front(), (RelationRecord{"z", "y", std::nullopt, R::Father}));

  // Partner links: every record a Partner with its REGISTER code; SLAEGT_TYPE not needed.
  const auto partners = parquet("part.parquet", {{"CPR_POP3", utf8({"p", "q"})}, {"CPR_POP4", utf8({"q", "r"})},
                                                 {"REGISTER", i32({1, 2})}, {"EXTRA", utf8({"x", "y"})}});
  EXPECT_EQ(records_of(read_relation_table({partners}, PopulationKind::Population4)),
            (std::vector<RelationRecord>{{"p", "q", 1, R::Partner}, {"q", "r", 2, R::Partner}}));
  // Repeats the partner check on SAS, with " s" added to show that partner identifiers are trimmed
  // too.
  const auto partners_sas = sas("part.sas7bdat", {{"CPR_POP3", true, 8}, {"CPR_POP4", true, 8}, {"REGISTER"}},
                                {{std::string("p"), std::string("q"), 1.0}, {std::string(" s"), std::string("r"), 2.0}});
  EXPECT_EQ(records_of(read_relation_table({partners_sas}, PopulationKind::Population4)),
            (std::vector<RelationRecord>{{"p", "q", 1, R::Partner}, {"s", "r", 2, R::Partner}}));

  // A numeric identifier column of a SAS7BDAT file reads as its decimal text.
  const auto numeric = sas("num.sas7bdat", {{"CPR_POP1"}, {"CPR_POP2", true, 8}, {"SLAEGT_TYPE"}},
                           {{101.0, std::string(" 0202 "), 2.0}});
  EXPECT_EQ(records_of(read_relation_table({numeric}, PopulationKind::Population2)),
            (std::vector<RelationRecord>{{"101", "0202", std::nullopt, R::Father}}));
}

TEST_F(TableLoading, KinshipCodeConversions) {
  // 1.6 rounds to Father on Parquet and truncates to Mother on SAS; the text
  // "1.0" reads as Mother on Parquet.
  const auto pq = parquet("k.parquet", {{"CPR_POP1", utf8({"a", "a"})}, {"CPR_POP2", utf8({"b", "c"})},
                                        {"SLAEGT_TYPE", f64({1.6, 1.0})}});
  const auto pq_text = parquet("kt.parquet", {{"CPR_POP1", utf8({"a"})}, {"CPR_POP2", utf8({"b"})},
                                              {"SLAEGT_TYPE", utf8({"1.0"})}});
  // Holds the same 1.6 as the Parquet file, so the two reads differ only in how each format's
  // reader converts the number.
  const auto sd = sas("k.sas7bdat", {{"CPR_POP1", true, 8}, {"CPR_POP2", true, 8}, {"SLAEGT_TYPE"}},
                      {{std::string("a"), std::string("b"), 1.6}});
  EXPECT_EQ(records_of(read_relation_table({pq}, PopulationKind::Population2))[0].kind, RelationKind::Father);
  EXPECT_EQ(records_of(read_relation_table({pq_text}, PopulationKind::Population2))[0].kind, RelationKind::Mother);
  EXPECT_EQ(records_of(read_relation_table({sd}, PopulationKind::Population2))[0].kind, RelationKind::Mother);
}

TEST_F(TableLoading, RelationLoadErrors) {
  std::ofstream(dir_ / "rel.csv") << "x";
  const auto good = parquet("good.parquet", {{"CPR_POP1", utf8({"a"})}, {"CPR_POP2", utf8({"b"})},
                                             {"SLAEGT_TYPE", i32({1})}});
  // Has the second identifier and the kinship code, so CPR_POP1 is the only required column that
  // is absent.
  const auto no_pop1 = parquet("nopop1.parquet", {{"CPR_POP2", utf8({"b"})}, {"SLAEGT_TYPE", i32({1})}});
  const auto no_pop3 = parquet("nopop3.parquet", {{"CPR_POP4", utf8({"b"})}, {"REGISTER", i32({1})}});
  // The needed columns are present without any row. That must load as an empty table and not as an
  // error.
  const auto empty = parquet("norows.parquet", {{"CPR_POP1", utf8({})}, {"CPR_POP2", utf8({})},
                                                {"SLAEGT_TYPE", i32({})}});
  const std::string prefix =
      "failed to read population files: io boundary error: kind=population_read source=failed to read population "
      "files: io boundary error: kind=population_relation_read source=";
  struct Case {
    std::string name;
    PathList files;
    PopulationKind kind;
    std::string layer1;
  };
  // The kind decides which columns are required, CPR_POP1 for Population2 and CPR_POP3 for
  // Population4. It also changes the register named in the CSV error to
  // POPULATION_PARTNER_RELATION for Population4, while the missing-column error names
  // POPULATION_RELATION for both kinds.
  const std::vector<Case> cases = {
      {"pop2 without CPR_POP1", {good, no_pop1}, PopulationKind::Population2,
       "missing column in register 'POPULATION_RELATION', field 'CPR_POP1'"},
      {"pop4 Parquet without CPR_POP3", {no_pop3}, PopulationKind::Population4,
       "missing column in register 'POPULATION_RELATION', field 'CPR_POP3'"},
      {"CSV pop2", {good, dir_ / "rel.csv"}, PopulationKind::Population2,
       "invalid configuration in register 'POPULATION_RELATION', field 'POPULATION_RELATION' (CSV shard scanning "
       "not yet implemented for " + (dir_ / "rel.csv").string() + ")"},
      {"CSV pop4", {dir_ / "rel.csv"}, PopulationKind::Population4,
       "invalid configuration in register 'POPULATION_PARTNER_RELATION', field 'POPULATION_PARTNER_RELATION'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = read_relation_table(c.files, c.kind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().substr(0, prefix.size() + c.layer1.size()), prefix + c.layer1);
  }
  const auto none = read_relation_table({empty}, PopulationKind::Population2);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(none->records.empty());
}

}  // namespace
}  // namespace korvane::population
