/*
 * Checks the rows of the population quality table and the count of distinct persons in relation
 * records. The first test is driven by a list of cases: tables go through
 * build_population_qc_rows, and each result row is turned into text fields and compared with the
 * expected ones. Population tables come first, then for each relation table a summary row, rows
 * per relation kind and rows per register code. The second test compares the parallel count with a
 * plain set.
 */
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <random>
#include <unordered_set>

#include "population/population_qc.h"

namespace korvane::population {
namespace {

using registers::RelationKind;
using registers::RelationRecord;

// The row counts are taken as given and not derived from ids, so a caller must pass numbers that
// fit together: rows includes the missing ones.
PopulationTable table(PopulationKind kind, std::vector<std::string> ids, std::uint64_t rows, std::uint64_t missing) {
  PopulationTable t;
  t.kind = kind;
  for (auto& id : ids) t.ids.insert(std::move(id));
  t.rows = rows;
  t.missing = missing;
  return t;
}

// One expected row, in the order of the file's columns; "" is an empty field.
using Row = std::vector<std::string>;

// Turns a row into text so that a failure prints readable fields. A present 0 becomes "0" and an
// absent value "", so the two stay distinguishable.
Row fields(const PopulationQcRow& r) {
  auto opt = [](const auto& v) { return v ? std::to_string(*v) : std::string(); };
  return {r.source, std::to_string(r.total_rows), std::to_string(r.unique_persons), opt(r.missing_persons),
          opt(r.duplicate_persons), r.relation_type.value_or(""), opt(r.relation_rows), opt(r.register_code),
          opt(r.register_rows)};
}

struct QcCase {
  std::string name;
  std::vector<PopulationTable> tables;
  std::vector<RelationTable> relations;
  std::vector<Row> expected;
};

TEST(PopulationQcRows, EachCheckRow) {
  using K = PopulationKind;
  using R = RelationKind;
  std::vector<QcCase> cases;
  {
    // 10 rows: 2 without identifier, 8 distinct identifiers: no duplicate among the rows with one.
    std::vector<std::string> eight;
    for (int i = 0; i < 8; ++i) eight.push_back("p" + std::to_string(i));
    cases.push_back({"missing rows are not duplicates", {}, {}, {{"Population1", "10", "8", "2", "0", "", "", "", ""}}});
    // Duplicates are the rows with an identifier minus the distinct identifiers: 10 - 2 - 8 = 0.
    cases.back().tables.push_back(table(K::Population1, eight, 10, 2));
  }
  // Here 7 rows less 1 missing leave 6 with an identifier, and 2 distinct ones make 4 duplicates.
  cases.push_back({"repeated identifiers",
                   {table(K::Population2, {"a", "b"}, 7, 1)},
                   {},
                   {{"Population2", "7", "2", "1", "4", "", "", "", ""}}});
  cases.push_back({"empty table", {table(K::Population3, {}, 0, 0)}, {}, {{"Population3", "0", "0", "0", "0", "", "", "", ""}}});
  cases.push_back({"tables in list order",
                   {table(K::Population1, {"a"}, 1, 0), table(K::Population4, {"b"}, 1, 0)},
                   {},
                   {{"Population1", "1", "1", "0", "0", "", "", "", ""}, {"Population4", "1", "1", "0", "0", "", "", "", ""}}});
  // The records start with a sibling, yet the mother row must come first. Five persons are counted
  // over both columns: c, s, f, m and x. No record has a register code, so no register rows
  // follow, and Unclassified is printed as "Unknown".
  cases.push_back({"kinds in kind order, no register column",
                   {},
                   {{"relationstabel_pop2",
                     {{"c", "s", std::nullopt, R::Sibling}, {"c", "f", std::nullopt, R::Father},
                      {"c", "m", std::nullopt, R::Mother}, {"s", "m", std::nullopt, R::Mother},
                      {"c", "x", std::nullopt, R::Unclassified}},
                     0}},
                   {{"relationstabel_pop2", "5", "5", "", "", "", "", "", ""},
                    {"relationstabel_pop2", "5", "5", "", "", "Mother", "2", "", ""},
                    {"relationstabel_pop2", "5", "5", "", "", "Father", "1", "", ""},
                    {"relationstabel_pop2", "5", "5", "", "", "Sibling", "1", "", ""},
                    {"relationstabel_pop2", "5", "5", "", "", "Unknown", "1", "", ""}}});
  // The record without a code counts among the 4 partners but gets no register row, so the
  // register rows add up to 3. The codes sort as numbers, with -1 first.
  cases.push_back({"partner table with register codes ascending",
                   {},
                   {{"relationstabel_pop4",
                     {{"a", "b", 2, R::Partner}, {"b", "a", 1, R::Partner}, {"c", "d", -1, R::Partner},
                      {"c", "e", std::nullopt, R::Partner}},
                     0}},
                   {{"relationstabel_pop4", "4", "5", "", "", "", "", "", ""},
                    {"relationstabel_pop4", "4", "5", "", "", "Partner", "4", "", ""},
                    {"relationstabel_pop4", "4", "5", "", "", "", "", "-1", "1"},
                    {"relationstabel_pop4", "4", "5", "", "", "", "", "1", "1"},
                    {"relationstabel_pop4", "4", "5", "", "", "", "", "2", "1"}}});
  // Without records there are no kind or register rows, and the 3 given with the table does not
  // show up in the summary.
  cases.push_back({"a relation table without records keeps its summary row",
                   {table(K::Population1, {"a"}, 1, 0)},
                   {{"relationstabel_pop2", {}, 3}},
                   {{"Population1", "1", "1", "0", "0", "", "", "", ""},
                    {"relationstabel_pop2", "0", "0", "", "", "", "", "", ""}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = build_population_qc_rows(c.tables, c.relations);
    // A wrong row count must stop the test here, since the loop indexes expected by the position
    // in rows.
    ASSERT_EQ(rows.size(), c.expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(fields(rows[i]), c.expected[i]) << "row " << i;
  }
}

TEST(PopulationQcRows, DistinctRelationPersonsOnOneAndEightThreads) {
  // Persons repeated across records and columns, records naming one person
  // twice, identifiers that are prefixes of one another: counted as a plain
  // set of the texts counts them, whatever the thread count.
  std::mt19937 rng(7);
  std::vector<RelationRecord> records;
  // Puts zero to three ones before the number, so different numbers can give the same text: 2
  // becomes "112", and so does 112. That does no harm, because the expected count is taken from
  // the texts as well.
  auto id = [&] {
    const int v = std::uniform_int_distribution<int>(0, 30000)(rng);
    return std::string(static_cast<std::size_t>(v % 4), '1') + std::to_string(v);
  };
  for (int i = 0; i < 50000; ++i) {
    std::string person = id();
    // Where i is a multiple of 101 the record names one person twice. The copy must be made before
    // person is moved into the record.
    std::string relative = i % 101 == 0 ? person : id();
    records.push_back({std::move(person), std::move(relative), std::nullopt, RelationKind::Sibling});
  }
  std::unordered_set<std::string> plain;
  for (const auto& r : records) {
    plain.insert(r.person_id);
    plain.insert(r.relative_id);
  }
  for (const std::size_t threads : {1, 8}) {
    // The limit lasts as long as this object, so it ends with each pass and does not carry over
    // into the next.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    EXPECT_EQ(count_distinct_relation_persons(records), plain.size()) << threads << " threads";
  }
  EXPECT_EQ(count_distinct_relation_persons({}), 0u);
  EXPECT_EQ(count_distinct_relation_persons({{"a", "a", std::nullopt, RelationKind::Mother}}), 1u);
}

}  // namespace
}  // namespace korvane::population
