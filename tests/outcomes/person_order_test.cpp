/*
 * Checks the list of last rows per person, the lookup in that list, and the evidence container
 * that reads several parts as one. The ordering tests build rows, run last_row_per_person, and
 * compare ids and indexes with written-out values or with a std::map filled in row order, where a
 * later row overwrites an earlier one. The block test takes the flat result as its reference, so
 * it depends on the flat tests holding. A key's index is a position in the input, or a block and
 * row position packed by block_row_index when the input comes in blocks.
 */
#include "outcomes/person_order.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "outcomes/evidence_rows.h"

namespace korvane::outcomes {
namespace {

struct Row {
  std::string person_id;
};

// The id "\xc3\xa5" sorts after "b" only when bytes compare as unsigned values; as signed chars it
// would come first. "123456788Z" sorts before "123456789" although it is longer, because the ninth
// byte decides.
TEST(LastRowPerPerson, BytewiseOrderAndTheLastRowOfEachPerson) {
  const std::vector<Row> rows = {{"b"},         {"123456789"},  {"a"},  {"12345678"}, {"b"},
                                 {"123456788Z"}, {"\xc3\xa5"},   {""},   {"a "},       {"123456789"}};
  const auto keys = last_row_per_person(rows);
  std::vector<std::string> ids;
  std::vector<std::size_t> indexes;
  for (const auto& key : keys) {
    ids.emplace_back(key.id);
    indexes.push_back(key.index);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"", "12345678", "123456788Z", "123456789", "a", "a ", "b", "\xc3\xa5"}));
  // "b" stands in rows 0 and 4 and "123456789" in rows 1 and 9, so their indexes are 4 and 9.
  EXPECT_EQ(indexes, (std::vector<std::size_t>{7, 3, 5, 9, 2, 8, 4, 6}));

  for (const auto& row : rows) {
    const PersonRowKey* found = find_person(keys, row.person_id);
    ASSERT_NE(found, nullptr) << row.person_id;
    EXPECT_EQ(found->id, row.person_id);
  }
  // These are near misses: a prefix of a present id, a present id with one more byte, a value
  // between "b" and the last id, and half of a two-byte character.
  for (const char* absent : {"1234567", "123456789A", "a  ", "c", "\xc3"}) {
    EXPECT_EQ(find_person(keys, absent), nullptr) << absent;
  }
  EXPECT_TRUE(last_row_per_person(std::vector<Row>{}).empty());

  // Rows already in person order.
  const auto sorted = last_row_per_person(std::vector<Row>{{"a"}, {"a"}, {"b"}, {"c"}, {"c"}});
  // The input list was a temporary and is gone by now, so these checks read indexes and not ids.
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].index, 1u);
  EXPECT_EQ(sorted[1].index, 2u);
  EXPECT_EQ(sorted[2].index, 4u);
}

// The s suffix keeps the zero bytes inside the ids; a plain literal would end at the first one,
// and "AB\0" would become "AB". Of the 12 ids only "0123456789abcdefX" repeats, in rows 0 and 5,
// which leaves 11 keys.
TEST(LastRowPerPerson, IdsBeyondSixteenBytesAndZeroBytesKeepBytewiseOrder) {
  using namespace std::string_literals;
  // Ids alike in their first 16 bytes, ids that end in zero bytes, and ids
  // that are prefixes of others.
  const std::vector<std::string> ids = {"0123456789abcdefX"s, "0123456789abcdef"s,   "0123456789abcdef\0"s,
                                        "0123456789abcde"s,   "0123456789abcdefY1"s, "0123456789abcdefX"s,
                                        "AB\0"s,              "AB"s,                 "AB\0\0"s,
                                        "0123456789abcdefY"s, "\xff"s,               "0123456789abcdef\0\0\0"s};
  std::vector<Row> rows;
  for (const auto& id : ids) rows.push_back({id});
  const auto keys = last_row_per_person(rows);
  std::map<std::string, std::size_t> expected;  // std::string orders bytewise
  for (std::size_t i = 0; i < rows.size(); ++i) expected[rows[i].person_id] = i;
  ASSERT_EQ(keys.size(), expected.size());
  std::size_t i = 0;
  for (const auto& [id, index] : expected) {
    EXPECT_EQ(std::string(keys[i].id), id) << i;
    EXPECT_EQ(keys[i].index, index) << i;
    ++i;
  }
  for (const auto& id : ids) {
    const PersonRowKey* found = find_person(keys, id);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(found->id), id);
  }
  // The last two differ from present ids only in how many zero bytes they end with: two where one
  // and three exist, and three where at most two exist. A lookup that ignored the length would
  // find them.
  for (const std::string& absent : {"0123456789abcdefZ"s, "A"s, "AB\0\0\0"s, "0123456789abcdef\0\0"s}) {
    EXPECT_EQ(find_person(keys, absent), nullptr);
  }
}

