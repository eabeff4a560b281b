/*
 * Covers the choice of populations from the configured mode and labels, and the building of the
 * person universe from the loaded tables. resolve_universe_selection turns the two settings into a
 * list of kinds; build_population_universe forms the union of the matching tables, with relation
 * identifiers if asked, and take_population_universe does the same while emptying the tables it
 * uses. The last test follows the flat index of a merged table into the universe and checks when
 * it must be withheld.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "population/population_universe.h"

namespace korvane::population {
namespace {

using K = PopulationKind;

struct SelectionCase {
  std::string name;
  std::optional<std::string> mode;
  std::vector<std::string> populations;
  std::vector<K> selected;
  std::vector<std::string> unknown_labels;
  // Set when a label list is given beside a mode, even if that mode is blank or the labels are.
  bool mode_ignored = false;
  // Holds the mode exactly as configured, so two blanks are reported as two blanks and not
  // trimmed.
  std::optional<std::string> unknown_mode;
};

TEST(UniverseSelection, ModesAndLabels) {
  const K all[] = {K::Population1, K::Population2, K::Population3, K::Population4};
  const std::vector<K> every(std::begin(all), std::end(all));
  // A mode is trimmed and matched in any letter case, and an unrecognised one falls back to
  // Population1. A label list, once present, decides alone: one with only blank labels selects
  // nothing instead of falling back. Unknown labels are trimmed before repeats are removed, so
  // "popx" and " popx" are one entry, but PopX and popx stay two.
  const std::vector<SelectionCase> cases = {
      {"neither key", std::nullopt, {}, {K::Population1}, {}, false, std::nullopt},
      {"all", "all", {}, every, {}, false, std::nullopt},
      {"ALL in capitals", " ALL ", {}, every, {}, false, std::nullopt},
      {"union", "union", {}, every, {}, false, std::nullopt},
      {"none", "none", {}, {}, {}, false, std::nullopt},
      {"custom", "Custom", {}, {}, {}, false, std::nullopt},
      {"pop1", "pop1", {}, {K::Population1}, {}, false, std::nullopt},
      {"population1", "population1", {}, {K::Population1}, {}, false, std::nullopt},
      {"pop2", "pop2", {}, {K::Population2}, {}, false, std::nullopt},
      {"population3", "Population3", {}, {K::Population3}, {}, false, std::nullopt},
      {"pop4", "pop4", {}, {K::Population4}, {}, false, std::nullopt},
      {"misspelt mode", "populaton2", {}, {K::Population1}, {}, false, "populaton2"},
      {"blank mode", "  ", {}, {K::Population1}, {}, false, "  "},
      {"labels decide", std::nullopt, {"POP2", " population4 "}, {K::Population2, K::Population4}, {}, false,
       std::nullopt},
      {"repeated label", std::nullopt, {"pop2", "POP2", "Pop2"}, {K::Population2}, {}, false, std::nullopt},
      {"unknown labels once each", std::nullopt, {"popx", "pop1", " popx", "other"}, {K::Population1},
       {"popx", "other"}, false, std::nullopt},
      {"labels case kept in unknown", std::nullopt, {"PopX", "popx"}, {}, {"PopX", "popx"}, false, std::nullopt},
      {"list beats mode", "all", {"pop1"}, {K::Population1}, {}, true, std::nullopt},
      {"blank labels only, with mode", "all", {" ", ""}, {}, {}, true, std::nullopt},
      {"blank labels only", std::nullopt, {" "}, {}, {}, false, std::nullopt},
      {"blank mode still ignored", "", {"pop3"}, {K::Population3}, {}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = resolve_universe_selection(c.mode, c.populations);
    EXPECT_EQ(s.selected, c.selected);
    EXPECT_EQ(s.unknown_labels, c.unknown_labels);
    EXPECT_EQ(s.mode_ignored, c.mode_ignored);
    EXPECT_EQ(s.unknown_mode, c.unknown_mode);
  }
}

// Fills a table directly, without a merge and without setting an index. The row count is taken
// after the inserts, so a repeated identifier would count once.
PopulationTable table(K kind, std::vector<std::string> ids) {
  PopulationTable t;
  t.kind = kind;
  for (auto& id : ids) t.ids.insert(std::move(id));
  t.rows = t.ids.size();
  return t;
}

// Puts the identifiers in a fixed order, so tests can compare them with a written-out set.
std::set<std::string> sorted(const PopulationUniverse& u) { return {u.person_ids.begin(), u.person_ids.end()}; }

TEST(PopulationUniverse, SelectedTablesAndRelationIds) {
  // Both tables hold b, which must appear once in their union.
  const std::vector<PopulationTable> tables = {table(K::Population1, {"a", "b"}), table(K::Population2, {"b", "c"})};
  std::vector<RelationTable> relations = {
      {"relationstabel_pop2", {{"c", "m", std::nullopt, RelationKind::Mother}}, 0},
      {"relationstabel_pop4", {{"p", "q", 1, RelationKind::Partner}}, 0},
  };
  const auto one = build_population_universe(tables, relations, {K::Population1}, false);
  ASSERT_TRUE(one);
  EXPECT_EQ(sorted(*one), (std::set<std::string>{"a", "b"}));

  // The kinds are listed in reverse of the table order; the union must not depend on that.
  const auto both = build_population_universe(tables, relations, {K::Population2, K::Population1}, false);
  EXPECT_EQ(sorted(*both), (std::set<std::string>{"a", "b", "c"}));

  // Relation identifiers of every kept table, the partner table included.
  const auto with_relations = build_population_universe(tables, relations, {K::Population2}, true);
  EXPECT_EQ(sorted(*with_relations), (std::set<std::string>{"b", "c", "m", "p", "q"}));

  // A selected population that was not loaded gives a present, empty universe.
  const auto absent = build_population_universe(tables, {}, {K::Population3}, false);
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->person_ids.empty());

  // No selection, or no table: no universe, relation identifiers or not.
  EXPECT_FALSE(build_population_universe(tables, relations, {}, true));
  EXPECT_FALSE(build_population_universe({}, relations, {K::Population1}, true));
}

TEST(PopulationUniverse, TakingTheTablesGivesTheSameUniverse) {
  const std::vector<PopulationTable> tables = {table(K::Population1, {"a", "b"}), table(K::Population2, {"b", "c", "d"}),
                                               table(K::Population3, {"e"})};
  const std::vector<RelationTable> relations = {{"relationstabel_pop2", {{"c", "m", std::nullopt, RelationKind::Mother}}, 0}};
  struct Case {
    std::vector<K> selected;
    bool relation_ids;
  };
  // No Population4 table exists, so the fourth case expects an empty universe and the fifth one of
  // just c and m from the relation. The empty selection gives no universe from either function.
  const Case cases[] = {{{K::Population1}, false},
                        {{K::Population1, K::Population2}, false},
                        {{K::Population3, K::Population1, K::Population2}, true},
                        {{K::Population4}, false},
                        {{K::Population4}, true},
                        {{}, true}};
  for (const auto& c : cases) {
    const auto built = build_population_universe(tables, relations, c.selected, c.relation_ids);
    // Works on a copy, because taking moves identifiers out and the originals are still needed for
    // comparison.
    std::vector<PopulationTable> owned = tables;
    const auto taken = take_population_universe(owned, relations, c.selected, c.relation_ids);
    ASSERT_EQ(built.has_value(), taken.has_value());
    if (!built) continue;
    EXPECT_EQ(sorted(*taken), sorted(*built));
    // The selected tables gave up their identifiers, the others kept theirs; the counts stay.
    for (std::size_t i = 0; i < owned.size(); ++i) {
      // Matches by kind, as the order of the selection can differ from the order of the tables.
      const bool selected = std::find(c.selected.begin(), c.selected.end(), owned[i].kind) != c.selected.end();
      EXPECT_EQ(owned[i].ids.empty(), selected || tables[i].ids.empty());
      EXPECT_EQ(owned[i].rows, tables[i].rows);
    }
  }
  std::vector<PopulationTable> none;
  EXPECT_FALSE(take_population_universe(none, relations, {K::Population1}, true));
}

// A table merged from one read's shards comes with a flat index; the universe
// offers it only while it describes exactly the universe's own identifiers.
TEST(PopulationUniverse, IndexGoesWithTheUniverseOnlyWhileItDescribesIt) {
  const auto merged = [](std::vector<std::string> texts, K kind) {
    std::vector<registers::PopulationIdShard> shards(2);
    // Deals the texts out to the two shards in turn. For the first table below, a is at positions
    // 0 and 3 and so lands in both shards, which makes the merge drop a repeat while it builds the
    // index.
    for (std::size_t i = 0; i < texts.size(); ++i) shards[i % 2].person_ids.insert(texts[i]);
    return merge_population_shards(shards, kind);
  };
  // a is already in Population1 but m is not, so adding relation identifiers enlarges the universe
  // beyond what the index covers.
  const std::vector<RelationTable> relations = {{"relationstabel_pop2", {{"a", "m", std::nullopt, RelationKind::Mother}}, 0}};
  struct Case {
    std::string name;
    std::vector<K> selected;
    bool relation_ids;
    bool indexed;
  };
  // Population3 holds only c, which Population1 has as well, so the index still fits. Population2
  // brings x, which the index lacks, so none may be offered.
  const Case cases[] = {{"one table", {K::Population1}, false, true},
                        {"other table adds nothing new", {K::Population1, K::Population3}, false, true},
                        {"other table adds identifiers", {K::Population1, K::Population2}, false, false},
                        {"relation identifiers added", {K::Population1}, true, false}};
  for (const auto& c : cases) {
    // Rebuilt for each case, since taking the universe empties the selected tables.
    std::vector<PopulationTable> tables;
    tables.push_back(merged({"a", "b", "c", "a", "0000000001"}, K::Population1));
    tables.push_back(merged({"b", "x"}, K::Population2));
    tables.push_back(merged({"c"}, K::Population3));
    const auto universe = take_population_universe(tables, relations, c.selected, c.relation_ids);
    ASSERT_TRUE(universe) << c.name;
    const registers::TextIndex* index = universe->indexed_person_ids();
    EXPECT_EQ(index != nullptr, c.indexed) << c.name;
    if (index) {
      // Looks up each identifier, which would miss if the index belonged to a smaller set than the
      // universe.
      for (const auto& id : universe->person_ids) EXPECT_NE(index->find(id), registers::TextIndex::kAbsent) << id;
    }
    // A copy's strings are its own: the shared index does not describe them.
    const PopulationUniverse copy = *universe;
    // The index views the original's strings, so a copy that offered it would be left with
    // dangling views once the original is destroyed.
    EXPECT_EQ(copy.indexed_person_ids(), nullptr) << c.name;
  }
}

}  // namespace
}  // namespace korvane::population
