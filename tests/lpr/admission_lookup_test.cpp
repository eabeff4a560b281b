#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "lpr/lpr2_admission_lookup.h"
#include "registers/calendar.h"

namespace korvane::lpr {
namespace {

using Entry = Lpr2AdmissionLookup::Entry;

std::optional<registers::Date> day(int n) { return registers::date_from_epoch_days(n); }

// What the lookup must hold, in RECNUM byte order: of each RECNUM the last
// row of the earliest file that has it (the rows of file i start at
// starts[i]; no starts: one file).
std::vector<Entry> reference(const std::vector<Entry>& rows, const std::vector<std::size_t>& starts = {}) {
  std::map<std::string, Entry> kept;
  std::size_t next_file = 1;
  std::map<std::string, Entry> file;
  auto end_file = [&] {
    for (auto& [recnum, entry] : file) kept.insert({recnum, entry});
    file.clear();
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    while (next_file < starts.size() && starts[next_file] == i) {
      end_file();
      ++next_file;
    }
    file.insert_or_assign(rows[i].recnum.str(), rows[i]);
  }
  end_file();
  std::vector<Entry> out;
  for (auto& [recnum, entry] : kept) out.push_back(entry);
  return out;
}

// Every entry is found under its RECNUM and numbered by its position.
void expect_consistent(const Lpr2AdmissionLookup& lookup) {
  for (std::size_t i = 0; i < lookup.size(); ++i) {
    const auto& entry = lookup.entries()[i];
    ASSERT_EQ(lookup.find(entry.recnum), &entry) << entry.recnum;
    ASSERT_EQ(lookup.recnums().find(entry.recnum), i) << entry.recnum;
  }
  EXPECT_EQ(lookup.recnums().size(), lookup.size());
}

TEST(Lpr2AdmissionLookup, LastRowOfARecnumWinsAndEntriesFollowTheBytes) {
  const std::string long_a = "ABCDEFGHIJKLMNOPa", long_b = "ABCDEFGHIJKLMNOPb";
  const std::vector<std::vector<Entry>> cases = {
      {},
      // Already in order: taken as they are.
      {{"1", "P1", day(1)}, {"2", "P2", std::nullopt}, {"3", "P3", day(3)}},
      // In order but repeated: the later row wins.
      {{"A", "P1", day(1)}, {"A", "P2", std::nullopt}, {"B", "P3", day(3)}},
      // Out of order and repeated, a repeat also after other RECNUMs.
      {{"B", "P1", day(1)}, {"A", "P2", day(2)}, {"B", "P3", std::nullopt}, {"A", "P4", day(4)}, {"C", "P5", day(5)}},
      // Keys agreeing in sixteen bytes, one of them a prefix of the others, and high bytes.
      {{long_b, "P1", day(1)}, {long_a, "P2", day(2)}, {"ABCDEFGHIJKLMNOP", "P3", day(3)}, {long_b, "P4", day(4)},
       {"\xc3\xa6", "P5", std::nullopt}, {"", "P6", day(6)}, {"\x7f", "P7", day(7)}},
  };
  for (const auto& rows : cases) {
    const auto lookup = Lpr2AdmissionLookup::of_rows(rows);
    EXPECT_EQ(lookup.entries(), reference(rows));
    EXPECT_EQ(lookup.empty(), rows.empty());
    expect_consistent(lookup);
    EXPECT_EQ(lookup.find("absent"), nullptr);
  }
}

TEST(Lpr2AdmissionLookup, ARecnumInSeveralFilesTakesTheEarliestFilesLastRow) {
  struct Case {
    std::vector<Entry> rows;
    std::vector<std::size_t> starts;
    std::vector<Entry> expected;
  };
  const std::vector<Case> cases = {
      // Two files: the first file's row stays, the second's is passed over.
      {{{"R1", "P1", day(1)}, {"R1", "P2", day(2)}}, {0, 1}, {{"R1", "P1", day(1)}}},
      // Within the earliest file its last row wins; later files change nothing.
      {{{"R1", "P1", day(1)}, {"R2", "P9", day(9)}, {"R1", "P2", day(2)}, {"R1", "P3", day(3)}, {"R1", "P4", day(4)}},
       {0, 3},
       {{"R1", "P2", day(2)}, {"R2", "P9", day(9)}}},
      // A RECNUM only in a later file is taken from it; empty files in between.
      {{{"R2", "P1", day(1)}, {"R1", "P2", day(2)}, {"R2", "P3", day(3)}, {"R1", "P4", day(4)}},
       {0, 1, 1, 3},
       {{"R1", "P2", day(2)}, {"R2", "P1", day(1)}}},
      // One file (no starts): the last row wins.
      {{{"R1", "P1", day(1)}, {"R1", "P2", day(2)}}, {}, {{"R1", "P2", day(2)}}},
  };
  for (const auto& c : cases) {
    const auto lookup = Lpr2AdmissionLookup::of_rows(c.rows, c.starts);
    EXPECT_EQ(lookup.entries(), c.expected);
    EXPECT_EQ(reference(c.rows, c.starts), c.expected);
    expect_consistent(lookup);
  }
}

TEST(Lpr2AdmissionLookup, ManyRowsGiveTheSameLookupOnOneThreadAndCopiesStandAlone) {
  // RECNUM-like keys in a scrambled order, about one in five repeated later.
  std::vector<Entry> rows;
  for (int i = 0; i < 120000; ++i) {
    const int key = static_cast<int>((static_cast<long long>(i) * 7919) % 100003);
    rows.push_back({"20150000" + std::to_string(1000000 + key), "P" + std::to_string(i), day(i % 5000)});
  }
  const auto expected = reference(rows);
  const auto many = Lpr2AdmissionLookup::of_rows(rows);
  EXPECT_EQ(many.entries(), expected);
  expect_consistent(many);
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    EXPECT_EQ(Lpr2AdmissionLookup::of_rows(rows), many);
  }

  // A copy holds its own index: it answers after the original is gone.
  std::optional<Lpr2AdmissionLookup> original(Lpr2AdmissionLookup::of_rows(rows));
  Lpr2AdmissionLookup copy = *original;
  original.reset();
  EXPECT_EQ(copy, many);
  expect_consistent(copy);

  // Files: of a RECNUM repeated across them, the earliest file's entry.
  const std::vector<std::size_t> starts = {0, 30000, 30000, 70000, 110000};
  const auto expected_files = reference(rows, starts);
  ASSERT_NE(expected_files, expected);
  const auto files = Lpr2AdmissionLookup::of_rows(rows, starts);
  EXPECT_EQ(files.entries(), expected_files);
  expect_consistent(files);
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    EXPECT_EQ(Lpr2AdmissionLookup::of_rows(rows, starts), files);
  }

  // A merge keeps the entries already present: the later lookup adds only
  // RECNUMs not held yet.
  const std::vector<Entry> first(rows.begin(), rows.begin() + 70000), later(rows.begin() + 70000, rows.end());
  auto merged = Lpr2AdmissionLookup::of_rows(first);
  merged.merge(Lpr2AdmissionLookup::of_rows(later));
  EXPECT_EQ(merged.entries(), reference(rows, {0, 70000}));
  expect_consistent(merged);
}

}  // namespace
}  // namespace korvane::lpr
