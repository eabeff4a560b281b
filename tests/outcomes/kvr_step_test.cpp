/*
 * Runs build_kvr_outcomes on small planted inputs and checks the files and counts it produces.
 * Helpers at the top write cohort and LPR tables as parquet or build the same kind of records in
 * memory as a cache payload. A test then picks a configuration, runs the step into its own
 * temporary directory and reads the outcome files back. Tables must be written before the step
 * runs, since it looks for them under the output directory. Expected counts and dates depend on
 * the planted rows, so a change to the shared payload or cohort has to be carried through to the
 * assertions.
 */
#include "outcomes/kvr_step.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "artifacts/artifact_catalog.h"
#include "artifacts/artifact_writer.h"
#include "columnar/builder.h"
#include "columnar/parquet_reader.h"
#include "columnar/record_batch.h"
#include "support/test_files.h"

namespace korvane::outcomes {
namespace {

using registers::Date;
using registers::DateTime;
namespace fs = std::filesystem;

// The result of make_date is dereferenced unchecked, so pass only dates that exist in the
// calendar.
Date d(int y, int m, int day) { return *registers::make_date(y, m, day); }
// The time is held as seconds of the day: hour 10 becomes 36000.
DateTime at(int y, int m, int day, int hour) { return DateTime{d(y, m, day), hour * 3600}; }
// Narrowed to 32 bits because the Date32 columns are written and read back as int32 day numbers.
std::int32_t days(const Date& date) { return static_cast<std::int32_t>(registers::epoch_days(date)); }

using korvane::test_support::slurp;

// Owns a fresh directory for the length of a scope and deletes it with all its content at the end,
// so anything needed later must be read out before the object goes.
class TempDir {
 public:
  TempDir() {
    // The process id keeps test processes running at the same time apart, and the counter does the
    // same for several directories within one process.
    path_ = fs::temp_directory_path() / ("korvane_kvr_step_" + std::to_string(::getpid()) + "_" +
                                         std::to_string(counter_++));
    // Process ids are reused, so a directory left by an earlier aborted run could carry the same
    // name; its files would otherwise mix with this test's.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Fields and columns are matched by position, so both lists need the same order. The function
// returns void because the ASSERT macros leave it with a plain return. Such a failure ends this
// helper only: the calling test is marked failed but runs on.
void write_table(const fs::path& path, std::vector<columnar::Field> fields, std::vector<columnar::ArrayPtr> columns) {
  auto schema = columnar::make_schema(std::move(fields));
  auto writer = artifacts::open_report_parquet_writer(path, schema);
  ASSERT_TRUE(writer) << writer.error().to_string();
  auto batch = columnar::RecordBatch::make(schema, std::move(columns));
  ASSERT_TRUE(batch) << batch.error().to_string();
  ASSERT_TRUE(artifacts::write_report_parquet_batch(*writer, *batch));
  // Parquet keeps its metadata in a footer at the end of the file, so the table can't be read back
  // until the writer is closed.
  ASSERT_TRUE(artifacts::close_report_parquet_writer(*writer));
}

columnar::ArrayPtr texts(const std::vector<std::optional<std::string>>& values) {
  columnar::StringBuilder b;
  // A missing value is appended as a null and not skipped, which keeps row n of this column in
  // line with row n of the others. The builders below do the same.
  for (const auto& v : values) v ? b.append(*v) : b.append_null();
  return b.finish();
}

columnar::ArrayPtr dates(const std::vector<std::optional<Date>>& values) {
  columnar::Date32Builder b;
  for (const auto& v : values) v ? b.append(days(*v)) : b.append_null();
  return b.finish();
}

columnar::ArrayPtr ints(const std::vector<std::optional<std::int32_t>>& values) {
  columnar::Int32Builder b;
  for (const auto& v : values) v ? b.append(*v) : b.append_null();
  return b.finish();
}

columnar::ArrayPtr timestamps(const std::vector<std::optional<DateTime>>& values) {
  columnar::TimestampBuilder b(columnar::TimeUnit::Milli);
  for (const auto& v : values) {
    // Days and seconds are joined before scaling to milliseconds: day 1 at 10:00 gives (86400 +
    // 36000) * 1000 = 122400000.
    v ? b.append((registers::epoch_days(v->date) * 86400 + v->seconds_of_day) * 1000) : b.append_null();
  }
  return b.finish();
}

// One row of the planted cohort. Sex may be missing and is then written as null; the birth date is
// required here because the follow-up tables are checked by birth year.
struct BaseChild {
  std::string person;
  std::optional<std::int32_t> sex;
  Date birth;
};

// cohort/cohort_base.parquet with the columns the outcome step reads (the
// real file has more; readers find theirs by name).
void write_cohort_base(const fs::path& output_dir, const std::vector<BaseChild>& children, Date reference) {
  // One vector per column, filled in step so that index n is the same child in each. The reference
  // date is repeated for all children.
  std::vector<std::optional<std::string>> ids;
  std::vector<std::optional<Date>> refs;
  std::vector<std::optional<std::int32_t>> sexes;
  std::vector<std::optional<Date>> births;
  for (const auto& c : children) {
    ids.push_back(c.person);
    refs.push_back(reference);
    sexes.push_back(c.sex);
    births.push_back(c.birth);
  }
  using columnar::DataType;
  // The age column is all null: a vector of optionals made from a size alone holds that many empty
  // values.
  write_table(output_dir / "cohort" / "cohort_base.parquet",
              {{"person_id", DataType::utf8(), false, {}},
               {"reference_date", DataType::date32(), false, {}},
               {"sex", DataType::int32(), true, {}},
               {"age", DataType::int32(), true, {}},
               {"birth_date", DataType::date32(), true, {}}},
              {texts(ids), dates(refs), ints(sexes), ints(std::vector<std::optional<std::int32_t>>(ids.size())),
               dates(births)});
}

// Writes a table with a single row, for the child who died. The censor date equals the death date
// and emigration stays null. The other children get no row at all, and the follow-up test expects
// them to count as observed up to the reference date.
void write_cohort_censoring_death(const fs::path& output_dir, const std::string& person, Date birth, Date death) {
  using columnar::DataType;
  columnar::BooleanBuilder eligible;
  eligible.append(true);
  write_table(output_dir / "cohort" / "cohort_censoring.parquet",
              {{"person_id", DataType::utf8(), false, {}},
               {"index_date", DataType::date32(), false, {}},
               {"eligible_resident", DataType::boolean(), false, {}},
               {"death_date", DataType::date32(), true, {}},
               {"emigration_date", DataType::date32(), true, {}},
               {"censor_date", DataType::date32(), true, {}},
               {"censor_reason", DataType::utf8(), false, {}}},
              {texts({person}), dates({birth}), eligible.finish(), dates({death}), dates({std::nullopt}),
               dates({death}), texts({"Death"})});
}

// Names all six LPR files, which marks both LPR2 and LPR3 as configured. The kvr settings keep
// their defaults; tests change the returned copy, for example by resetting a path to switch one
// register off.
config::PipelineConfig lpr_config() {
  config::PipelineConfig cfg;
  config::LprComponentConfig lpr;
  lpr.lpr2_admissions_path = "lpr_adm.parquet";
  lpr.lpr2_diagnoses_path = "lpr_diag.parquet";
  lpr.lpr3_kontakter_path = "kontakter.parquet";
  lpr.lpr3_kontakt_path = "kontakt.parquet";
  lpr.lpr3_diagnoser_path = "diagnoser.parquet";
  lpr.lpr3_diagnose_path = "diagnose.parquet";
  cfg.components.lpr = lpr;
  return cfg;
}

// The callers here leave the date out, so a diagnosis gets its date and its person through recnum
// from the admission index.
registers::Lpr2DiagnosisRecord lpr2(std::string recnum, std::string code, std::optional<Date> date = std::nullopt) {
  registers::Lpr2DiagnosisRecord r;
  r.recnum = std::move(recnum);
  r.diagnosis_code = std::move(code);
  r.diagnosis_date = date;
  return r;
}

registers::Lpr3DiagnosisRecord lpr3(std::string contact, std::string code) {
  registers::Lpr3DiagnosisRecord r;
  r.contact_id = std::move(contact);
  r.diagnosis_code = std::move(code);
  r.source_table = "DIAGNOSER";
  return r;
}

// The contact ends at the moment it starts. Its id is what an LPR3 diagnosis refers to.
lpr::LprContact unified(std::string person, std::string id, DateTime start) {
  lpr::LprContact c;
  c.person_id = std::move(person);
  c.contact_id = std::move(id);
  c.source = lpr::LprContactSource::Contacts;
  c.start = start;
  c.end = start;
  c.patient_type = lpr::LprPatientType::Inpatient;
  return c;
}

lpr::LprEpisode inpatient_episode(std::string person, DateTime start, DateTime end) {
  lpr::LprEpisode e;
  e.person_id = std::move(person);
  // Built from the stored field because the parameter has just been moved from.
  e.episode_id = e.person_id.str() + "-1";
  e.start = start;
  e.end = end;
  e.patient_type = lpr::LprPatientType::Inpatient;
  e.contact_count = 1;
  e.sources = {lpr::LprContactSource::Contacts};
  return e;
}

// The planted evidence: what each child should come out as.
lpr::LprCachePayload planted_payload() {
  lpr::LprCachePayload p;
  // R5 has no date and R6 only a blank person, to plant one undated and one personless diagnosis.
  p.lpr2_admission_index = lpr::Lpr2AdmissionLookup::of_rows({
      {"R1", "P01", d(2016, 5, 1)},
      {"R2", "P01", d(2017, 2, 2)},
      {"R3", "P03", d(2014, 8, 8)},
      {"R4", "P04", d(2015, 1, 1)},
      {"R5", "P05", std::nullopt},
      {"R6", " ", d(2015, 1, 1)},
  });
  p.lpr2_diagnoses = std::vector<registers::Lpr2DiagnosisRecord>{
      lpr2("R2", "DE22"),      // P01 endocrine, later
      lpr2("R1", "DJ450"),     // P01 respiratory, first
      lpr2("R3", "DQ20"),      // P03 congenital, same date as the next row
      lpr2("R3", "DD57"),      // P03 blood: the smaller code gives the chapter
      lpr2("R4", "DZ00"),      // P04 unmapped
      lpr2("R4", " DZ00 "),    // unmapped, counted with DZ00
      lpr2("R4", "dz00"),      // unmapped, its own record
      lpr2("R4", "  "),        // blank code: no evidence row at all
      lpr2("R5", "DK50"),      // P05 undated
      lpr2("R6", "DJ45"),      // relevant, but no person
      lpr2("R9", "DJ45"),      // unknown admission
  };
  // C1 belongs to P02 and starts at 10:00, inside that child's episode below. C2 belongs to P06,
  // who has no episode, so its equally relevant code yields no evidence when episodes are the
  // source.
  p.lpr3_diagnoses = std::vector<registers::Lpr3DiagnosisRecord>{lpr3("C1", "DG40"), lpr3("C2", "DG40")};
  p.contacts = {unified("P02", "C1", at(2015, 3, 3, 10)), unified("P06", "C2", at(2019, 1, 1, 10))};
  p.episodes = {inpatient_episode("P02", at(2015, 3, 3, 8), at(2015, 3, 4, 8))};
  return p;
}

std::vector<BaseChild> planted_cohort() {
  // Birth dates are set around the sixth birthday and the reference date 2020-12-31: P01 to P04
  // turn six before it, P05 on 2021-04-04 after it, and P06 is the child given a death date.
  return {{"P01", 1, d(2012, 1, 1)}, {"P02", 2, d(2014, 6, 1)}, {"P03", 1, d(2014, 2, 2)},
          {"P04", 2, d(2014, 3, 3)}, {"P05", std::nullopt, d(2015, 4, 4)}, {"P06", 2, d(2016, 1, 1)}};
}

// Follows the shared payload through the whole step: summary counts first, then the result table
// child by child, then the evidence rows and the CSV reports.
TEST(BuildKvrOutcomes, PlantedDiagnosesComeOutAsPlanted) {
  TempDir dir;
  write_cohort_base(dir.path(), planted_cohort(), d(2020, 12, 31));
  write_cohort_censoring_death(dir.path(), "P06", d(2016, 1, 1), d(2017, 1, 1));
  const auto payload = planted_payload();
  auto built = build_kvr_outcomes(lpr_config(), dir.path(), &payload, vital::VitalStatusInputs{});
  ASSERT_TRUE(built) << built.error().to_string();
  ASSERT_TRUE(built->summary);
  const auto& s = *built->summary;
  EXPECT_EQ(s.evidence_rows, 10u);  // 9 LPR2 rows joined (blank code and unknown RECNUM left out) + 1 LPR3
  // P01, P02, P03 and P05. P04 has only unmapped codes, P06 no matching episode, and the R6 row no
  // person to count.
  EXPECT_EQ(s.kvr_positive_children, 4u);
  // The planted blank code does not show up here because it never became an evidence row.
  EXPECT_EQ(s.blank_code_rows, 0u);
  EXPECT_EQ(s.unmapped_code_rows, 3u);
  EXPECT_EQ(s.relevant_rows_without_date, 1u);
  EXPECT_EQ(s.blank_person_rows, 1u);
  EXPECT_EQ(s.outputs.size(), 10u);

  const fs::path kvr = dir.path() / "kvr";
  auto table = columnar::read_parquet_table(kvr / "kvr_results.parquet");
  ASSERT_TRUE(table) << table.error().to_string();
  // One row per positive child. The row numbers used below rely on the table being ordered by
  // person id.
  ASSERT_EQ(table->num_rows(), 4);
  const auto& ids = *table->column_by_name("person_id");
  const auto& first = *table->column_by_name("first_kvr_date");
  const auto& chapter = *table->column_by_name("first_kvr_chapter");
  const auto& categories = *table->column_by_name("disease_categories_json");
  EXPECT_EQ(ids.string_value(0), "P01");
  // The R2 diagnosis stands first in the payload, but the R1 admission of 2016-05-01 is earlier
  // than that of 2017-02-02, so R1 gives both date and chapter.
  EXPECT_EQ(first.value<std::int32_t>(0), days(d(2016, 5, 1)));
  EXPECT_EQ(chapter.string_value(0), "X Diseases of the respiratory system");
  // The flags cover all of the child's evidence and not just the first diagnosis: the later DE22
  // sets endocrine. The text is compared whole, so key order and spacing matter.
  EXPECT_EQ(categories.string_value(0),
            "{\"blood_disorders\":false,\"cardiovascular\":false,\"congenital\":false,\"endocrine\":true,"
            "\"gastrointestinal\":false,\"immune_system\":false,\"musculoskeletal\":false,\"neurological\":false,"
            "\"renal\":false,\"respiratory\":true}");
  EXPECT_EQ(ids.string_value(1), "P02");
  EXPECT_EQ(first.value<std::int32_t>(1), days(d(2015, 3, 3)));  // the episode's start date
  EXPECT_EQ(chapter.string_value(1), "VI Diseases of the nervous system");
  EXPECT_NE(categories.string_value(1).find("\"neurological\":true"), std::string_view::npos);
  EXPECT_EQ(ids.string_value(2), "P03");
  // DQ20 and DD57 share a date. The tie picks one chapter, but both categories are still set.
  EXPECT_EQ(chapter.string_value(2), "III Blood and immune disorders");
  EXPECT_NE(categories.string_value(2).find("\"congenital\":true"), std::string_view::npos);
  EXPECT_NE(categories.string_value(2).find("\"blood_disorders\":true"), std::string_view::npos);
  EXPECT_EQ(ids.string_value(3), "P05");
  // A relevant diagnosis without a date still makes the child positive and still gives a chapter;
  // only the first date is null.
  EXPECT_TRUE(first.is_null(3));
  EXPECT_EQ(chapter.string_value(3), "XI Diseases of the digestive system");

  auto diagnoses = columnar::read_parquet_table(kvr / "kvr_diagnoses.parquet");
  ASSERT_TRUE(diagnoses);
  EXPECT_EQ(diagnoses->num_rows(), 10);
  // Row 5 is the sixth evidence row in payload order. The code keeps its blanks here, while the
  // report of unmapped codes counts it trimmed.
  EXPECT_EQ(diagnoses->column_by_name("diagnosis_code")->string_value(5), " DZ00 ");  // as read

  // Codes are trimmed but not case-folded for this count, so DZ00 and its padded form make 2 and
  // dz00 stands alone.
  EXPECT_EQ(slurp(artifacts::artifact_path(dir.path(), "kvr_unmapped_codes.csv")), "code,count\nDZ00,2\ndz00,1\n");

  // Follow-up: P06 died before six; the others were observed to 2020-12-31.
  EXPECT_EQ(slurp(kvr / "kvr_followup_censoring_summary.csv"),
            "total_children,children_with_full_followup_to_age6,censored_death_before_age6,"
            "censored_emigration_before_age6,ineligible_resident_at_birth,administratively_truncated_before_age6,"
            "full_followup_proportion\n"
            "6,4,1,0,0,1,0.6666666666666666\n");
  // The 2014 line holds P02, P03 and P04, all fully followed, of whom the first two have a
  // diagnosis before six: 2 of 3. The undated diagnosis of P05 is not counted as before six, and a
  // year with nobody fully followed gets the proportion 0.0 in place of a division by zero.
  EXPECT_EQ(slurp(kvr / "birth_cohort_kvr_by_age6.csv"),
            "birth_year,total_children,children_with_full_followup_to_age6,kvr_before_age6_count,"
            "kvr_before_age6_count_full_followup,kvr_before_age6_proportion_full_followup\n"
            "2012,1,1,1,1,1.0\n2014,3,3,2,2,0.6666666666666666\n2015,1,0,0,0,0.0\n2016,1,0,0,0,0.0\n");
  // P05 has no first date and is absent here, so the shares are of three children and not of the
  // four positives in the summary.
  EXPECT_EQ(slurp(kvr / "first_kvr_chapter_distribution.csv"),
            "first_kvr_chapter,children,proportion_among_kvr_positive\n"
            "III Blood and immune disorders,1,0.3333333333333333\n"
            "VI Diseases of the nervous system,1,0.3333333333333333\n"
            "X Diseases of the respiratory system,1,0.3333333333333333\n");
}

// A caller frees the cache's unified contacts and episodes when the step
// says it does not read them: the outcome files must not change then, and
// where it does read them (the episode route), they must.
TEST(BuildKvrOutcomes, SaysExactlyWhenItReadsTheUnifiedContacts) {
  struct Case {
    std::optional<std::string> source;
    bool lpr3;
    bool reads;
  };
  // Only the exact lower-case spellings take the contact route; a capital letter or no value at
  // all falls to the episode route. With LPR3 switched off, even the episode route has no use for
  // the unified contacts.
  for (const auto& c : std::vector<Case>{{"contact", true, false},
                                         {"contacts", true, false},
                                         {"Contact", true, true},
                                         {std::nullopt, true, true},
                                         {"episode", true, true},
                                         {"episode", false, false}}) {
    SCOPED_TRACE(c.source.value_or("(none)") + (c.lpr3 ? "" : ", no LPR3"));
    auto cfg = lpr_config();
    cfg.components.lpr->kvr_primary_source = c.source;
    // The contact route refuses an inpatient-only setup without contact types, so outpatients are
    // let in to get all cases through the step.
    cfg.components.lpr->kvr_allow_outpatient = true;
    if (!c.lpr3) cfg.components.lpr->lpr3_diagnoser_path.reset();
    EXPECT_EQ(outcomes::kvr_reads_unified_contacts(cfg), c.reads);

    TempDir whole;
    TempDir without;
    write_cohort_base(whole.path(), planted_cohort(), d(2020, 12, 31));
    write_cohort_base(without.path(), planted_cohort(), d(2020, 12, 31));
    const auto payload = planted_payload();
    // The same payload less the two lists in question, so a difference in output can come only
    // from them.
    auto emptied = planted_payload();
    emptied.contacts.clear();
    emptied.episodes.clear();
    ASSERT_TRUE(build_kvr_outcomes(cfg, whole.path(), &payload, {}));
    ASSERT_TRUE(build_kvr_outcomes(cfg, without.path(), &emptied, {}));
    const auto results = [](const TempDir& dir) { return slurp(dir.path() / "kvr" / "kvr_results.parquet"); };
    // Tested in both directions. On the episode route P02's only evidence is lost with the
    // episodes, so the files must differ; where the step claims not to read the lists, they must
    // match byte for byte.
    EXPECT_EQ(results(whole) == results(without), !c.reads);
  }
  // Without an LPR table in the configuration there is nothing to read.
  EXPECT_FALSE(outcomes::kvr_reads_unified_contacts(config::PipelineConfig{}));
}

TEST(BuildKvrOutcomes, EvidenceOrderDoesNotDecideTies) {
  TempDir a;
  TempDir b;
  auto payload = planted_payload();
  ASSERT_TRUE(build_kvr_outcomes(lpr_config(), a.path(), &payload, {}));
  // Puts DD57 ahead of DQ20 for P03, the same-date tie, and turns round the three unmapped rows as
  // well. Neither the chosen chapter nor the order of the counts may follow the input.
  std::reverse(payload.lpr2_diagnoses->begin(), payload.lpr2_diagnoses->end());
  ASSERT_TRUE(build_kvr_outcomes(lpr_config(), b.path(), &payload, {}));
  EXPECT_EQ(slurp(a.path() / "kvr" / "kvr_results.parquet"), slurp(b.path() / "kvr" / "kvr_results.parquet"));
  EXPECT_EQ(slurp(artifacts::artifact_path(a.path(), "kvr_unmapped_codes.csv")),
            slurp(artifacts::artifact_path(b.path(), "kvr_unmapped_codes.csv")));
  // No cohort base: the follow-up tables are not written.
  EXPECT_FALSE(fs::exists(a.path() / "kvr" / "annual_first_kvr_incidence.csv"));
}

// A first code without a chapter (a counted code that is no ICD-10 code of
// its own) takes the chapter of a later row on the same date, else of an
// undated row; a row of a later date never gives it one. Evidence order does
// not matter.
TEST(BuildKvrOutcomes, AFirstCodeWithoutAChapterIsFilledFromItsDateThenUndatedRows) {
  lpr::LprCachePayload p;
  p.lpr2_admission_index = lpr::Lpr2AdmissionLookup::of_rows({
      {"S1", "Q1", d(2015, 1, 1)},
      {"T1", "Q2", d(2015, 1, 1)},
      {"T2", "Q2", std::nullopt},
      {"U1", "Q3", d(2015, 1, 1)},
      {"U2", "Q3", d(2016, 1, 1)},
  });
  p.lpr2_diagnoses = std::vector<registers::Lpr2DiagnosisRecord>{
      lpr2("S1", "HJ47"), lpr2("S1", "DJ45"),  // Q1: same date
      lpr2("T1", "HJ47"), lpr2("T2", "DJ45"),  // Q2: undated row
      lpr2("U1", "HJ47"), lpr2("U2", "DJ45"),  // Q3: later date only
  };
  // With no LPR3 rows, the six LPR2 rows above are the only evidence.
  p.lpr3_diagnoses = std::vector<registers::Lpr3DiagnosisRecord>{};
  std::vector<std::string> results;
  // The rows are reversed at the end of a pass, so the second pass sees the same evidence in the
  // opposite order.
  for (int pass = 0; pass < 2; ++pass) {
    TempDir dir;
    auto built = build_kvr_outcomes(lpr_config(), dir.path(), &p, {});
    ASSERT_TRUE(built) << built.error().to_string();
    auto table = columnar::read_parquet_table(dir.path() / "kvr" / "kvr_results.parquet");
    ASSERT_TRUE(table) << table.error().to_string();
    ASSERT_EQ(table->num_rows(), 3);
    const auto& first = *table->column_by_name("first_kvr_date");
    const auto& chapter = *table->column_by_name("first_kvr_chapter");
    // Borrowing a chapter must not move the date: it stays that of the first code for all three
    // children.
    for (std::int64_t r = 0; r < 3; ++r) EXPECT_EQ(first.value<std::int32_t>(r), days(d(2015, 1, 1))) << r;
    EXPECT_EQ(chapter.string_value(0), "X Diseases of the respiratory system");
    EXPECT_EQ(chapter.string_value(1), "X Diseases of the respiratory system");
    EXPECT_TRUE(chapter.is_null(2));
    // The bytes are kept because the directory is deleted at the end of the pass.
    results.push_back(slurp(dir.path() / "kvr" / "kvr_results.parquet"));
    std::reverse(p.lpr2_diagnoses->begin(), p.lpr2_diagnoses->end());
  }
  EXPECT_EQ(results[0], results[1]);
}

TEST(BuildKvrOutcomes, WithoutEvidenceTheOutcomeFilesAreWrittenEmpty) {
  TempDir dir;
  fs::create_directories(dir.path() / "kvr");
  // Old content is planted so that the test shows the files being replaced, not merely left alone.
  // The temporary stream closes at the end of the statement, which puts the text on disk before
  // the step runs.
  std::ofstream(dir.path() / "kvr" / "kvr_results.parquet") << "stale";
  const fs::path unmapped = artifacts::artifact_path(dir.path(), "kvr_unmapped_codes.csv");
  // An output stream does not create missing directories.
  fs::create_directories(unmapped.parent_path());
  std::ofstream(unmapped) << "code,count\nX,1\n";
  auto cfg = lpr_config();
  cfg.components.lpr->lpr2_diagnoses_path.reset();
  cfg.components.lpr->lpr3_diagnoser_path = "  ";  // LPR3 not configured
  auto built = build_kvr_outcomes(cfg, dir.path(), nullptr, {});
  ASSERT_TRUE(built) << built.error().to_string();
  ASSERT_TRUE(built->summary);
  EXPECT_EQ(built->summary->evidence_rows, 0u);
  auto table = columnar::read_parquet_table(dir.path() / "kvr" / "kvr_results.parquet");
  ASSERT_TRUE(table) << table.error().to_string();
  EXPECT_EQ(table->num_rows(), 0);
  // The result table keeps its five columns with no rows, so readers that look columns up by name
  // still find them.
  EXPECT_EQ(table->num_columns(), 5u);
  // The CSV is left without even a header line, and the next check shows that the file itself is
  // still there.
  EXPECT_EQ(slurp(unmapped), "");
  EXPECT_TRUE(fs::exists(unmapped));
}

// A missing LPR table is no error: the step succeeds without a summary and leaves the directory
// untouched. This differs from the case above, where LPR is configured but has no evidence and
// empty files are written.
TEST(BuildKvrOutcomes, WithoutTheLprTableNothingIsWritten) {
  TempDir dir;
  auto built = build_kvr_outcomes(config::PipelineConfig{}, dir.path(), nullptr, {});
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->summary);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(BuildKvrOutcomes, InpatientOnlyWithoutContactTypesFails) {
  TempDir dir;
  auto cfg = lpr_config();
  // The contact route needs to know which contact types are inpatient unless outpatients are
  // allowed, and the configuration sets neither.
  cfg.components.lpr->kvr_primary_source = "contacts";
  const auto payload = planted_payload();
  auto built = build_kvr_outcomes(cfg, dir.path(), &payload, {});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().to_string(),
            "invalid path for components.lpr.kvr_inpatient_contact_types: inpatient-only KVR classification requires "
            "non-empty kvr_inpatient_contact_types (or set kvr_allow_outpatient=true)");
  // "Contact" with a capital letter is not the contact route.
  cfg.components.lpr->kvr_primary_source = "Contact";
  EXPECT_TRUE(build_kvr_outcomes(cfg, dir.path(), &payload, {}));
}

TEST(BuildKvrOutcomes, AnUnreadableLpr3RegisterFailsTheStepNamingTheFile) {
  TempDir dir;
  const fs::path registers = dir.path() / "raw";
  fs::create_directories(registers);
  std::ofstream(registers / "diagnoser.parquet") << "not a parquet file";
  std::ofstream(registers / "diagnose.parquet") << "not a parquet file";
  auto cfg = lpr_config();
  // With LPR2 off, the failure can only come from the LPR3 files.
  cfg.components.lpr->lpr2_diagnoses_path.reset();
  // The configured file names are relative, so this points them at the two broken files.
  cfg.base_path = registers.string();
  auto built = build_kvr_outcomes(cfg, dir.path(), nullptr, {});
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().to_string().find("diagnoser.parquet"), std::string::npos) << built.error().to_string();
  // The step must fail before it writes results, or a later reader could take them for a finished
  // run.
  EXPECT_FALSE(fs::exists(dir.path() / "kvr" / "kvr_results.parquet"));
}

TEST(BuildKvrOutcomes, ReadsTheLprArtifactsWithoutACache) {
  TempDir dir;
  using columnar::DataType;
  const fs::path lpr_dir = dir.path() / "lpr";
  // Stands in for the cache: with no payload passed, the step takes diagnoses, contacts and
  // episodes from these three files. The two diagnoses are linked to persons through the contact
  // ids C1 and C2.
  write_table(lpr_dir / "lpr3_diagnoses.parquet",
              {{"contact_id", DataType::utf8(), false, {}},
               {"diagnosis_code", DataType::utf8(), false, {}},
               {"source_table", DataType::utf8(), false, {}}},
              {texts({"C1", "C2"}), texts({"DJ45", "DI50"}), texts({"DIAGNOSER", "DIAGNOSE"})});
  write_table(lpr_dir / "lpr_unified_contacts.parquet",
              {{"person_id", DataType::utf8(), false, {}},
               {"contact_id", DataType::utf8(), false, {}},
               {"episode_id", DataType::utf8(), true, {}},
               {"source", DataType::utf8(), false, {}},
               {"start_timestamp", DataType::timestamp(columnar::TimeUnit::Milli), true, {}},
               {"end_timestamp", DataType::timestamp(columnar::TimeUnit::Milli), true, {}},
               {"patient_type", DataType::utf8(), false, {}}},
              {texts({"P1", "P2"}), texts({"C1", "C2"}), texts({std::nullopt, std::nullopt}),
               texts({"LPR3_CONTACTS", "LPR3_CONTACTS"}), timestamps({at(2016, 2, 2, 12), at(2017, 3, 3, 12)}),
               timestamps({at(2016, 2, 2, 13), at(2017, 3, 3, 13)}), texts({"inpatient", "outpatient"})});
  columnar::Int64Builder counts;
  counts.append(1);
  counts.append(1);
  // P1's episode runs from 2016-02-01 to 2016-02-03 around the contact of 2016-02-02. The start
  // dates differ on purpose, so the date in the result shows which of the two was used.
  write_table(lpr_dir / "lpr_unified_episodes.parquet",
              {{"person_id", DataType::utf8(), false, {}},
               {"episode_id", DataType::utf8(), false, {}},
               {"start_timestamp", DataType::timestamp(columnar::TimeUnit::Milli), true, {}},
               {"end_timestamp", DataType::timestamp(columnar::TimeUnit::Milli), true, {}},
               {"patient_type", DataType::utf8(), false, {}},
               {"contact_count", DataType::int64(), false, {}},
               {"sources_json", DataType::utf8(), true, {}},
               {"source_episode_ids_json", DataType::utf8(), true, {}}},
              {texts({"P1", "P2"}), texts({"P1-1", "P2-1"}), timestamps({at(2016, 2, 1, 12), at(2017, 3, 3, 12)}),
               timestamps({at(2016, 2, 3, 12), at(2017, 3, 3, 13)}), texts({"inpatient", "outpatient"}),
               counts.finish(), texts({"[\"Contacts\"]", "[\"Contacts\"]"}), texts({"[]", "[]"})});
  auto cfg = lpr_config();
  cfg.components.lpr->lpr2_diagnoses_path.reset();
  auto built = build_kvr_outcomes(cfg, dir.path(), nullptr, {});
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(built->summary->evidence_rows, 1u);  // P2's episode is not inpatient
  auto table = columnar::read_parquet_table(dir.path() / "kvr" / "kvr_results.parquet");
  ASSERT_TRUE(table);
  ASSERT_EQ(table->num_rows(), 1);
  EXPECT_EQ(table->column_by_name("person_id")->string_value(0), "P1");
  // The episode's start, one day before the contact's own.
  EXPECT_EQ(table->column_by_name("first_kvr_date")->value<std::int32_t>(0), days(d(2016, 2, 1)));
}

}  // namespace
}  // namespace korvane::outcomes
