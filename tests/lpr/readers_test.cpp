// The LPR2 readers, scan plans and the LPR3 contact pair join on tiny tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "lpr/lpr2_readers.h"
#include "lpr/lpr3_pairs.h"
#include "lpr_artifact_fixtures.h"
#include "lpr_fixtures.h"
#include "parquet_fixtures.h"
#include "registers/lpr2.h"
#include "registers/register_readers.h"
#include "support/test_files.h"

namespace korvane::lpr {
namespace {

namespace fs = std::filesystem;
using registers::testing::Missing;
using registers::testing::write_sas_fixture;
using testing::d;
using testing::days;
using testing::sas_day;
using testing::sas_time;
using testing::t;
using testing::text;
using testing::ts;

fs::path fresh_dir(const std::string& name) { return test_support::scratch_dir("lpr_readers_" + name); }

TEST(Lpr2ScanPlans, KeyColumnYearSourceAndErrors) {
  using registers::ColumnIndex;
  auto adm = registers::resolve_lpr2_adm_scan_columns(ColumnIndex::build({"pnr", "RECNUM", "D_INDDTO", "D_UDDTO"}),
                                                      "x/adm.sas7bdat");
  ASSERT_TRUE(adm);
  EXPECT_EQ(adm->person_id, 0u);  // lower-case pnr found
  auto both = registers::resolve_lpr2_adm_scan_columns(
      ColumnIndex::build({"person_id", "PNR", "RECNUM", "D_INDDTO", "D_UDDTO"}), "x/adm.sas7bdat");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->person_id, 1u);  // PNR before person_id
  auto diag = registers::resolve_lpr2_diag_scan_columns(ColumnIndex::build({"recnum", "C_DIAG", "C_DIAGTYPE"}),
                                                        "x/diag_2011.parquet");
  ASSERT_TRUE(diag);
  EXPECT_EQ(diag->default_year, 2011);
  EXPECT_FALSE(diag->columns.diagnosis_date.has_value());
  auto no_year = registers::resolve_lpr2_diag_scan_columns(ColumnIndex::build({"RECNUM", "C_DIAG", "C_DIAGTYPE"}),
                                                           "x/diag.parquet");
  ASSERT_TRUE(no_year);
  EXPECT_FALSE(no_year->default_year.has_value());
  // The key column is looked up before the column map.
  EXPECT_EQ(registers::resolve_lpr2_adm_scan_columns(ColumnIndex::build({"RECNUM"}), "a").error().to_string(),
            "missing column in register 'LPR2_ADM', field 'PNR / person_id'");
  EXPECT_EQ(registers::resolve_lpr2_diag_scan_columns(ColumnIndex::build({"C_DIAG"}), "a").error().to_string(),
            "missing column in register 'LPR2_DIAG', field 'RECNUM / recnum'");
}

TEST(Lpr2Readers, FailingFileIsNamedAndRowsFollowFileOrder) {
  const fs::path dir = fresh_dir("adm");
  const std::vector<registers::testing::SasFixtureColumn> cols = {t("PNR"), t("RECNUM"), d("D_INDDTO"), d("D_UDDTO")};
  // 300 rows so a file spans more than the 256 sink shards.
  std::vector<std::vector<registers::testing::SasFixtureCell>> rows;
  for (int i = 0; i < 300; ++i) {
    rows.push_back({text("P" + std::to_string(i)), text("R" + std::to_string(i)), sas_day(days(2015, 1, 1) + i),
                    Missing{}});
  }
  ASSERT_EQ(write_sas_fixture((dir / "a1.sas7bdat").string(), cols, rows), "");
  ASSERT_EQ(write_sas_fixture((dir / "a3.sas7bdat").string(), cols, {{text("Q"), text("S"), Missing{}, sas_day(0)}}),
            "");
  { std::ofstream(dir / "a2.parquet") << "not a parquet file"; }

  auto ok = read_lpr2_admissions({dir / "a1.sas7bdat", dir / "a3.sas7bdat"}, "", nullptr, nullptr);
  ASSERT_TRUE(ok) << ok.error().to_string();
  ASSERT_EQ(ok->contacts.size(), 301u);
  const std::vector<LprContact> contacts = ok->contacts.take();
  ASSERT_EQ(contacts.size(), 301u);
  EXPECT_TRUE(ok->contacts.empty());
  for (int i = 0; i < 300; ++i) ASSERT_EQ(contacts[i].contact_id, "R" + std::to_string(i));  // row order
  EXPECT_EQ(contacts[300].person_id, "Q");
  EXPECT_EQ(contacts[300].patient_type, LprPatientType::Inpatient);
  EXPECT_FALSE(contacts[300].start.has_value());  // discharge date only
  EXPECT_EQ(contacts[300].end, (registers::DateTime{*registers::date_from_epoch_days(0), 0}));
  ASSERT_NE(ok->lookup.find("S"), nullptr);
  EXPECT_FALSE(ok->lookup.find("S")->admission_date.has_value());

  // A RECNUM in two files: both rows are contacts, and the lookup holds the
  // person and admission date of the earlier file in list order.
  ASSERT_EQ(write_sas_fixture((dir / "a4.sas7bdat").string(), cols,
                              {{text("Q2"), text("R7"), sas_day(days(2016, 1, 1)), Missing{}}}),
            "");
  for (const auto& order : {std::vector<fs::path>{dir / "a1.sas7bdat", dir / "a4.sas7bdat"},
                            std::vector<fs::path>{dir / "a4.sas7bdat", dir / "a1.sas7bdat"}}) {
    auto both = read_lpr2_admissions(order, "", nullptr, nullptr);
    ASSERT_TRUE(both) << both.error().to_string();
    EXPECT_EQ(both->contacts.size(), 301u);
    const auto* r7 = both->lookup.find("R7");
    ASSERT_NE(r7, nullptr);
    const bool a1_first = order.front().filename() == "a1.sas7bdat";
    EXPECT_EQ(r7->person_id, a1_first ? "P7" : "Q2");
    EXPECT_EQ(r7->admission_date, *registers::date_from_epoch_days(a1_first ? days(2015, 1, 1) + 7 : days(2016, 1, 1)));
  }

  StepSpan span;
  const auto failed =
      read_lpr2_admissions({dir / "a1.sas7bdat", dir / "a2.parquet", dir / "a3.sas7bdat"}, "", nullptr, &span);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with(
      "failed to read LPR SAS7BDAT: io boundary error: kind=lpr2_admissions_sas_read path=" +
      (dir / "a2.parquet").string() + " source=io error in register 'LPR2_ADM'"))
      << failed.error().to_string();

