/*
 * Writes cache payloads as parquet files into the lpr subdirectory of a test directory and reads
 * them back, through the artifact readers and as plain tables. write_diagnosis_artifacts handles
 * the admission index, diagnoses and raw contacts; write_cost_placeholder handles the dated
 * episodes. Both also clean up, so a later call with an empty payload removes what an earlier call
 * left in the same directory. Two of the tests stay in memory and compare only the row order that
 * admission_index_rows gives.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "lpr/lpr_artifact_files.h"
#include "lpr/lpr_diagnosis_artifacts.h"
#include "lpr/lpr_step.h"
#include "lpr_artifact_fixtures.h"

namespace korvane::lpr {
namespace {

using namespace artifact_testing;
using columnar::DataType;

TEST(DiagnosisArtifacts, AdmissionIndexIsSortedByRecnumBytesWithoutDischargeDates) {
  std::vector<Lpr2AdmissionLookup::Entry> entries;
  // The keys go in unsorted, so the expected order has to come from admission_index_rows. Digits
  // sort before capitals and capitals before small letters, and "10" precedes "9" because the
  // comparison is by byte, not by number.
  for (const auto* key : {"9", "10", "A1", "A", "a"}) entries.push_back({key, std::string("P") + key, std::nullopt});
  entries[0].admission_date = day(2010, 5, 3);  // RECNUM 9
  const auto index = Lpr2AdmissionLookup::of_rows(entries);
  const auto rows = admission_index_rows(index);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.recnum.str());
  EXPECT_EQ(order, (std::vector<std::string>{"10", "9", "A", "A1", "a"}));

  const auto dir = fresh_dir("adm_index");
  LprCachePayload p;
  p.lpr2_admission_index = index;
  auto written = write_diagnosis_artifacts(dir, p);
  ASSERT_TRUE(written);
  // Only the admission index was filled, so it is the only file reported as written.
  EXPECT_EQ(*written, (std::vector<std::string>{"lpr2_admission_index.parquet"}));
  const auto table = columnar::read_parquet_table(dir / "lpr" / "lpr2_admission_index.parquet");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->column_by_name("recnum")->string_value(0), "10");
  EXPECT_EQ(table->column_by_name("admission_date")->type(), DataType::date32());
  // All five rows have a null discharge_date: the column exists in the file, but the index carries
  // no value for it.
  EXPECT_EQ(table->column_by_name("discharge_date")->null_count(), 5);
  // date32 counts days from 1970-01-01. 2010-01-01 is day 14610, and 122 days later is 2010-05-03,
  // day 14732. The date was set on the first entry, RECNUM 9, which sorting moves to row 1; row 0
  // is RECNUM 10 and has none.
  EXPECT_EQ(table->column_by_name("admission_date")->value<std::int32_t>(1), 14732);  // 2010-05-03
  EXPECT_TRUE(table->column_by_name("admission_date")->is_null(0));
  const auto back = read_lpr2_admission_index_artifact(dir);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rows);
}

// A sort that compares keys in eight-byte pieces must still tell a key that has ended from one
// that goes on with a zero byte, and must not treat bytes as signed.
TEST(DiagnosisArtifacts, AdmissionIndexOrderHoldsForLongKeysAndHighBytes) {
  // Keys that agree in their first eight bytes, end inside them, or carry
  // bytes above 0x7f: the order is that of the bytes, unsigned.
  const std::vector<std::string> keys{"RECNUM0000000002", "RECNUM000000001", "RECNUM00", "RECNUM0", "RECNUM00\x01",
                                      std::string("RECNUM00\0", 9), "\xc3\xa6x", "zz", "\x7f", "", "RECNUM01"};
  std::vector<Lpr2AdmissionLookup::Entry> entries;
  for (const auto& key : keys) entries.push_back({key, "P", std::nullopt});
  const auto index = Lpr2AdmissionLookup::of_rows(entries);
  std::vector<std::string> order;
  for (const auto& r : admission_index_rows(index)) order.push_back(r.recnum.str());
  // "RECNUM00" comes before the same text with a zero byte added, since a prefix sorts first.
  // "RECNUM0000000002" comes before the shorter "RECNUM000000001" because their fifteenth bytes
  // are '0' and '1'. With signed bytes "\xc3\xa6x" would move to the front instead of the end.
  EXPECT_EQ(order, (std::vector<std::string>{"", "RECNUM0", "RECNUM00", std::string("RECNUM00\0", 9), "RECNUM00\x01",
                                             "RECNUM0000000002", "RECNUM000000001", "RECNUM01", "zz", "\x7f",
                                             "\xc3\xa6x"}));
}

// The numeric keys show that length does not decide: the seventeen-byte "20190000123450010" sorts
// before "2019000012345002", because '1' is below '2' at the sixteenth byte.
TEST(DiagnosisArtifacts, AdmissionIndexOrderHoldsPastSixteenBytes) {
  // Keys that agree in their first sixteen bytes or end inside the second
  // eight, next to RECNUM-like numeric keys: the order is that of the bytes.
  std::vector<std::string> keys{"ABCDEFGHIJKLMNOPb", "ABCDEFGHIJKLMNOPa", "ABCDEFGHIJKLMNOP",
                                std::string("ABCDEFGHIJKLMNOP\0", 17), "ABCDEFGHIJKLMNO", "ABCDEFGHIJ\xff",
                                "2019000012345001", "2019000012345002", "2019000012346001", "20190000123450010"};
  std::vector<Lpr2AdmissionLookup::Entry> entries;
  for (const auto& key : keys) entries.push_back({key, "P", std::nullopt});
  const auto index = Lpr2AdmissionLookup::of_rows(entries);
  std::vector<std::string> order;
  for (const auto& r : admission_index_rows(index)) order.push_back(r.recnum.str());
  // std::string compares its characters as unsigned bytes and counts embedded zeros, so a plain
  // sort of the keys serves as the reference order.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(order, keys);
}

TEST(DiagnosisArtifacts, OnlyFilesWithRowsAreWrittenAndOthersOfAnEarlierRunRemoved) {
  const auto dir = fresh_dir("diag_due");
  const auto full = sample_payload();
  ASSERT_TRUE(write_diagnosis_artifacts(dir, full));

  // The second write goes into the directory already filled by the full payload, so the LPR2 files
  // must be missing afterwards, not merely unreported.
  LprCachePayload lpr3_only;
  lpr3_only.lpr3_diagnoses = full.lpr3_diagnoses;
  lpr3_only.lpr3_raw_contacts = full.lpr3_raw_contacts;
  lpr3_only.lpr2_diagnoses = std::vector<registers::Lpr2DiagnosisRecord>{};  // present but empty
  auto written = write_diagnosis_artifacts(dir, lpr3_only);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, (std::vector<std::string>{"lpr3_diagnoses.parquet", "lpr3_raw_contacts.parquet"}));
  EXPECT_FALSE(locate_artifact(dir, "lpr2_admission_index.parquet"));
  EXPECT_FALSE(locate_artifact(dir, "lpr2_diagnoses.parquet"));

  auto none = write_diagnosis_artifacts(dir, LprCachePayload{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // With the files gone the readers return no value, which is distinct from an empty list of rows.
  EXPECT_FALSE(read_lpr3_diagnoses(dir));
  EXPECT_FALSE(read_lpr3_raw_contacts(dir));
}

TEST(DiagnosisArtifacts, RecordsReadBackEqualToThoseWritten) {
  const auto dir = fresh_dir("diag_roundtrip");
  const auto p = sample_payload();
  ASSERT_TRUE(write_diagnosis_artifacts(dir, p));
  EXPECT_EQ(read_lpr2_diagnoses_artifact(dir), p.lpr2_diagnoses);
  EXPECT_EQ(read_lpr3_diagnoses(dir), p.lpr3_diagnoses);
  EXPECT_EQ(read_lpr3_raw_contacts(dir), p.lpr3_raw_contacts);
  // An empty code is an empty, non-null cell.
  const auto table = columnar::read_parquet_table(dir / "lpr" / "lpr2_diagnoses.parquet");
  ASSERT_TRUE(table);
  EXPECT_FALSE(table->column_by_name("diagnosis_code")->is_null(1));
  // The column is declared non-nullable, so an empty code has to stay an empty string and cannot
  // be stored as null.
  EXPECT_FALSE(table->schema()->field(1).nullable);
  const auto raw = columnar::read_parquet_table(dir / "lpr" / "lpr3_raw_contacts.parquet");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->num_columns(), 17u);
  EXPECT_EQ(raw->schema()->field(16).name, "unit_admitting");
  // Read as milliseconds since 1970 this is 2019-03-04 10:11:12; a change of unit in the writer
  // would alter the stored number.
  EXPECT_EQ(raw->column_by_name("start_timestamp")->value<std::int64_t>(0), 1551694272000);
}

// Each case writes its own file by hand at the path the reader looks in, removing the previous one
// first, so that column sets the writer would not produce can be tried.
TEST(DiagnosisArtifacts, Lpr3ReadersFollowTheTolerantRules) {
  const auto dir = fresh_dir("diag_readers");
  std::filesystem::create_directories(dir / "lpr");
  const auto path = dir / "lpr" / "lpr3_diagnoses.parquet";
  // Without source_table: nothing, whatever the rows.
  write_parquet(path, {text_field("contact_id"), text_field("diagnosis_code")}, {texts({"K1"}), texts({"DA"})});
  EXPECT_FALSE(read_lpr3_diagnoses(dir));
  std::filesystem::remove(path);
  // A null code leaves its row out; an extra column is ignored; a LargeUtf8 column reads.
  write_parquet(path,
                {text_field("contact_id", true, true), text_field("diagnosis_code"), text_field("source_table"),
                 text_field("later_invalidated"), text_field("other")},
                {texts({"K1", "K2"}, true), texts({std::nullopt, "DB"}), texts({"DIAGNOSER", "DIAGNOSE"}),
                 texts({std::nullopt, "1"}), texts({"x", "y"})});
  const auto rows = read_lpr3_diagnoses(dir);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // K1 is dropped for its null code, leaving K2 as the first row. The file has no diagnosis_type
  // column, and that field reads as empty instead of failing the row.
  EXPECT_EQ((*rows)[0].contact_id, "K2");
  EXPECT_EQ((*rows)[0].later_invalidated, std::optional<std::string>("1"));
  EXPECT_FALSE((*rows)[0].diagnosis_type);
  std::filesystem::remove(path);
  // A required column of a non-text type: every row is skipped.
  write_parquet(path,
                {text_field("contact_id"), {"diagnosis_code", DataType::int64(), true, {}}, text_field("source_table")},
                {texts({"K1"}), int64s({5}), texts({"DIAGNOSER"})});
  const auto skipped = read_lpr3_diagnoses(dir);
  // A wrongly typed required column gives a present but empty list, whereas the missing
  // source_table column above gives no value at all. Callers can tell the two apart.
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->empty());
}

TEST(CostPlaceholder, OneRowPerDatedEpisodeWithEmptyCosts) {
  const auto dir = fresh_dir("cost");
  LprCachePayload p;
  // P1 crosses New Year, P2 has no dates, and P3 has only the second of the two timestamps.
  p.episodes = {
      {"P1", "P1-1", at(2003, 12, 31, 23, 30), at(2004, 1, 1, 0, 30), LprPatientType::AcuteOutpatient, 3, {}, {}},
      {"P2", "P2-1", std::nullopt, std::nullopt, LprPatientType::Inpatient, 1, {}, {}},
      {"P3", "P3-1", std::nullopt, at(2010, 6, 1), LprPatientType::Inpatient, 1, {}, {}},
  };
  auto written = write_cost_placeholder(dir, &p);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(written->files, (std::vector<std::string>{"lpr_cost_placeholder.parquet"}));
  const auto table = columnar::read_parquet_table(dir / "lpr" / "lpr_cost_placeholder.parquet");
  ASSERT_TRUE(table);
  // P2 is left out because neither timestamp can supply a year.
  ASSERT_EQ(table->num_rows(), 2);
  const std::vector<std::string> names{"person_id",     "year",         "episode_id", "patient_type",
                                       "contact_count", "tariff_group", "cost",       "price_source"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(table->schema()->field(i).name, names[i]);
  EXPECT_EQ(table->schema()->field(1).type, DataType::int32());
  EXPECT_EQ(table->schema()->field(6).type, DataType::float64());
  // The year comes from the first timestamp when there is one, so P1 counts as 2003 although it
  // ends in 2004. P3 falls back to its second timestamp, which gives 2010.
  EXPECT_EQ(table->column_by_name("year")->value<std::int32_t>(0), 2003);
  EXPECT_EQ(table->column_by_name("year")->value<std::int32_t>(1), 2010);
  EXPECT_EQ(table->column_by_name("person_id")->string_value(1), "P3");
  EXPECT_EQ(table->column_by_name("patient_type")->string_value(0), "acute_outpatient");
  EXPECT_EQ(table->column_by_name("contact_count")->value<std::int64_t>(0), 3);
  // Both rows are null here: the columns hold a place for prices, and no zero cost is written that
  // could be mistaken for a real amount.
  for (const auto* name : {"tariff_group", "cost", "price_source"}) {
    EXPECT_EQ(table->column_by_name(name)->null_count(), 2) << name;
  }
}

TEST(CostPlaceholder, NoEpisodesRemovesAnEarlierFileAndUndatedEpisodesGiveAnEmptyFile) {
  const auto dir = fresh_dir("cost_none");
  LprCachePayload undated;
  undated.episodes = {{"P2", "P2-1", std::nullopt, std::nullopt, LprPatientType::Inpatient, 1, {}, {}}};
  ASSERT_TRUE(write_cost_placeholder(dir, &undated));
  const auto table = columnar::read_parquet_table(dir / "lpr" / "lpr_cost_placeholder.parquet");
  ASSERT_TRUE(table);
  // Episodes without dates still produce a file with the full set of eight columns, just without
  // rows.
  EXPECT_EQ(table->num_rows(), 0);
  EXPECT_EQ(table->num_columns(), 8u);

  LprCachePayload empty;
  auto written = write_cost_placeholder(dir, &empty);
  ASSERT_TRUE(written);
  // A payload with no episodes at all is a different case: no file is reported, and the one
  // written above is deleted.
  EXPECT_TRUE(written->files.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "lpr" / "lpr_cost_placeholder.parquet"));
  // A null payload is accepted as well and counts as success, even when there is no earlier file
  // left to remove.
  ASSERT_TRUE(write_cost_placeholder(dir, nullptr));
}

}  // namespace
}  // namespace korvane::lpr
