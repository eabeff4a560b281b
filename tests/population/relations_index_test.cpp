/*
 * Tests the function that turns relation records into one row per person, with parents, sibling
 * group and counts. Hand-written cases fix the rules, and random records are compared with the
 * slower reference computation from the shared header. Further tests vary record order, thread
 * count and the number of input lists, none of which may change the rows. The last one builds a
 * single very long chain of sibling links.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>

#include <tbb/global_control.h>

#include "population/relations_index.h"
#include "reference_index.h"

namespace korvane::population {
namespace {

using testing::reference_index;
using testing::same_rows;

using registers::RelationKind;
using registers::RelationRecord;

RelationRecord rec(std::string p, std::string r, RelationKind k, std::optional<std::int32_t> reg = std::nullopt) {
  return RelationRecord{std::move(p), std::move(r), reg, k};
}

// An empty string in expected means that the row has no value there, which the test obtains with
// value_or.
struct IndexCase {
  std::string name;
  std::vector<RelationRecord> records;
  // person -> mother, father, group, sibling_count, relation_rows
  std::map<std::string, std::tuple<std::string, std::string, std::string, std::uint64_t, std::uint64_t>> expected;
};

TEST(RelationsIndex, RelationKinds) {
  using R = RelationKind;
  // In the siblings case A is linked to B and B to C. All three share sibgrp_A with a count of 2,
  // though A and C have no common record; B has 2 relation rows because it appears in both.
  const std::vector<IndexCase> cases = {
      {"no record", {}, {}},
      {"smallest mother, either order",
       {rec("P", "M2", R::Mother), rec("P", "M1", R::Mother)},
       {{"P", {"M1", "", "", 0, 2}}, {"M1", {"", "", "", 0, 1}}, {"M2", {"", "", "", 0, 1}}}},
      {"mother order is byte order: 10 before 9",
       {rec("P", "9", R::Mother), rec("P", "10", R::Mother)},
       {{"P", {"10", "", "", 0, 2}}, {"9", {"", "", "", 0, 1}}, {"10", {"", "", "", 0, 1}}}},
      {"father apart from mother",
       {rec("P", "F", R::Father), rec("P", "M", R::Mother), rec("M", "G", R::Mother)},
       {{"P", {"M", "F", "", 0, 2}}, {"F", {"", "", "", 0, 1}}, {"M", {"G", "", "", 0, 2}}, {"G", {"", "", "", 0, 1}}}},
      {"siblings of siblings",
       {rec("A", "B", R::Sibling), rec("B", "C", R::Sibling)},
       {{"A", {"", "", "sibgrp_A", 2, 1}}, {"B", {"", "", "sibgrp_A", 2, 2}}, {"C", {"", "", "sibgrp_A", 2, 1}}}},
      {"two groups",
       {rec("D", "C", R::Sibling), rec("A", "B", R::Sibling)},
       {{"A", {"", "", "sibgrp_A", 1, 1}},
        {"B", {"", "", "sibgrp_A", 1, 1}},
        {"C", {"", "", "sibgrp_C", 1, 1}},
        {"D", {"", "", "sibgrp_C", 1, 1}}}},
      {"self sibling gives no group", {rec("A", "A", R::Sibling)}, {{"A", {"", "", "", 0, 2}}}},
      {"partners only", {rec("P", "Q", R::Partner, 1), rec("P", "R", R::Partner, 2)},
       {{"P", {"", "", "", 0, 2}}, {"Q", {"", "", "", 0, 1}}, {"R", {"", "", "", 0, 1}}}},
      {"unknown adds rows, no links", {rec("P", "X", R::Unclassified)},
       {{"P", {"", "", "", 0, 1}}, {"X", {"", "", "", 0, 1}}}},
      {"being a mother makes no one your mother", {rec("C", "P", R::Mother)},
       {{"C", {"P", "", "", 0, 1}}, {"P", {"", "", "", 0, 1}}}},
      {"repeated link counts twice", {rec("P", "M", R::Mother), rec("P", "M", R::Mother)},
       {{"P", {"M", "", "", 0, 2}}, {"M", {"", "", "", 0, 2}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = build_relations_index(c.records);
    ASSERT_EQ(rows.size(), c.expected.size());
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(),
                               [](const auto& a, const auto& b) { return a.person_id < b.person_id; }));
    for (const auto& row : rows) {
      const auto it = c.expected.find(row.person_id);
      // Stops before the iterator is dereferenced when the index holds a person that the case does
      // not list.
      ASSERT_NE(it, c.expected.end()) << row.person_id;
      const auto& [mother, father, group, count, relation_rows] = it->second;
      EXPECT_EQ(row.mother_id.value_or(""), mother) << row.person_id;
      EXPECT_EQ(row.father_id.value_or(""), father) << row.person_id;
      EXPECT_EQ(row.sibling_group_id.value_or(""), group) << row.person_id;
      EXPECT_EQ(row.sibling_count, count) << row.person_id;
      EXPECT_EQ(row.relation_rows, relation_rows) << row.person_id;
    }
  }
}

TEST(RelationsIndex, MatchesReferenceOnShuffledRecords) {
  std::mt19937 rng(20261213);
  std::vector<RelationRecord> records;
  // The upper bound is included. Ids are not padded, so p10 sorts before p9 and numeric order
  // would give other results.
  auto id = [&](int range) { return "p" + std::to_string(std::uniform_int_distribution<int>(0, range)(rng)); };
  for (int i = 0; i < 4000; ++i) {
    const int k = std::uniform_int_distribution<int>(0, 4)(rng);
    // The two ids may be drawn in either order, since C++ leaves the order of arguments open. That
    // does no harm, because the reference is computed from the same records.
    records.push_back(rec(id(1500), id(k == 2 ? 1500 : 300), static_cast<RelationKind>(k)));
  }
  // Computed once, before the shuffles, so each round is held to the result of the first order.
  const auto expected = reference_index(records);
  EXPECT_TRUE(same_rows(build_relations_index(records), expected));
  std::size_t grouped = 0;
  for (const auto& r : expected) grouped += r.sibling_group_id.has_value();
  EXPECT_GT(grouped, 100u);  // the sample has real groups
  for (int round = 0; round < 3; ++round) {
    std::shuffle(records.begin(), records.end(), rng);
    EXPECT_TRUE(same_rows(build_relations_index(records), expected)) << "round " << round;
  }
}

TEST(RelationsIndex, SameRowsOnOneAndEightThreads) {
  // Enough records for the work to be cut into many pieces: identifiers of
  // several lengths (prefixes of one another included), repeated persons,
  // records naming one person twice, and sibling links that join groups
  // from many pieces at once.
  std::mt19937 rng(20261214);
  std::vector<RelationRecord> records;
  auto id = [&](int range) {
    const int v = std::uniform_int_distribution<int>(0, range)(rng);
    // Puts v modulo 3 zeros in front: 3 stays 3, 4 becomes 04 and 5 becomes 005. Different numbers
    // still give different ids.
    return std::string(static_cast<std::size_t>(v % 3), '0') + std::to_string(v);
  };
  for (int i = 0; i < 60000; ++i) {
    const int k = std::uniform_int_distribution<int>(0, 4)(rng);
    std::string person = id(20000);
    // Indexes 0, 997, 1994 and so on name one person twice, 61 records out of 60000. The copy must
    // be taken before person is moved from below.
    std::string relative = i % 997 == 0 ? person : id(k == 2 ? 20000 : 4000);
    records.push_back(rec(std::move(person), std::move(relative), static_cast<RelationKind>(k)));
  }
  const auto expected = reference_index(records);
  std::size_t grouped = 0;
  // A count of 2 means at least three members, so plain pairs are not counted.
  for (const auto& r : expected) grouped += r.sibling_count >= 2 ? 1 : 0;
  EXPECT_GT(grouped, 1000u);  // groups beyond pairs
  for (const std::size_t threads : {1, 8}) {
    // The limit ends with each pass, so the 1 of the first pass does not hold back the second.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    EXPECT_TRUE(same_rows(build_relations_index(records), expected)) << threads << " threads";
  }
}

TEST(RelationsIndex, RecordsInSeveralListsIndexAsOne) {
  // A person named in one list and linked in another is one row; links across
  // lists join sibling groups as in a single list.
  using R = RelationKind;
  const std::vector<RelationRecord> first = {rec("A", "M", R::Mother), rec("A", "B", R::Sibling),
                                             rec("Q", "P", R::Partner, 1)};
  const std::vector<RelationRecord> second = {rec("B", "C", R::Sibling), rec("A", "F", R::Father),
                                              rec("M", "P", R::Partner, 2)};
  const std::vector<RelationRecord> none;
  std::vector<RelationRecord> all = first;
  all.insert(all.end(), second.begin(), second.end());
  // The lists are passed by pointer and must outlive the call. The empty one in the middle must
  // add nothing.
  const std::vector<const std::vector<RelationRecord>*> lists = {&first, &none, &second};
  const auto rows = build_relations_index(lists);
  EXPECT_TRUE(same_rows(rows, reference_index(all)));
  // The persons are A, B, C, F, M, P and Q. A has three records, two in the first list and one in
  // the second, and its group of A, B and C needs a link from each list.
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0].person_id, "A");
  EXPECT_EQ(rows[0].mother_id, std::optional<std::string>("M"));
  EXPECT_EQ(rows[0].father_id, std::optional<std::string>("F"));
  EXPECT_EQ(rows[0].sibling_group_id, std::optional<std::string>("sibgrp_A"));
  EXPECT_EQ(rows[0].sibling_count, 2u);
  EXPECT_EQ(rows[0].relation_rows, 3u);
}

TEST(RelationsIndex, LongSiblingChainIsOneGroup) {
  // One chain of sibling links across many persons must not exhaust the stack.
  std::vector<RelationRecord> records;
  const int n = 300000;
  // Links run from the highest number down to c1 with c0, so the smallest id, which names the
  // group, comes in the last record. The 299999 links join 300000 persons.
  for (int i = n - 1; i > 0; --i) records.push_back(rec("c" + std::to_string(i), "c" + std::to_string(i - 1), RelationKind::Sibling));
  const auto rows = build_relations_index(records);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(n));
  for (const auto& r : rows) {
    // ASSERT ends the test at the first wrong row instead of reporting up to 300000 of them.
    ASSERT_EQ(r.sibling_group_id, std::optional<std::string>("sibgrp_c0"));
    ASSERT_EQ(r.sibling_count, static_cast<std::uint64_t>(n - 1));
  }
}

}  // namespace
}  // namespace korvane::population