TEST(LastRowPerPerson, LongListsSortOnThePoolAsOnOneThread) {
  std::vector<Row> rows;
  // 7919 and 30011 share no factor, so any 30011 rows in a row hold each id once, in scattered
  // order. With 100000 rows an id occurs three or four times, and the largest product, about 792
  // million, still fits an int.
  for (int i = 0; i < 100000; ++i) rows.push_back({std::to_string((i * 7919) % 30011)});
  const auto keys = last_row_per_person(rows);
  ASSERT_EQ(keys.size(), 30011u);
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < rows.size(); ++i) last[rows[i].person_id] = i;
  std::size_t i = 0;
  for (const auto& [id, index] : last) {
    EXPECT_EQ(keys[i].id, id);
    EXPECT_EQ(keys[i].index, index);
    ++i;
  }
}

TEST(LastRowPerPerson, RowsInBlocksAsInOneListOnOneAndManyThreads) {
  // Ids repeated across blocks, blocks of uneven length (one empty), and
  // ids alike in their first 16 bytes.
  std::vector<std::string> texts;
  for (int i = 0; i < 120000; ++i) {
    // 120000 rows over 40009 persons give each person two or three rows. The ids with a text
    // prefix contain letters and so cannot equal a plain number, which keeps the count at 40009.
    const int person = (i * 7919) % 40009;
    texts.push_back(person % 11 == 0 ? "0123456789abcdef" + std::to_string(person) : std::to_string(person));
  }
  const std::vector<std::size_t> lengths = {kBlockRows, 5, 0, kBlockRows - 1, 777, kBlockRows};
  // The views point into texts, so texts must be complete before this loop and stay unchanged
  // until the last check; growing it would move the strings and leave the views dangling.
  std::vector<std::vector<std::string_view>> blocks;
  std::vector<Row> rows;
  std::vector<std::size_t> block_index;  // of rows[i]
  std::size_t next = 0;
  for (std::size_t b = 0; next < texts.size(); ++b) {
    // The lengths repeat in a cycle, and the last block is cut to the rows that are left. A zero
    // length adds no rows but still takes up a block number.
    const std::size_t length = std::min(lengths[b % lengths.size()], texts.size() - next);
    blocks.emplace_back();
    for (std::size_t i = 0; i < length; ++i, ++next) {
      blocks.back().push_back(texts[next]);
      rows.push_back({texts[next]});
      block_index.push_back(block_row_index(b, i));
    }
  }
  const auto expected = last_row_per_person(rows);
  ASSERT_EQ(expected.size(), 40009u);
  // The reference holds flat row numbers, so block_index translates them before the comparison.
  // ASSERT leaves just this lambda, so a mismatch stops one comparison after its first message and
  // the next call still runs.
  const auto check = [&](const std::vector<PersonRowKey>& keys) {
    ASSERT_EQ(keys.size(), expected.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
      ASSERT_EQ(keys[k].id, expected[k].id) << k;
      ASSERT_EQ(keys[k].index, block_index[expected[k].index]) << k;
      ASSERT_EQ(keys[k].prefix, expected[k].prefix) << k;
      ASSERT_EQ(keys[k].prefix2, expected[k].prefix2) << k;
    }
  };
  check(last_row_per_person_in_blocks(blocks));
  // An arena of one slot makes the same call run without helper threads, and its result must equal
  // the one from the default arena.
  tbb::task_arena one(1);
  check(one.execute([&] { return last_row_per_person_in_blocks(blocks); }));
  EXPECT_TRUE(last_row_per_person_in_blocks({}).empty());
  EXPECT_TRUE(last_row_per_person_in_blocks({{}, {}}).empty());
}

TEST(EvidenceRows, PartsReadAsOneList) {
  auto rows = [](std::vector<std::string> people) {
    std::vector<lpr::KvrDiagnosisRow> out;
    for (auto& p : people) out.push_back({std::move(p), "DJ45", std::nullopt});
    return out;
  };
  // The parts hold three, zero and two rows, so positions 0 to 2 fall in the first part and 3 to 4
  // in the last.
  EvidenceRows evidence(rows({"a", "b", "c"}));
  evidence.append(rows({}));
  evidence.append(rows({"d", "e"}));
  ASSERT_EQ(evidence.size(), 5u);
  auto collect = [&](std::size_t begin, std::size_t end) {
    std::string seen;
    evidence.for_each(begin, end, [&](const auto& row) { seen += row.person_id; });
    return seen;
  };
  EXPECT_EQ(collect(0, 5), "abcde");
  EXPECT_EQ(collect(0, 2), "ab");
  // This range crosses from one part to another and skips the empty part between them: "c" is
  // position 2 and "d" is position 3.
  EXPECT_EQ(collect(2, 4), "cd");
  EXPECT_EQ(collect(3, 5), "de");
  EXPECT_EQ(collect(3, 3), "");
  std::string all;
  evidence.for_each([&](const auto& row) { all += row.person_id; });
  EXPECT_EQ(all, "abcde");
  EXPECT_TRUE(EvidenceRows().empty());
}

}  // namespace
}  // namespace korvane::outcomes
