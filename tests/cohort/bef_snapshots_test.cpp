// Snapshot reference dates, the snapshot list, and the summary and check rows.
#include <gtest/gtest.h>

#include "cohort/bef_snapshots.h"
#include "cohort_fixtures.h"

namespace korvane::cohort {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::ymd;

// Flattens the three possible outcomes (a date, an error, neither) into one string, so a table of
// file names can be checked with plain comparisons. Anything that is not a date or an error reads
// as "none".
std::string date_text(const NameDate& d) {
  if (const auto* s = std::get_if<std::string>(&d)) return *s;
  if (const auto* e = std::get_if<CohortBuilderError>(&d)) return "error: " + e->to_string();
  return "none";
}

TEST(BefReferenceDates, FromFileNames) {
  struct Case {
    const char* file;
    std::string expected;
  };
  const std::string bad_name = "(expected befYYYY, befYYYYMM, befYYYYMMDD, YYYY, YYYYMM, or YYYYMMDD)";
  // Names that start with bef or hold digits only must parse once they have digits: bef20195 and
  // 12345 are errors. After another prefix, digits that form no date just mean undated, so
  // pop_12345 gives none while pop2019 still gives a date. A missing month or day becomes 01.
  const Case cases[] = {
      {"bef2019.sas7bdat", "2019-01-01"},
      {"BEF201906.parquet", "2019-06-01"},
      {"bef20190615.csv", "2019-06-15"},
      {"2019.sas7bdat", "2019-01-01"},
      {"bef_2019_06.sas7bdat", "2019-06-01"},
      {"pop2019.parquet", "2019-01-01"},
      {" bef2019 .csv", "2019-01-01"},
      {"bef201913.sas7bdat", "error: invalid BEF reference date: invalid BEF year-month in filename bef201913"},
      {"bef20190230.sas7bdat", "error: invalid BEF reference date: invalid BEF date in filename bef20190230"},
      {"bef20195.sas7bdat", "error: invalid BEF reference date: invalid BEF filename bef20195 " + bad_name},
      {"12345.sas7bdat", "error: invalid BEF reference date: invalid BEF filename 12345 " + bad_name},
      {"pop_12345.sas7bdat", "none"},
      {"bef.sas7bdat", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(date_text(bef_reference_date_from_filename(c.file)), c.expected) << c.file;
}

TEST(BefReferenceDates, SnapshotListSortsSkipsAndFails) {
  // Same date from two names keeps the file order; undated and out-of-window
  // files are skipped with their reason.
  auto list = resolve_bef_snapshots({"d/2019.sas7bdat", "d/bef2019.sas7bdat", "d/bef2012.sas7bdat", "d/notes.sas7bdat",
                                     "d/bef201606.sas7bdat", "d/bef201512.sas7bdat"},
                                    StudyYearWindow{2010, 2015});
  // With the window 2010 to 2015, the two 2019 files and 2016-06 fall outside and notes has no
  // date, which makes four skipped. 2015-12 stays because the end year counts as a whole.
  ASSERT_TRUE(list);
  std::vector<std::string> got;
  for (const auto& s : list->snapshots) got.push_back(s.path.string() + "@" + s.reference_date.to_string());
  EXPECT_EQ(got, (std::vector<std::string>{"d/bef2012.sas7bdat@2012-01-01", "d/bef201512.sas7bdat@2015-12-01"}));
  ASSERT_EQ(list->skipped.size(), 4u);
  // Skipped files are listed in input order: the two 2019 names take places 0 and 1, so notes is
  // at 2.
  EXPECT_EQ(list->skipped[2].path, "d/notes.sas7bdat");
  EXPECT_NE(list->skipped[2].reason.find("no reference date"), std::string::npos);

  // The default window excludes none of these files. The 2018 file comes last in the input but
  // first in the result, so the list is sorted by date.
  auto same_day = resolve_bef_snapshots({"d/2019.csv", "d/bef2019.csv", "d/bef2018.csv"}, {});
  ASSERT_TRUE(same_day);
  ASSERT_EQ(same_day->snapshots.size(), 3u);
  EXPECT_EQ(same_day->snapshots[0].path, "d/bef2018.csv");
  EXPECT_EQ(same_day->snapshots[1].path, "d/2019.csv");
  EXPECT_EQ(same_day->snapshots[2].path, "d/bef2019.csv");

  // When no name carries a date the call fails; it does not return an empty list.
  auto none = resolve_bef_snapshots({"d/a.csv", "d/b.csv"}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "invalid BEF reference date: no parseable BEF reference dates found in source filenames; expected befYYYY, "
            "befYYYYMM, YYYY, YYYYMM, or YYYYMMDD");
  // One malformed bef name fails the whole list, although another file is fine. Undated names, by
  // contrast, are only skipped.
  auto bad = resolve_bef_snapshots({"d/bef2019.csv", "d/bef201913.csv"}, {});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("bef201913"), std::string::npos);
}

// Builds a record with birth date, family, mother and father filled in, so the counters of missing
// values stay at 0 unless a test clears a field itself. Age and household size are unset by
// default, so those do count as missing.
registers::BefRecord record(std::string id, std::optional<std::int32_t> sex = 1, std::optional<std::int32_t> age = {},
                            std::optional<std::int32_t> household = {}) {
  registers::BefRecord r;
  r.person_id = std::move(id);
  r.sex = sex;
  r.age = age;
  r.household_size = household;
  r.birth_date = ymd(2015, 1, 1);
  r.family_id = "F";
  r.mother_id = "M";
  r.father_id = "P";
  return r;
}

TEST(BefSnapshotChecks, CountersAndCheckRow) {
  BefSnapshotQcCounters c;
  // Three rows of one person: two duplicates.
  for (int i = 0; i < 3; ++i) c.observe(record("A", 1, 0, 2));
  c.observe(record("B", 2, 1, 4));
  c.observe(record("C", 9, 2));
  auto d = record("D", std::nullopt);
  // An identifier of blanks only counts as missing, just like the reset mother_id below.
  d.family_id = "   ";
  d.mother_id.reset();
  c.observe(d);
  auto ws = record(" E ", 1);
  c.observe(ws);
  // This path does not exist, and the summary then reports 0 bytes and no failure. The null last
  // argument means there is no previous snapshot to compare with.
  const auto rows = summarize_bef_snapshot("missing/bef2019.csv", ymd(2019, 1, 1), 7, c, nullptr);
  const BefSnapshotQc& q = rows.qc;
  EXPECT_EQ(q.filename, "bef2019.csv");
  EXPECT_EQ(q.reference_date, "2019-01-01");
  EXPECT_EQ(rows.summary.bytes, 0u);
  // Seven records hold five distinct identifiers, which leaves 7 - 5 = 2.
  EXPECT_EQ(q.duplicate_pnr, 2u);
  EXPECT_EQ(q.pnr_has_whitespace, 1u);
  // The three A rows and " E " have code 1; the 9 of C goes to sex_other, and the unset sex of D
  // only to missing_sex.
  EXPECT_EQ(q.sex_code_1, 4u);
  EXPECT_EQ(q.sex_code_2, 1u);
  EXPECT_EQ(q.sex_other, 1u);
  EXPECT_EQ(q.missing_sex, 1u);
  EXPECT_EQ(q.age_min, 0);
  EXPECT_EQ(q.age_max, 2);
  ASSERT_TRUE(q.age_mean);
  EXPECT_DOUBLE_EQ(*q.age_mean, 0.6);  // (0*3 + 1 + 2) / 5
  EXPECT_EQ(q.missing_age, 2u);
  EXPECT_EQ(q.household_size_min, 2);
  EXPECT_EQ(q.household_size_max, 4);
  // Rows without a household size are left out of the mean: (2*3 + 4) / 4 = 2.5.
  EXPECT_DOUBLE_EQ(*q.household_size_mean, 2.5);
  EXPECT_EQ(q.missing_family_id, 1u);
  EXPECT_EQ(q.missing_mother_id, 1u);
  EXPECT_EQ(q.missing_father_id, 0u);
  // Without a previous snapshot the overlap is unset, not 0, so it cannot be mistaken for a
  // snapshot that shares nobody.
  EXPECT_FALSE(q.overlap_prev_n);
  EXPECT_FALSE(q.overlap_prev_pct_of_prev);

  BefSnapshotQcCounters no_age;
  no_age.observe(record("X"));
  const auto empty_age = summarize_bef_snapshot("x.csv", ymd(2019, 1, 1), 1, no_age, nullptr).qc;
  // With no age observed, minimum and mean stay unset and do not fall back to 0.
  EXPECT_FALSE(empty_age.age_min);
  EXPECT_FALSE(empty_age.age_mean);
  EXPECT_EQ(empty_age.missing_age, 1u);
}

TEST(BefSnapshotChecks, OverlapWithPreviousSnapshot) {
  const std::unordered_set<std::string> previous = {"A", "B", "C", "Z"};
  BefSnapshotQcCounters c;
  for (const char* id : {"A", "B", "C", "D", "E"}) c.observe(record(id));
  const auto q = summarize_bef_snapshot("bef2020.csv", ymd(2020, 1, 1), 5, c, &previous).qc;
  EXPECT_EQ(q.overlap_prev_n, 3u);
  // The shares are fractions of 1 despite their names: A, B and C are common, so 3 of 4 previous
  // and 3 of 5 current persons.
  EXPECT_DOUBLE_EQ(*q.overlap_prev_pct_of_prev, 0.75);
  EXPECT_DOUBLE_EQ(*q.overlap_prev_pct_of_current, 0.6);
}

TEST(BefSnapshotChecks, IdentifiersCountedByNumberGiveTheSameDuplicates) {
  registers::TextIndex universe;
  for (const char* id : {"A", "B", "D"}) universe.insert(id);
  BefSnapshotQcCounters by_text, by_number;
  // The table is set before the first observe(), so every identifier of this counter is handled
  // the same way.
  by_number.numbered = &universe;
  // "C" is outside the table: it is kept as text and still counted once.
  for (const char* id : {"A", "B", "A", "C", "C", "B", "A"}) {
    by_text.observe(record(id));
    by_number.observe(record(id));
  }
  // A and B are in the table and C is not, so both kinds add up to 3 distinct, and 7 - 3 = 4
  // duplicates.
  EXPECT_EQ(by_number.distinct_ids(), 3u);
  const auto q_text = summarize_bef_snapshot("bef2020.csv", ymd(2020, 1, 1), 7, by_text, nullptr).qc;
  const auto q_number = summarize_bef_snapshot("bef2020.csv", ymd(2020, 1, 1), 7, by_number, nullptr).qc;
  EXPECT_EQ(q_text.duplicate_pnr, 4u);
  EXPECT_EQ(q_number.duplicate_pnr, 4u);
}

TEST(BefSnapshotChecks, PiecesMergedGiveTheCountsOfOneSequentialPass) {
  // Records observed piece by piece (on counters from piece(), merged in any
  // order) count as when observed one after another.
  registers::TextIndex universe;
  // C and E are left out of the table on purpose, so the numbered runs also cover identifiers kept
  // as text.
  for (const char* id : {"A", "B", "D"}) universe.insert(id);
  std::vector<registers::BefRecord> records;
  const char* ids[] = {"A", " B", "C", "", "D", "A", "C", "B", "E"};
  // Different strides clear different fields, so missing values fall in varying combinations. Sex
  // runs over 1 to 3 to reach sex_other, and age starts at -1, so the minimum is not simply 0.
  for (int i = 0; i < 60; ++i) {
    auto r = record(ids[i % 9], i % 4 == 0 ? std::nullopt : std::optional<std::int32_t>(1 + i % 3),
                    i % 5 == 0 ? std::nullopt : std::optional<std::int32_t>(i % 6 - 1),
                    i % 7 == 0 ? std::nullopt : std::optional<std::int32_t>(1 + i % 4));
    if (i % 8 == 0) r.mother_id.reset();
    if (i % 11 == 0) r.birth_date.reset();
    records.push_back(std::move(r));
  }
  const registers::TextIndex* const tables[] = {nullptr, &universe};
  // Both ways of counting are checked, as text only and with the number table.
  for (const registers::TextIndex* numbered : tables) {
    BefSnapshotQcCounters whole;
    whole.numbered = numbered;
    for (const auto& r : records) whole.observe(r);
    const auto want = summarize_bef_snapshot("bef2020.csv", ymd(2020, 1, 1), records.size(), whole, nullptr).qc;
    // Sizes 1, 7 and 60 give 60 pieces, nine pieces with a last one of 4 records, and a single
    // piece.
    for (std::size_t size : {1, 7, 60}) {
      SCOPED_TRACE(size);
      BefSnapshotQcCounters merged;
      merged.numbered = numbered;
      std::vector<BefSnapshotQcCounters> pieces;
      for (std::size_t first = 0; first < records.size(); first += size) {
        // Pieces come from merged after its table is set, so they are made from counters that
        // already have it.
        pieces.push_back(merged.piece());
        for (std::size_t i = first; i < std::min(records.size(), first + size); ++i) {
          // The number as the reader passes it: found in the same table.
          const auto number = numbered ? std::optional<std::uint32_t>(numbered->find(records[i].person_id))
                                       : std::nullopt;
          // The number is looked up beforehand here, while the sequential pass calls observe()
          // without one; both must lead to the same counts.
          pieces.back().observe(records[i], number);
        }
      }
      // Merging runs from the last piece to the first, so a result that depended on piece order
      // would show. Each piece is moved from and must not be read afterwards.
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) merged.merge(std::move(*it));
      // Distinct identifiers have to be united, not added up: A occurs at records 0 and 5, which
      // lie in different pieces when the size is 1.
      EXPECT_EQ(merged.distinct_ids(), whole.distinct_ids());
      const auto got = summarize_bef_snapshot("bef2020.csv", ymd(2020, 1, 1), records.size(), merged, nullptr).qc;
      EXPECT_EQ(got.duplicate_pnr, want.duplicate_pnr);
      EXPECT_EQ(got.missing_pnr, want.missing_pnr);
      EXPECT_EQ(got.pnr_has_whitespace, want.pnr_has_whitespace);
      EXPECT_EQ(got.missing_birth_date, want.missing_birth_date);
      EXPECT_EQ(got.missing_sex, want.missing_sex);
      EXPECT_EQ(got.sex_code_1, want.sex_code_1);
      EXPECT_EQ(got.sex_code_2, want.sex_code_2);
      EXPECT_EQ(got.sex_other, want.sex_other);
      EXPECT_EQ(got.age_min, want.age_min);
      EXPECT_EQ(got.age_max, want.age_max);
      // The mean is compared exactly, with no tolerance, so merging must not introduce even a
      // rounding difference.
      EXPECT_EQ(got.age_mean, want.age_mean);
      EXPECT_EQ(got.missing_age, want.missing_age);
      EXPECT_EQ(got.household_size_min, want.household_size_min);
      EXPECT_EQ(got.household_size_max, want.household_size_max);
      EXPECT_EQ(got.household_size_mean, want.household_size_mean);
      EXPECT_EQ(got.missing_family_id, want.missing_family_id);
      EXPECT_EQ(got.missing_mother_id, want.missing_mother_id);
      EXPECT_EQ(got.missing_father_id, want.missing_father_id);
    }
  }
}

TEST(BefSnapshotChecks, BytesInReadableUnits) {
  // Units step by 1024, with one decimal from KB upwards. TB is the largest unit, so 2048 TB is
  // not converted further.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"}, {512, "512 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1048576, "1.0 MB"},
      {1099511627776ull * 2048, "2048.0 TB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(bytes_human(bytes), text) << bytes;
}

class BefSnapshotFiles : public TempDir {};

TEST_F(BefSnapshotFiles, CsvFilesColumnByColumn) {
  // Only the size of this file matters: 1536 bytes appear as 1.5 KB in the summary, and the record
  // count of 2 comes from the caller.
  testing::write_text(dir_ / "bef2019.csv", std::string(1536, 'x'));
  BefSnapshotQcCounters c;
  c.observe(record("A", 1, 1));
  c.observe(record("B", 2, 1));
  const auto rows = summarize_bef_snapshot(dir_ / "bef2019.csv", ymd(2019, 1, 1), 2, c, nullptr);
  ASSERT_TRUE(write_bef_snapshot_summaries({rows.summary}, dir_ / "diagnostics" / "bef_snapshots.csv"));
  EXPECT_EQ(read_bytes(dir_ / "diagnostics" / "bef_snapshots.csv"),
            "filename,reference_date,records,bytes,bytes_human\nbef2019.csv,2019-01-01,2,1536,1.5 KB\n");
  ASSERT_TRUE(write_bef_snapshot_qc({rows.qc}, dir_ / "diagnostics" / "bef_snapshot_qc.csv"));
  // Unset values become empty fields: three for household size and three for the overlap. The mean
  // keeps its decimal, 1.0, while minimum and maximum are whole numbers.
  EXPECT_EQ(read_bytes(dir_ / "diagnostics" / "bef_snapshot_qc.csv"),
            "filename,reference_date,records,missing_pnr,duplicate_pnr,pnr_has_whitespace,missing_birth_date,"
            "missing_sex,sex_code_1,sex_code_2,sex_other,age_min,age_max,age_mean,missing_age,household_size_min,"
            "household_size_max,household_size_mean,missing_family_id,missing_mother_id,missing_father_id,"
            "overlap_prev_n,overlap_prev_pct_of_prev,overlap_prev_pct_of_current\n"
            "bef2019.csv,2019-01-01,2,0,0,0,0,0,1,1,0,1,1,1.0,0,,,,0,0,0,,,\n");
  // Without rows the file is still created but is fully empty, with no header line, so a reader
  // cannot count on finding one.
  ASSERT_TRUE(write_bef_snapshot_qc({}, dir_ / "empty.csv"));
  EXPECT_EQ(read_bytes(dir_ / "empty.csv"), "");
}

}  // namespace
}  // namespace korvane::cohort