  // Every file that is not Parquet is opened as SAS7BDAT.
  { std::ofstream(dir / "v.csv") << "PNR,RECNUM,D_AMBDTO\n"; }
  const auto csv = read_lpr2_visits({dir / "v.csv"}, "", nullptr, {}, nullptr);
  ASSERT_FALSE(csv);
  EXPECT_NE(csv.error().to_string().find("field 'sas_open' (kind=sas_open path=" + (dir / "v.csv").string()),
            std::string::npos)
      << csv.error().to_string();
  EXPECT_TRUE(read_lpr2_visits({}, "", nullptr, {}, nullptr)->contacts.empty());
}

// A file's failure carries the register error as it stands: an open
// failure under "parquet_read" or "sas_open", a column map's error
// unchanged, a SAS scan's error carried from the reader.
TEST(Lpr2Readers, FailuresCarryTheRegisterErrorAsItStands) {
  using registers::testing::FixtureColumn;
  const fs::path dir = fresh_dir("failures");
  fs::create_directories(dir);
  const std::vector<registers::testing::SasFixtureColumn> cols = {t("PNR"), t("RECNUM"), d("D_INDDTO"), d("D_UDDTO")};
  // Enough rows of long, varied texts to fill many compressed pages.
  std::vector<std::vector<registers::testing::SasFixtureCell>> rows;
  for (int i = 0; i < 4000; ++i) {
    rows.push_back({text("P" + std::to_string(i * 7919)), text("R" + std::to_string(i * 104729)),
                    sas_day(days(2015, 1, 1) + i % 300), Missing{}});
  }
  ASSERT_EQ(write_sas_fixture((dir / "damaged.sas7bdat").string(), cols, rows), "");
  {
    // The compressed rows in the second half of a page in the middle of the
    // file overwritten (pages of 4 KiB after a header of 8 KiB; a page's
    // rows lie at its end, behind the pointers at its start): the file
    // opens, its scan fails.
    std::fstream f(dir / "damaged.sas7bdat", std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_GT(fs::file_size(dir / "damaged.sas7bdat"), 8192u + 21 * 4096u);
    f.seekp(8192 + 20 * 4096 + 2048);
    const std::string junk(2000, '\xFF');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  ASSERT_EQ(write_sas_fixture((dir / "no_discharge.sas7bdat").string(), {t("PNR"), t("RECNUM"), d("D_INDDTO")},
                              {{text("P"), text("R"), sas_day(0)}}),
            "");
  registers::testing::write_fixture(dir / "no_discharge.parquet",
                                    {FixtureColumn{"PNR", registers::testing::utf8({"P"})},
                                     FixtureColumn{"RECNUM", registers::testing::utf8({"R"})},
                                     FixtureColumn{"D_INDDTO", registers::testing::date32({0})}});
  { std::ofstream(dir / "garbage.parquet") << "not a parquet file"; }

  const auto prefix = [](const fs::path& p) {
    return "failed to read LPR SAS7BDAT: io boundary error: kind=lpr2_admissions_sas_read path=" + p.string() +
           " source=";
  };
  const struct {
    std::string file;
    std::string source;  // the start of the register error's text
  } cases[] = {
      {"no_discharge.sas7bdat", "missing column in register 'LPR2_ADM', field 'D_UDDTO'"},
      {"no_discharge.parquet", "missing column in register 'LPR2_ADM', field 'D_UDDTO'"},
      {"garbage.parquet", "io error in register 'LPR2_ADM', field 'parquet_read' (kind=parquet_read path=" +
                              (dir / "garbage.parquet").string() + " register=LPR2_ADM source="},
      {"damaged.sas7bdat", "io error in register 'unknown', field 'sas7bdat' ("},
  };
  for (const auto& c : cases) {
    const auto failed = read_lpr2_admissions({dir / c.file}, "", nullptr, nullptr);
    ASSERT_FALSE(failed) << c.file;
    const std::string text = failed.error().to_string();
    EXPECT_TRUE(text.starts_with(prefix(dir / c.file) + c.source)) << c.file << ": " << text;
    EXPECT_EQ(text.find("decoder_fatal"), std::string::npos) << c.file << ": " << text;
  }
  // A missing column is the whole of the error.
  EXPECT_EQ(read_lpr2_admissions({dir / "no_discharge.parquet"}, "", nullptr, nullptr).error().to_string(),
            prefix(dir / "no_discharge.parquet") + "missing column in register 'LPR2_ADM', field 'D_UDDTO'");

  // The single-file readers word their failures alike; a file that is not
  // Parquet, a CSV file too, is opened as SAS7BDAT.
  { std::ofstream(dir / "diag.csv") << "RECNUM\n1\n"; }
  const auto recnums = registers::read_lpr2_diag_recnums(dir / "garbage.parquet");
  ASSERT_FALSE(recnums);
  EXPECT_TRUE(recnums.error().to_string().starts_with("io error in register 'LPR2_DIAG', field 'parquet_read' "
                                                      "(kind=parquet_read path="))
      << recnums.error().to_string();
  const auto csv = registers::read_lpr2_diag_recnums(dir / "diag.csv");
  ASSERT_FALSE(csv);
  EXPECT_TRUE(csv.error().to_string().starts_with("io error in register 'LPR2_DIAG', field 'sas_open' "
                                                  "(kind=sas_open path=" + (dir / "diag.csv").string()))
      << csv.error().to_string();
}

TEST(Lpr2Readers, DiagnosisFiltersAndRecnumLists) {
  const fs::path dir = fresh_dir("diag");
  ASSERT_EQ(write_sas_fixture((dir / "g.sas7bdat").string(), {t("RECNUM"), t("C_DIAG"), t("C_DIAGTYPE")},
                              {{text("R1"), text("DA"), text("A")},
                               {Missing{}, text("DB"), text("A")},
                               {text("R2"), Missing{}, text("B")},
                               {text(" R1"), text("DC"), text("A")}}),
            "");
  const auto all = read_lpr2_diagnoses({dir / "g.sas7bdat"}, nullptr, nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
  registers::RecnumSet only_r1 = {"R1"};
  const auto some = read_lpr2_diagnoses({dir / "g.sas7bdat"}, &only_r1, nullptr);
  ASSERT_TRUE(some);
  // R1 kept; an empty RECNUM passes a SAS7BDAT filter; R2 dropped. (The SAS
  // decoder trims text cells, so " R1" reads as R1.)
  EXPECT_EQ(some->size(), 3u);
  registers::RecnumSet none;
  EXPECT_EQ(read_lpr2_diagnoses({dir / "g.sas7bdat"}, &none, nullptr)->size(), 1u);
  const auto lists = read_lpr2_diagnosis_recnums({dir / "g.sas7bdat", dir / "g.sas7bdat"});
  ASSERT_TRUE(lists);
  ASSERT_EQ(lists->size(), 2u);
  EXPECT_EQ((*lists)[0], (std::vector<std::string>{"R1", "", "R2", "R1"}));
  const auto failed = read_lpr2_diagnosis_recnums({dir / "g.sas7bdat", dir / "missing.sas7bdat"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("kind=lpr2_diagnosis_recnums_sas_read path=" +
                                            (dir / "missing.sas7bdat").string()),
            std::string::npos);
}

// Many diagnosis files read side by side: the rows come in file-then-row
// order, the join counts every decoded row once, and of several failing files
// the first in the list is named, however the reads were scheduled.
TEST(Lpr2Readers, DiagnosisFilesReadTogetherKeepFileOrder) {
  const fs::path dir = fresh_dir("diag_many");
  PathList files;
  std::vector<std::string> expected;
  for (int f = 0; f < 12; ++f) {
    std::vector<std::vector<registers::testing::SasFixtureCell>> rows;
    for (int i = 0; i < 40 + f * 23; ++i) {
      const std::string recnum = "R" + std::to_string((f * 7 + i) % 50);
      rows.push_back({text(recnum), text("D" + std::to_string(f) + "_" + std::to_string(i)), text("A")});
      if ((f * 7 + i) % 50 < 30) expected.push_back("D" + std::to_string(f) + "_" + std::to_string(i));
    }
    files.push_back(dir / ("g" + std::to_string(f) + ".sas7bdat"));
    ASSERT_EQ(write_sas_fixture(files.back().string(), {t("RECNUM"), t("C_DIAG"), t("C_DIAGTYPE")}, rows), "");
  }
  // R0..R29 occur in the files, R50..R54 in none.
  std::vector<std::string> keys;
  for (int r = 0; r < 30; ++r) keys.push_back("R" + std::to_string(r));
  for (int r = 50; r < 55; ++r) keys.push_back("R" + std::to_string(r));
  registers::TextIndex admitted;
  for (const auto& k : keys) admitted.insert(k);
  registers::Lpr2DiagnosisJoin join(admitted);
  const auto rows = read_lpr2_diagnoses(files, nullptr, nullptr, &join);
  ASSERT_TRUE(rows) << rows.error().to_string();
  std::vector<std::string> codes;
  for (const auto& r : *rows) codes.emplace_back(r.diagnosis_code);
  EXPECT_EQ(codes, expected);
  std::uint64_t total = 0;
  for (int f = 0; f < 12; ++f) total += static_cast<std::uint64_t>(40 + f * 23);
  EXPECT_EQ(join.rows(), total);
  EXPECT_EQ(join.unmatched(), total - expected.size());
  EXPECT_EQ(join.admitted_without_rows(), 5u);

  // Files 3 and 6 onwards fail: file 3 is named on every run.
  PathList failing = files;
  for (std::size_t f = 3; f < failing.size(); ++f) {
    if (f == 3 || f >= 6) failing[f] = dir / ("missing" + std::to_string(f) + ".sas7bdat");
  }
  for (int run = 0; run < 20; ++run) {
    const auto failed = read_lpr2_diagnoses(failing, nullptr, nullptr);
    ASSERT_FALSE(failed);
    ASSERT_NE(failed.error().to_string().find("path=" + (dir / "missing3.sas7bdat").string() + " "),
              std::string::npos)
        << failed.error().to_string();
  }
}

// With the join, a diagnosis row is kept or dropped on its RECNUM before the
// rest of it is decoded. The rows kept must be those the admitted-set rule
// keeps, whatever the RECNUM cell holds: padded, blank, missing, a number; in
// Parquet also a blank code, which drops the row before the join counts it.
TEST(Lpr2Readers, DiagnosisJoinKeepsWhatTheAdmittedSetKeeps) {
  const fs::path dir = fresh_dir("diag_join_rule");
  using registers::testing::SasFixtureColumn;
  const SasFixtureColumn number{"RECNUM", false, 8, {}};
  ASSERT_EQ(write_sas_fixture((dir / "text.sas7bdat").string(), {t("RECNUM"), t("C_DIAG"), t("C_DIAGTYPE")},
                              {{text("R1"), text("DA"), text("A")},
                               {text("  R1  "), text("DB"), text("B")},
                               {text("R9"), text("DC"), text("A")},
                               {text("   "), text("DD"), text("A")},
                               {Missing{}, text("DE"), Missing{}},
                               {text("R2"), text("  "), text("A")},
                               {text("\xC3\x98" "2"), text("DF"), text("A")},
                               {text("R\xC3\x86" "9"), text("DG"), text("A")}}),
            "");
  ASSERT_EQ(write_sas_fixture((dir / "number.sas7bdat").string(), {number, t("C_DIAG"), t("C_DIAGTYPE")},
                              {{12.0, text("NA"), text("A")}, {13.0, text("NB"), text("A")},
                               {Missing{}, text("NC"), text("A")}}),
            "");
  artifact_testing::write_parquet(dir / "text.parquet",
                         {{"RECNUM", columnar::DataType::utf8(), true, {}},
                          {"C_DIAG", columnar::DataType::utf8(), true, {}},
                          {"C_DIAGTYPE", columnar::DataType::utf8(), true, {}}},
                         {artifact_testing::texts({"R1", " R1", "R9", " ", std::nullopt, "R2", "R2"}),
                          artifact_testing::texts({"PA", "PB", "PC", "PD", "PE", " ", "PG"}),
                          artifact_testing::texts({"A", "A", "A", "A", "A", "A", std::nullopt})});
  artifact_testing::write_parquet(dir / "number.parquet",
                         {{"RECNUM", columnar::DataType::int64(), true, {}},
                          {"C_DIAG", columnar::DataType::utf8(), true, {}},
                          {"C_DIAGTYPE", columnar::DataType::utf8(), true, {}}},
                         {artifact_testing::int64s({12, 13, std::nullopt}), artifact_testing::texts({"QA", "QB", "QC"}),
                          artifact_testing::texts({"A", "A", "A"})});
  // Keys that are not plain ASCII are looked up after the row is decoded.
  const std::vector<std::string> keys = {"R1", "R2", "R3", "12", "\xC3\x98" "2"};
  registers::TextIndex index;
  registers::RecnumSet set;
  for (const auto& k : keys) index.insert(k), set.insert(k);

  struct Case {
    std::string file;
    std::vector<std::string> codes;  // kept rows
    std::uint64_t rows, unmatched, admitted_without_rows;
  };
  const Case cases[] = {
      {"text.sas7bdat", {"DA", "DB", "DD", "DE", "", "DF"}, 8, 4, 2},
      {"number.sas7bdat", {"NA", "NC"}, 3, 2, 4},
      // Parquet RECNUMs are looked up as they stand (" R1" is not R1); rows with
      // a blank RECNUM or code are not counted.
      {"text.parquet", {"PA", "PG"}, 4, 2, 3},
      {"number.parquet", {"QA"}, 2, 1, 4},
  };
  for (const auto& c : cases) {
    registers::Lpr2DiagnosisJoin join(index);
    const auto joined = read_lpr2_diagnoses({dir / c.file}, nullptr, nullptr, &join);
    ASSERT_TRUE(joined) << c.file << ": " << joined.error().to_string();
    const auto by_set = read_lpr2_diagnoses({dir / c.file}, &set, nullptr);
    ASSERT_TRUE(by_set) << c.file << ": " << by_set.error().to_string();
    EXPECT_EQ(*joined, *by_set) << c.file;
    std::vector<std::string> codes;
    for (const auto& r : *joined) codes.emplace_back(r.diagnosis_code);
    EXPECT_EQ(codes, c.codes) << c.file;
    EXPECT_EQ(join.rows(), c.rows) << c.file;
    EXPECT_EQ(join.unmatched(), c.unmatched) << c.file;
    EXPECT_EQ(join.admitted_without_rows(), c.admitted_without_rows) << c.file;
  }
}

// A file of many pages is scanned on several threads, each passing rows of
// RECNUMs surely outside the join over before decoding them: the rows kept
// and the join's counts must be those of the admitted-set rule.
TEST(Lpr2Readers, DiagnosisJoinOverManyPagesCountsEveryRowOnce) {
  const fs::path dir = fresh_dir("diag_join_pages");
  std::vector<std::vector<registers::testing::SasFixtureCell>> rows;
  registers::TextIndex index;
  registers::RecnumSet set;
  std::uint64_t expected_unmatched = 0;
  std::vector<std::string> expected_codes;
  for (int i = 0; i < 30000; ++i) {
    const std::string recnum = "R" + std::to_string(i % 7000);
    if (i < 7000 && i % 9 == 0) index.insert(*set.insert(recnum).first);
    rows.push_back({text(i % 5 == 0 ? "  " + recnum + " " : recnum), text("D" + std::to_string(i)), text("A")});
  }
  for (int i = 0; i < 30000; ++i) {
    if (set.contains("R" + std::to_string(i % 7000))) expected_codes.push_back("D" + std::to_string(i));
    else ++expected_unmatched;
  }
  ASSERT_EQ(write_sas_fixture((dir / "many.sas7bdat").string(), {t("RECNUM"), t("C_DIAG"), t("C_DIAGTYPE")}, rows),
            "");
  registers::Lpr2DiagnosisJoin join(index);
  const auto joined = read_lpr2_diagnoses({dir / "many.sas7bdat"}, nullptr, nullptr, &join);
  ASSERT_TRUE(joined) << joined.error().to_string();
  std::vector<std::string> codes;
  for (const auto& r : *joined) codes.emplace_back(r.diagnosis_code);
  EXPECT_EQ(codes, expected_codes);
  EXPECT_EQ(join.rows(), 30000u);
  EXPECT_EQ(join.unmatched(), expected_unmatched);
  EXPECT_EQ(join.admitted_without_rows(), 0u);
  const auto by_set = read_lpr2_diagnoses({dir / "many.sas7bdat"}, &set, nullptr);
  ASSERT_TRUE(by_set) << by_set.error().to_string();
  EXPECT_EQ(*joined, *by_set);
}

// Admissions and visits are dropped on the person cell before the rest is
// decoded: padded ids are trimmed first, a visit without a person is kept or
// dropped on its year alone, and both formats keep the same rows, with the
// filter's flat person index or without it.
TEST(Lpr2Readers, PersonFilterOnAdmissionsAndVisits) {
  const fs::path dir = fresh_dir("person_first");
  const std::int64_t day = days(2015, 3, 1);
  const std::int64_t late = days(2030, 3, 1);
  ASSERT_EQ(write_sas_fixture((dir / "adm.sas7bdat").string(), {t("PNR"), t("RECNUM"), d("D_INDDTO"), d("D_UDDTO")},
                              {{text("P1"), text("A1"), sas_day(day), sas_day(day)},
                               {text(" P1  "), text("A2"), sas_day(day), Missing{}},
                               {text("P2"), text("A3"), sas_day(day), sas_day(day)},
                               {text("   "), text("A4"), sas_day(day), sas_day(day)},
                               {Missing{}, text("A5"), sas_day(day), sas_day(day)},
                               {text("P1"), text("A6"), sas_day(late), sas_day(late)}}),
            "");
  ASSERT_EQ(write_sas_fixture((dir / "bes.sas7bdat").string(), {t("PNR"), t("RECNUM"), d("D_AMBDTO")},
                              {{text("P1"), text("B1"), sas_day(day)},
                               {text("P2"), text("B2"), sas_day(day)},
                               {text("  "), text("B3"), sas_day(day)},
                               {Missing{}, text("B4"), sas_day(late)},
                               {text(" P1"), text("B5"), sas_day(day)}}),
            "");
  using columnar::DataType;
  artifact_testing::write_parquet(
      dir / "adm.parquet",
      {{"PNR", DataType::utf8(), true, {}}, {"RECNUM", DataType::utf8(), true, {}},
       {"D_INDDTO", DataType::date32(), true, {}}, {"D_UDDTO", DataType::date32(), true, {}}},
      {artifact_testing::texts({"P1", " P1  ", "P2", "   ", std::nullopt, "P1"}),
       artifact_testing::texts({"A1", "A2", "A3", "A4", "A5", "A6"}),
       registers::testing::date32({day, day, day, day, day, late}),
       registers::testing::date32({day, std::nullopt, day, day, day, late})});
  artifact_testing::write_parquet(dir / "bes.parquet",
                                  {{"PNR", DataType::utf8(), true, {}}, {"RECNUM", DataType::utf8(), true, {}},
                                   {"D_AMBDTO", DataType::date32(), true, {}}},
                                  {artifact_testing::texts({"P1", "P2", "  ", std::nullopt, " P1"}),
                                   artifact_testing::texts({"B1", "B2", "B3", "B4", "B5"}),
                                   registers::testing::date32({day, day, day, late, day})});
  const registers::PersonSet persons{"P1"};
  registers::EventKeepFilter filter{std::nullopt, 2020, std::nullopt, std::nullopt, &persons, nullptr, nullptr};
  const registers::EventPersonIndex index = registers::EventPersonIndex::build(&persons, nullptr);
  registers::EventKeepFilter indexed = filter;
  indexed.index = &index;
  for (const auto* f : {&filter, &indexed}) {
    for (const std::string ext : {".sas7bdat", ".parquet"}) {
      const auto adm = registers::read_lpr2_admissions(dir / ("adm" + ext), f);
      ASSERT_TRUE(adm) << ext << ": " << adm.error().to_string();
      std::vector<std::string> recnums;
      for (const auto& r : *adm) recnums.push_back(r.recnum.str() + "=" + r.person_id.str());
      EXPECT_EQ(recnums, (std::vector<std::string>{"A1=P1", "A2=P1"})) << ext;
      const auto bes = registers::read_lpr2_visits(dir / ("bes" + ext), f);
      ASSERT_TRUE(bes) << ext << ": " << bes.error().to_string();
      recnums.clear();
      for (const auto& r : *bes) recnums.push_back(r.recnum.str() + "=" + r.person_id.value_or("-"));
      EXPECT_EQ(recnums, (std::vector<std::string>{"B1=P1", "B3=-", "B5=P1"})) << ext;
    }
  }
}

TEST(Lpr3Join, CountersDuplicatesAndLeftJoin) {
  const fs::path dir = fresh_dir("join");
  const std::int64_t day = days(2019, 6, 1);
  ASSERT_EQ(write_sas_fixture((dir / "KONTAKTER.sas7bdat").string(),
                              {t("DW_EK_KONTAKT"), t("PNR"), d("DATO_START"), ts("DATOTIDSPUNKT_START")},
                              {{text("K1"), text("P"), sas_day(day), Missing{}},
                               {text("K1"), text("P"), sas_day(day), sas_time(day, 60)},
                               {text("  "), text("P"), sas_day(day), Missing{}},
                               {text("K2"), text("P"), sas_day(day), Missing{}}}),
            "");
  ASSERT_EQ(write_sas_fixture((dir / "KONTAKT.sas7bdat").string(),
                              {t("DW_EK_KONTAKT"), ts("KONT_STARTTIDSPUNKT"), ts("KONT_SLUTTIDSPUNKT"),
                               t("INDBERETNINGSSYSTEM")},
                              {{text("K1"), sas_time(day, 100), sas_time(day, 200), text("first")},
                               {text("K1"), sas_time(day, 300), Missing{}, Missing{}},
                               {text("K9"), sas_time(day, 1), sas_time(day, 2), text("other")}}),
            "");
  const auto r = read_lpr3_contact_pair(dir / "KONTAKTER.sas7bdat", dir / "KONTAKT.sas7bdat", nullptr);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->stats, (Lpr3ContactPairStats{3, 2, 1, 1}));
  ASSERT_EQ(r->contacts.size(), 3u);
  // Both K1 rows take the last K1 KONTAKT row, all three values together.
  EXPECT_EQ(r->contacts[0].start_timestamp, (registers::DateTime{*registers::date_from_epoch_days(day), 300}));
  EXPECT_FALSE(r->contacts[0].end_timestamp.has_value());
  EXPECT_FALSE(r->contacts[0].reporting_system.has_value());
  EXPECT_EQ(r->contacts[1].start_timestamp, (registers::DateTime{*registers::date_from_epoch_days(day), 60}));
  // K2 has no KONTAKT row: unchanged.
  EXPECT_EQ(r->contacts[2].contact_id, "K2");
  EXPECT_FALSE(r->contacts[2].start_timestamp.has_value());

  // No kept KONTAKTER row: KONTAKT is never opened.
  ASSERT_EQ(write_sas_fixture((dir / "EMPTY.sas7bdat").string(), {t("DW_EK_KONTAKT"), t("PNR")}, {}), "");
  const auto empty = read_lpr3_contact_pair(dir / "EMPTY.sas7bdat", dir / "absent.sas7bdat", nullptr);
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_TRUE(empty->contacts.empty());
  EXPECT_EQ(empty->stats, Lpr3ContactPairStats{});

  // Two CSV files take the SAS7BDAT road and fail to open.
  const auto csv = read_lpr3_contact_pair(dir / "a.csv", dir / "b.csv", nullptr);
  ASSERT_FALSE(csv);
  EXPECT_EQ(csv.error().field(), "sas_open");
  EXPECT_EQ(csv.error().register_name(), "LPR3_KONTAKTER");
}

}  // namespace
}  // namespace korvane::lpr
