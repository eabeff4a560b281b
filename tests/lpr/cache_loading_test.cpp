// The contact cache loader over register tables written by ReadStat (and, in
// LprFormats, the same tables written as Parquet by DuckDB).
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <unistd.h>

#include "lpr/cache_loading.h"
#include "lpr/lpr3_diagnoses.h"
#include "lpr/lpr_step.h"
#include "lpr_fixtures.h"
#include "runtime/logging.h"
#include "support/test_files.h"

namespace korvane::lpr {
namespace {

namespace fs = std::filesystem;
using testing::days;

fs::path fresh_dir(const std::string& name) { return test_support::scratch_dir("lpr_" + name); }

// The tables are written once, on first use, and then shared by the tests of this process. A test
// that needs damaged or renamed files copies them into a directory of its own, since a change here
// would reach the other tests.
const fs::path& sas_tables() {
  static const fs::path dir = [] {
    const fs::path d = fresh_dir("sas");
    const std::string error = testing::write_lpr_tables(d);
    // EXPECT rather than ASSERT, because the fatal form returns without a value and does not
    // compile in a function that returns one.
    EXPECT_EQ(error, "");
    return d;
  }();
  return dir;
}

// Points every table at a file pattern with the given extension, so the same request can be made
// for the SAS and the Parquet copies. Tests switch parts off by changing the returned request.
LprCacheRequest full_request(const fs::path& dir, std::string_view ext) {
  LprCacheRequest r;
  const auto spec = [&](std::string_view stem) { return (dir / (std::string(stem) + "." + std::string(ext))).string(); };
  r.lpr2_admissions_path = spec("lpr2_adm_*");
  r.lpr2_visits_path = spec("lpr2_bes_*");
  r.lpr2_diagnoses_path = spec("lpr2_diag_*");
  // The KONTAKT and DIAGNOSE patterns also match KONTAKTER and DIAGNOSER files.
  r.lpr3_kontakter_path = spec("KONTAKTER*");
  r.lpr3_kontakt_path = spec("KONTAKT*");
  r.lpr3_diagnoser_path = spec("DIAGNOSER*");
  r.lpr3_diagnose_path = spec("DIAGNOSE*");
  r.patient_type_settings.acute_codes = {"ATA1"};
  r.patient_type_settings.elective_codes = {"ATA3"};
  r.retain_raw_contacts = true;
  r.load_diagnoses = true;
  return r;
}

// Sets an environment variable for the length of a scope. The destructor puts back the earlier
// value, or removes the variable if there was none, so one test's setting does not reach the next.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before setenv runs, since the pointer from getenv may
    // no longer be valid after the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    // An unset variable and one set to an empty text are kept apart: the first is removed again,
    // the second restored as empty.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// For loads that should succeed. A failure is recorded with its message and an empty payload is
// returned, so the caller goes on and its own checks fail as well; tests that expect an error call
// build_lpr_cache directly.
LprCachePayload load(const LprCacheRequest& r) {
  auto p = build_lpr_cache(r);
  EXPECT_TRUE(p) << (p ? "" : p.error().to_string());
  return p ? std::move(*p) : LprCachePayload{};
}

// Works on a copy and orders by episode_id, for comparisons where the order of the episodes may
// differ but their content may not.
std::vector<LprEpisode> sorted(std::vector<LprEpisode> e) {
  std::sort(e.begin(), e.end(), [](const auto& a, const auto& b) { return a.episode_id < b.episode_id; });
  return e;
}

// The day number must be one that date_from_epoch_days accepts, as the result is dereferenced
// unchecked. The second member counts seconds into the day, so 0 is midnight and 6 * 3600 is six
// o'clock.
registers::DateTime midnight(std::int64_t day) { return registers::DateTime{*registers::date_from_epoch_days(day), 0}; }

TEST(LprCache, LoadsEveryTableWithItsMeaning) {
  const auto p = load(full_request(sas_tables(), "sas7bdat"));
  // 320 admissions, 182 visits (133 with a person, 49 found through RECNUM), 280 LPR3 contacts.
  ASSERT_EQ(p.contacts.size(), 320u + 182u + 280u);
  // Contacts are stored source by source, so the first visit sits at 320 and the first LPR3
  // contact at 320 + 182 = 502. The indexes used below rest on this order.
  EXPECT_EQ(p.contacts[0].source, LprContactSource::Admissions);
  EXPECT_EQ(p.contacts[320].source, LprContactSource::Visits);
  EXPECT_EQ(p.contacts[502].source, LprContactSource::Contacts);
  // Admission row 1 of 2015: admitted day 7, discharged day 8; row 0 has no admission date.
  EXPECT_EQ(p.contacts[1].start, midnight(days(2015, 1, 1) + 7));
  EXPECT_EQ(p.contacts[1].end, midnight(days(2015, 1, 1) + 8));
  EXPECT_FALSE(p.contacts[0].start.has_value());
  EXPECT_EQ(p.contacts[0].patient_type, LprPatientType::Inpatient);
  // RECNUM R0: rows 0 and 290 of 2015 and row 0 of 2016; the earlier file
  // wins, and within it the later row (290, person P10).
  ASSERT_EQ(p.lpr2_admission_index.size(), 290u);
  // The pointers are checked with ASSERT because the lines below dereference them; find gives a
  // null pointer for an unknown RECNUM.
  ASSERT_NE(p.lpr2_admission_index.find("R0"), nullptr);
  ASSERT_NE(p.lpr2_admission_index.find("R1"), nullptr);
  EXPECT_EQ(p.lpr2_admission_index.find("R0")->person_id, "P10");
  // The product and remainder come before the sum: 290 * 7 = 2030, and 2030 % 300 = 230, so R0 was
  // admitted 230 days after 1 January 2015.
  EXPECT_EQ(p.lpr2_admission_index.find("R0")->admission_date,
            *registers::date_from_epoch_days(days(2015, 1, 1) + 290 * 7 % 300));
  // Likewise 291 * 7 % 300 = 237. The contact of row 1 above still starts on day 7, so a repeated
  // RECNUM replaces the index entry but not the contact itself.
  EXPECT_EQ(p.lpr2_admission_index.find("R1")->admission_date,
            *registers::date_from_epoch_days(days(2015, 1, 1) + 291 * 7 % 300));
  // A visit without a person takes the admission's person: visit row 3 has RECNUM R6 of P6.
  const auto& v = p.contacts[320 + 2];  // rows 0 (R0), 1, 2, 3 ...; row 0 kept through R0
  EXPECT_EQ(p.contacts[320].person_id, "P10");  // R0 of the 2015 file: row 290, person P10
  EXPECT_EQ(v.person_id, "P2");
  // A visit is a single point in time, so its start serves as its end too.
  EXPECT_EQ(v.start, v.end);
  EXPECT_EQ(v.patient_type, LprPatientType::Outpatient);

  // LPR3: K1 has no own start date-time and takes it from the last of its two
  // KONTAKT rows (row 291); every contact gets that row's reporting system.
  const auto& raw = p.lpr3_raw_contacts;
  ASSERT_EQ(raw.size(), 280u);
  const auto k1 = std::find_if(raw.begin(), raw.end(), [](const auto& c) { return c.contact_id == "K1"; });
  ASSERT_NE(k1, raw.end());
  // Row 291 gives day 291 at 06:00. Had the first KONTAKT row been used for K1, the date would be
  // a different one, so this line pins down which of the two rows counts.
  EXPECT_EQ(k1->start_timestamp, (registers::DateTime{*registers::date_from_epoch_days(days(2019, 1, 1) + 291), 6 * 3600}));
  EXPECT_EQ(k1->reporting_system, "LPR3_1");
  const auto k2 = std::find_if(raw.begin(), raw.end(), [](const auto& c) { return c.contact_id == "K2"; });
  EXPECT_EQ(k2->start_timestamp, (registers::DateTime{*registers::date_from_epoch_days(days(2019, 1, 1) + 2), 2 * 3600}));
  EXPECT_EQ(p.patient_type_method, "hybrid");
  EXPECT_EQ(p.department_unit, "unit_answering");
  ASSERT_TRUE(p.lpr3_contact_ids);
  EXPECT_EQ(p.lpr3_contact_ids->size(), 280u);
  EXPECT_EQ(p.lpr3_contact_gaps, (Lpr3ContactGapCounts{280, 0, 280, 280, 0}));

  // Diagnoses: LPR2 rows of unknown RECNUMs dropped (45 of 400); LPR3 rows of
  // unknown contacts dropped (10 DIAGNOSER, 6 DIAGNOSE), DIAGNOSER rows first.
  ASSERT_TRUE(p.lpr2_diagnoses && p.lpr3_diagnoses);
  // 400 rows less the 45 with an unknown RECNUM leave 355.
  EXPECT_EQ(p.lpr2_diagnoses->size(), 355u);
  ASSERT_EQ(p.lpr3_diagnoses->size(), 140u + 94u);
  // The first and last records are enough to show the order of the two tables: DIAGNOSER rows lead
  // and DIAGNOSE rows close the list, each with its own code type.
  EXPECT_EQ(p.lpr3_diagnoses->front().source_table, "DIAGNOSER");
  EXPECT_EQ(p.lpr3_diagnoses->front().diagnosis_code_type, "LPR3");
  EXPECT_EQ(p.lpr3_diagnoses->back().source_table, "DIAGNOSE");
  EXPECT_EQ(p.lpr3_diagnoses->back().diagnosis_type, "PK");
  EXPECT_EQ(p.lpr3_diagnoses->back().diagnosis_code_type, "ICD10");

  // Join check before the RECNUM filter; LPR3 pair counters.
  LprLoadDiagnostics expected;
  // This is 400 and not 355 because the join check looks at the rows before those without a known
  // RECNUM are dropped. Counting after the filter would always show 0 unmatched rows.
  expected.lpr2_diagnosis_rows = 400;
  expected.lpr2_diagnosis_rows_unmatched = 45;
  expected.lpr2_admissions_without_diagnosis = 5;
  expected.lpr3_pair_counter_1 = 280;
  expected.lpr3_pair_counter_2 = 290;
  expected.lpr3_pair_counter_3 = 0;
  expected.lpr3_pair_counter_4 = 10;
  EXPECT_EQ(p.load_diagnostics, expected);

  EXPECT_EQ(p.stitch_summary.contacts_seen, p.contacts.size());
  EXPECT_EQ(p.stitch_summary.episodes, p.episodes.size());
  EXPECT_EQ(p.stitch_summary.stitch_window_hours, 4);
  // The contact counts of the episodes must add up to the number of contacts, so a contact that is
  // lost or joined to two episodes changes the sum.
  std::uint64_t joined = 0;
  for (const auto& e : p.episodes) joined += e.contact_count;
  EXPECT_EQ(joined, p.contacts.size());
}

TEST(LprCache, JoinCheckWithoutLoadingDiagnosesCountsTheSame) {
  auto r = full_request(sas_tables(), "sas7bdat");
  // Switching the diagnoses off leaves both lists without a value, but the LPR2 join check still
  // reads the files and must reach the same 400, 45 and 5 as the full load.
  r.load_diagnoses = false;
  const auto p = load(r);
  EXPECT_FALSE(p.lpr2_diagnoses.has_value());
  EXPECT_FALSE(p.lpr3_diagnoses.has_value());
  ASSERT_TRUE(p.load_diagnostics);
  EXPECT_EQ(p.load_diagnostics->lpr2_diagnosis_rows, 400u);
  EXPECT_EQ(p.load_diagnostics->lpr2_diagnosis_rows_unmatched, 45u);
  EXPECT_EQ(p.load_diagnostics->lpr2_admissions_without_diagnosis, 5u);
}

TEST(LprCache, SameResultOnOneAndEightThreadsAndWithPartitions) {
  const auto request = full_request(sas_tables(), "sas7bdat");
  LprCachePayload one;
  {
    // The limit holds only while the object lives, and among several live limits TBB applies the
    // smallest. The block therefore ends before the eight-thread load, which would otherwise still
    // run on one thread.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    ScopedEnv threads("TAMSEL_SAS_PARALLEL_THREADS", "1");
    one = load(request);
  }
  LprCachePayload eight;
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 8);
    ScopedEnv threads("TAMSEL_SAS_PARALLEL_THREADS", "8");
    eight = load(request);
  }
  // These comparisons cover the order of the records as well as their content, so results gathered
  // in the order in which threads finish would fail here.
  EXPECT_EQ(one.contacts, eight.contacts);
  EXPECT_EQ(one.episodes, eight.episodes);
  EXPECT_EQ(one.lpr2_admission_index, eight.lpr2_admission_index);
  EXPECT_EQ(one.lpr3_raw_contacts, eight.lpr3_raw_contacts);
  EXPECT_EQ(one.lpr2_diagnoses, eight.lpr2_diagnoses);
  EXPECT_EQ(one.lpr3_diagnoses, eight.lpr3_diagnoses);
  EXPECT_EQ(one.load_diagnostics, eight.load_diagnostics);

  auto parted_request = request;
  // Splitting the stitching into 5 partitions may change the order of the episodes, which are
  // therefore sorted before they are compared; contacts and summary must match as they are.
  parted_request.stitch_partitions = 5;
  const auto parted = load(parted_request);
  EXPECT_EQ(parted.contacts, one.contacts);
  EXPECT_EQ(sorted(parted.episodes), sorted(one.episodes));
  EXPECT_EQ(parted.stitch_summary, one.stitch_summary);
  // A second run with the same partitions is compared unsorted: the order may differ from the
  // unpartitioned one but has to be the same each time.
  EXPECT_EQ(load(parted_request).episodes, parted.episodes);
}

TEST(LprCache, SwitchedOffLoads) {
  // Every contact path blank.
  LprCacheRequest none;
  // A path of blanks counts as not set, so nothing is read and the load still succeeds. The
  // optional parts stay without a value rather than holding empty results.
  none.lpr2_admissions_path = "  ";
  const auto empty = load(none);
  EXPECT_TRUE(empty.contacts.empty());
  EXPECT_TRUE(empty.episodes.empty());
  EXPECT_FALSE(empty.lpr3_contact_ids.has_value());
  EXPECT_FALSE(empty.patient_type_method.has_value());
  EXPECT_FALSE(empty.load_diagnostics.has_value());
  // The window of 4 hours is the default and is reported even when there was nothing to stitch.
  EXPECT_EQ(empty.stitch_summary, (LprStitchSummary{0, 0, 0, 4}));

  // Only the LPR3 contact pair (the outcome step's request).
  auto full = full_request(sas_tables(), "sas7bdat");
  config::LprComponentConfig lpr;
  lpr.lpr3_kontakter_path = full.lpr3_kontakter_path;
  lpr.lpr3_kontakt_path = full.lpr3_kontakt_path;
  // A negative window ends up as 0 hours in the summary below, not as the default of 4.
  lpr.stitch_window_hours = -5;
  const auto only = load(lpr3_contacts_cache_request(lpr, {}));
  EXPECT_EQ(only.contacts.size(), 280u);
  EXPECT_EQ(only.lpr3_raw_contacts.size(), 280u);
  EXPECT_FALSE(only.lpr2_diagnoses.has_value());
  ASSERT_TRUE(only.load_diagnostics);
  // No value here means that the LPR2 join check did not run, which a count of 0 would not tell
  // apart from a check that found no rows.
  EXPECT_FALSE(only.load_diagnostics->lpr2_diagnosis_rows.has_value());
  EXPECT_EQ(only.load_diagnostics->lpr3_pair_counter_1, 280u);
  EXPECT_EQ(only.stitch_summary.stitch_window_hours, 0);

  // Visits without admissions: rows without a person are dropped.
  LprCacheRequest visits;
  // Without admissions there is no RECNUM lookup to supply a person, so of the 182 visits kept in
  // the full load the 49 found through RECNUM fall away: 182 - 49 = 133.
  visits.lpr2_visits_path = full.lpr2_visits_path;
  EXPECT_EQ(load(visits).contacts.size(), 133u);

  // Only KONTAKTER set: no LPR3 load.
  LprCacheRequest half;
  half.lpr3_kontakter_path = full.lpr3_kontakter_path;
  EXPECT_TRUE(load(half).contacts.empty());
}

TEST(LprCache, KeepFilterAndYearWindow) {
  auto r = full_request(sas_tables(), "sas7bdat");
  registers::PersonSet persons = {"P1", "P2"};
  // The request holds a pointer to the set and does not own it, so persons must stay alive until
  // the load is done.
  r.keep.persons = &persons;
  r.load_diagnoses = false;
  const auto p = load(r);
  for (const auto& c : p.contacts) EXPECT_TRUE(c.person_id == "P1" || c.person_id == "P2") << c.person_id;
  EXPECT_EQ(p.lpr3_raw_contacts.size(), 14u);  // K1, K2, K41, K42, ...: 7 of each of the two persons

  // A window that leaves no LPR3 contact file is an error; LPR2 files outside it are skipped.
  auto years = full_request(sas_tables(), "sas7bdat");
  // The LPR3 tables are from 2019, so the window 2016 to 2018 leaves none of them although both
  // paths are set, and that is reported instead of giving an empty result.
  years.first_study_year = 2016;
  years.last_study_year = 2018;
  const auto failed = build_lpr_cache(years);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "invalid config for lpr3_kontakter_path: No valid LPR3 KONTAKTER/KONTAKT files remain after "
            "filename/year filtering");
  // Clearing one path of the pair switches the LPR3 contact load off, so the same window that
  // failed above now succeeds with LPR2 data alone.
  years.lpr3_kontakter_path.clear();
  years.load_diagnoses = false;
  const auto p2016 = load(years);
  EXPECT_EQ(p2016.contacts.size(), 20u);  // only the 2016 admissions file
}

// LPR3 contact pairs read side by side, the later ones failing at once: the
// error names the first failing pair in order, every time, however many
// later pairs fail before it is reached.
TEST(LprCache, FailingContactPairsNameTheFirstPair) {
  // Thirty pairs, 2000 to 2029: the first twelve are readable copies and the eighteen from 2012 on
  // are plain text. The good pairs take real work to read while the bad ones fail at once, so on
  // several threads a later failure can easily come first in time.
  const fs::path dir = fresh_dir("bad_pairs");
  std::string kontakter, kontakt;
  for (int year = 2000; year < 2030; ++year) {
    const std::string y = std::to_string(year);
    for (const char* name : {"KONTAKTER", "KONTAKT"}) {
      const fs::path file = dir / (std::string(name) + "_" + y + ".sas7bdat");
      if (year < 2012) {
        fs::copy_file(sas_tables() / (std::string(name) + "_2019.sas7bdat"), file);
      } else {
        std::ofstream(file) << "not sas " << year;
      }
    }
    // The files are listed one by one, joined by semicolons and in year order, which makes 2012
    // the first failing pair.
    kontakter += (kontakter.empty() ? "" : ";") + (dir / ("KONTAKTER_" + y + ".sas7bdat")).string();
    kontakt += (kontakt.empty() ? "" : ";") + (dir / ("KONTAKT_" + y + ".sas7bdat")).string();
  }
  LprCacheRequest r;
  r.lpr3_kontakter_path = kontakter;
  r.lpr3_kontakt_path = kontakt;
  // The space at the end closes the second path, so the match covers the full file names of the
  // 2012 pair.
  const std::string first = "kind=lpr3_contacts_sas_read path=" + (dir / "KONTAKTER_2012.sas7bdat").string() + ", " +
                            (dir / "KONTAKT_2012.sas7bdat").string() + " ";
  // Which pair fails first in time depends on scheduling, so one passing round would say little;
  // ten rounds make an order that varies more likely to show.
  for (int round = 0; round < 10; ++round) {
    const auto failed = build_lpr_cache(r);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().to_string().find(first), std::string::npos) << failed.error().to_string();
  }
}

TEST(LprCache, FailuresNameTheFile) {
  const fs::path dir = fresh_dir("bad");
  // A text file as a SAS7BDAT data set; a Parquet file that is not one.
  { std::ofstream(dir / "lpr2_adm_2015.csv") << "PNR,RECNUM\n1,2\n"; }
  { std::ofstream(dir / "KONTAKTER_2019.parquet") << "not parquet"; }
  { std::ofstream(dir / "KONTAKT_2019.sas7bdat") << "not sas"; }
  LprCacheRequest r;
  // The .csv ending does not lead to a CSV reader: the file is opened as SAS7BDAT, and the error
  // names the register, the step and the path.
  r.lpr2_admissions_path = (dir / "lpr2_adm_2015.csv").string();
  auto adm = build_lpr_cache(r);
  ASSERT_FALSE(adm);
  EXPECT_TRUE(adm.error().to_string().starts_with(
      "failed to read LPR SAS7BDAT: io boundary error: kind=lpr2_admissions_sas_read path=" +
      (dir / "lpr2_adm_2015.csv").string() + " source=io error in register 'LPR2_ADM', field 'sas_open' (kind=sas_open"))
      << adm.error().to_string();

  // Neither file is readable, yet the error is about the mixed formats, so the two endings are
  // compared before any content is read. The message names both files of the pair.
  LprCacheRequest mixed;
  mixed.lpr3_kontakter_path = (dir / "KONTAKTER_2019.parquet").string();
  mixed.lpr3_kontakt_path = (dir / "KONTAKT_2019.sas7bdat").string();
  auto m = build_lpr_cache(mixed);
  ASSERT_FALSE(m);
  const std::string k1 = (dir / "KONTAKTER_2019.parquet").string();
  const std::string k2 = (dir / "KONTAKT_2019.sas7bdat").string();
  EXPECT_EQ(m.error().to_string(),
            "failed to read LPR SAS7BDAT: io boundary error: kind=lpr3_contacts_sas_read path=" + k1 + ", " + k2 +
                " source=io error in register 'LPR3_CONTACT', field 'mixed_formats' (kind=mixed_formats "
                "register=LPR3_CONTACT source=mixed LPR3 contact file formats are not supported: " +
                k1 + " and " + k2 + ")");

  // A KONTAKTER file without its KONTAKT partner names it.
  LprCacheRequest unpaired;
  // The 2019 files form a pair and KONTAKT_2020 is left over. KONTAKT_2019 is not a SAS file
  // either, but the pairing error is the one returned, so pairing is settled before the files are
  // read.
  unpaired.lpr3_kontakter_path = (sas_tables() / "KONTAKTER_2019.sas7bdat").string();
  unpaired.lpr3_kontakt_path = (dir / "KONTAKT_2019.sas7bdat").string() + ";" + (dir / "KONTAKT_2020.sas7bdat").string();
  { std::ofstream(dir / "KONTAKT_2020.sas7bdat") << "x"; }
  auto u = build_lpr_cache(unpaired);
  ASSERT_FALSE(u);
  EXPECT_NE(u.error().to_string().find("KONTAKT_2020.sas7bdat has no KONTAKTER file of the same period"),
            std::string::npos)
      << u.error().to_string();

  // A SAS7BDAT DIAGNOSE file without DW_EK_KONTAKT.
  const fs::path diag = fresh_dir("diag");
  // The DIAGNOSER file is a good copy, so the only thing that can fail is the missing column in
  // the DIAGNOSE file written next.
  fs::copy_file(sas_tables() / "DIAGNOSER_2019.sas7bdat", diag / "DIAGNOSER_2019.sas7bdat");
  ASSERT_EQ(registers::testing::write_sas_fixture((diag / "DIAGNOSE_2019.sas7bdat").string(),
                                                  {testing::t("DIAG_KODE")}, {{testing::text("A")}}),
            "");
  auto d = load_lpr3_diagnoses({}, (diag / "DIAGNOSER_2019.sas7bdat").string(),
                               (diag / "DIAGNOSE_2019.sas7bdat").string(), nullptr);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().to_string().find("source=missing column in register 'LPR3_DIAGNOSE', field 'DW_EK_KONTAKT'"),
            std::string::npos)
      << d.error().to_string();
}

// Diagnosis files whose names carry the table name after a prefix (as
// lpr_f_diagnoser_2019) are read like DIAGNOSER_2019 and DIAGNOSE_2019: none
// is left out for its name, and a DIAGNOSE pattern that also matches the
// DIAGNOSER files leaves those to their own table.
TEST(LprCache, Lpr3DiagnosisFilesNamedWithAPrefixAreRead) {
  const fs::path dir = fresh_dir("lpr3_prefixed");
  fs::copy_file(sas_tables() / "DIAGNOSER_2019.sas7bdat", dir / "lpr_f_diagnoser_2019.sas7bdat");
  fs::copy_file(sas_tables() / "DIAGNOSE_2019.sas7bdat", dir / "lpr_f_diagnose_2019.sas7bdat");
  auto plain = load_lpr3_diagnoses({}, (sas_tables() / "DIAGNOSER_2019.sas7bdat").string(),
                                   (sas_tables() / "DIAGNOSE_2019.sas7bdat").string(), nullptr);
  ASSERT_TRUE(plain) << plain.error().to_string();
  // Two empty results would compare equal below, so the plain load must have found records for the
  // comparison to mean anything.
  ASSERT_FALSE(plain->empty());
  // The second pattern has no underscore after diagnose and so also matches lpr_f_diagnoser_2019.
  // If that file were read as DIAGNOSE too, the result would differ from the plain load.
  auto prefixed = load_lpr3_diagnoses({}, (dir / "lpr_f_diagnoser_*.sas7bdat").string(),
                                      (dir / "lpr_f_diagnose*.sas7bdat").string(), nullptr);
  ASSERT_TRUE(prefixed) << prefixed.error().to_string();
  EXPECT_EQ(*prefixed, *plain);
}

// Several LPR3 diagnosis periods: the records come period by period, each
// period's DIAGNOSER rows before its DIAGNOSE rows, whatever the thread count;
// among failing periods the earliest one is reported.
TEST(LprCache, Lpr3DiagnosisPeriodsInOrderAndFirstFailureNamed) {
  const fs::path dir = fresh_dir("lpr3_periods");
  const std::vector<int> years{2016, 2017, 2018, 2019, 2020};
  for (const int year : years) {
    std::vector<std::vector<registers::testing::SasFixtureCell>> er, e;
    // The number of rows varies by year: 2016 to 2020 get 3, 4, 5, 3 and 4 DIAGNOSER rows, and 2,
    // 3, 2, 3 and 2 DIAGNOSE rows. Each code carries its table letter, year and row, as in
    // R2017_0, so a misplaced record shows in the list of codes.
    for (int i = 0; i < 3 + year % 3; ++i) {
      er.push_back({testing::text("K" + std::to_string(i)), testing::text("R" + std::to_string(year) + "_" + std::to_string(i)),
                    testing::text("A"), testing::text("Aktion"), testing::text("LPR3"), testing::text("Nej"),
                    testing::text("X"), testing::text("Y")});
    }
    for (int i = 0; i < 2 + year % 2; ++i) {
      e.push_back({testing::text("K" + std::to_string(i)), testing::text("E" + std::to_string(year) + "_" + std::to_string(i)),
                   testing::text("ICD10"), testing::text("PK"), testing::text("T"), testing::text("Nej")});
    }
    const std::string y = std::to_string(year);
    ASSERT_EQ(registers::testing::write_sas_fixture(
                  (dir / ("DIAGNOSER_" + y + ".sas7bdat")).string(),
                  {testing::t("DW_EK_KONTAKT"), testing::t("DIAGNOSEKODE"), testing::t("DIAGNOSETYPE"),
                   testing::t("DIAGNOSETYPE_TEKST"), testing::t("LPRINDBERETNINGSSYSTEM"),
                   testing::t("SENERE_AFKRAEFTET"), testing::t("DIAGNOSEKODE_PARENT"), testing::t("DIAGNOSETYPE_PARENT")},
                  er),
              "");
    ASSERT_EQ(registers::testing::write_sas_fixture((dir / ("DIAGNOSE_" + y + ".sas7bdat")).string(),
                                                    {testing::t("DW_EK_KONTAKT"), testing::t("DIAG_KODE"),
                                                     testing::t("DIAG_KODE_TYPE"), testing::t("DIAG_PARENT_KODE"),
                                                     testing::t("DIAG_PARENT_KODE_TYPE"), testing::t("SENERE_AFKRAEFTET")},
                                                    e),
              "");
  }
  std::vector<std::string> expected;
  // Built with the same loops as the files, so for 2017 it runs R2017_0 to R2017_3 and then
  // E2017_0 to E2017_2. The row counts here must follow those above if either is changed.
  for (const int year : years) {
    for (int i = 0; i < 3 + year % 3; ++i) expected.push_back("R" + std::to_string(year) + "_" + std::to_string(i));
    for (int i = 0; i < 2 + year % 2; ++i) expected.push_back("E" + std::to_string(year) + "_" + std::to_string(i));
  }
  const std::string diagnoser = (dir / "DIAGNOSER_*.sas7bdat").string();
  const std::string diagnose = (dir / "DIAGNOSE_*.sas7bdat").string();
  for (const int threads : {1, 8}) {
    // The limit ends with each pass of the loop, so the first pass does not hold the second to one
    // thread.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    auto loaded = load_lpr3_diagnoses({}, diagnoser, diagnose, nullptr);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    std::vector<std::string> codes;
    for (const auto& record : *loaded) codes.emplace_back(record.diagnosis_code);
    EXPECT_EQ(codes, expected) << threads << " thread(s)";
  }

  // Two periods whose DIAGNOSE file lacks DW_EK_KONTAKT: the earlier one is named.
  for (const int year : {2017, 2019}) {
    // Overwrites two of the DIAGNOSE files from above; the other periods stay readable, so the
    // load has good periods before, between and after the bad ones.
    ASSERT_EQ(registers::testing::write_sas_fixture((dir / ("DIAGNOSE_" + std::to_string(year) + ".sas7bdat")).string(),
                                                    {testing::t("DIAG_KODE")}, {{testing::text("A")}}),
              "");
  }
  for (const int threads : {1, 8}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    auto failed = load_lpr3_diagnoses({}, diagnoser, diagnose, nullptr);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().to_string().find("DIAGNOSE_2017.sas7bdat"), std::string::npos)
        << threads << " thread(s): " << failed.error().to_string();
    // The absence of 2019 is checked too: on eight threads that period may fail first, but it must
    // not be the one reported or be added to the message.
    EXPECT_EQ(failed.error().to_string().find("DIAGNOSE_2019.sas7bdat"), std::string::npos)
        << threads << " thread(s): " << failed.error().to_string();
  }
}

TEST(LprCache, EventsInOrder) {
  // The capture has to exist before the load starts, or the first events would be missed.
  ScopedLogCapture capture("zuvade_zedazir_idezuv=info");
  auto r = full_request(sas_tables(), "sas7bdat");
  // 0 partitions is accepted and appears as stitch_partitions=1 in the event further down.
  r.stitch_partitions = 0;
  (void)load(r);
  const std::string text = capture.text();
  // Each search starts where the previous message was found, so the messages must appear in this
  // order, though other events may stand between them. The numbers follow from the tables: 320 +
  // 182 + 280 = 782 contacts and 140 + 94 = 234 LPR3 diagnoses.
  std::size_t at = 0;
  for (const char* message :
       {"lpr_cache: loading contacts", "lpr_cache: contacts loaded contacts=782 lpr2_admissions=290 lpr3_contact_ids=280",
        "lpr_cache: collected LPR2 recnums lpr2_recnums=290", "lpr_cache: starting diagnosis loads",
        "lpr_cache: completed diagnosis loads lpr2_diagnoses=355 lpr3_diagnoses=234",
        "lpr_cache: starting LPR2 diagnosis join QC", "lpr_cache: completed LPR2 diagnosis join QC",
        "lpr_cache: starting episode stitching contacts=782 stitch_window_hours=4 stitch_partitions=1 "
        "stitch_partition_mode=\"configured\"",
        "lpr_cache: episode stitching complete", "lpr_cache: assembling cache payload"}) {
    const auto found = text.find(message, at);
    ASSERT_NE(found, std::string::npos) << message << "\n" << text;
    at = found;
  }
}

TEST(LprCache, StepLoadFromConfiguration) {
  config::PipelineConfig cfg;
  // The result has two layers: the outer one tells whether the load failed, the inner one whether
  // there was anything to load. A configuration without an LPR part, or with blank paths only, is
  // a success without a payload.
  auto none = load_lpr_cache(cfg, nullptr, nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  cfg.components.lpr = config::LprComponentConfig{};
  cfg.components.lpr->lpr2_admissions_path = "  ";
  none = load_lpr_cache(cfg, nullptr, nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  cfg.study.data_start_year = 2000;
  cfg.study.data_end_year = std::nullopt;
  cfg.study.baseline_start_year = 1995;
  cfg.study.baseline_end_year = std::nullopt;
  cfg.study.followup_start_year = std::nullopt;
  cfg.study.followup_end_year = 2020;
  // The window runs from 1995, the earlier of the two start years set, to 2020, the only end year
  // set. Unset years take no part, and with none set both ends are open.
  EXPECT_EQ(study_year_window(cfg.study), (std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>>{1995, 2020}));
  cfg.study.data_start_year = cfg.study.baseline_start_year = cfg.study.followup_end_year = std::nullopt;
  EXPECT_EQ(study_year_window(cfg.study), (std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>>{}));

  // The file names below are bare, so they are found through this base path.
  cfg.base_paths = {sas_tables().string()};
  cfg.components.lpr->lpr3_kontakter_path = "KONTAKTER_2019.sas7bdat";
  cfg.components.lpr->lpr3_kontakt_path = "KONTAKT_2019.sas7bdat";
  // The source must match exactly: a capital letter or a leading space is enough for the raw
  // contacts not to be kept, and neither is an error.
  for (const auto& [source, retained] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"contacts", true}, {"contact", true}, {"Contacts", false}, {" contact", false}, {std::nullopt, false}}) {
    cfg.components.lpr->kvr_primary_source = source;
    const auto r = lpr_step_cache_request(cfg, nullptr, nullptr);
    EXPECT_EQ(r.retain_raw_contacts, retained);
    EXPECT_TRUE(r.load_diagnoses);
  }
  // The loop ended with no source set, so it is set again; without it the raw contacts checked
  // below would not be kept.
  cfg.components.lpr->kvr_primary_source = "contacts";
  auto loaded = load_lpr_cache(cfg, nullptr, nullptr);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->contacts.size(), 280u);
  EXPECT_EQ((*loaded)->lpr3_raw_contacts.size(), 280u);
  EXPECT_TRUE((*loaded)->lpr2_diagnoses.has_value());
}

// ---- SAS7BDAT and Parquet give the same cache ------------------------------------

TEST(LprFormats, SasAndParquetGiveIdenticalContactsAndEpisodes) {
  const char* env = std::getenv("KORVANE_DUCKDB_LPR_FIXTURES");
  // The null check comes first because a path cannot be built from a null pointer. Without the
  // Parquet files the test is skipped, not failed, as they are written outside this program.
  if (!env || !fs::exists(fs::path(env) / "KONTAKTER_2019.parquet")) GTEST_SKIP() << "DuckDB fixtures not written";
  const auto sas = load(full_request(sas_tables(), "sas7bdat"));
  const auto parquet = load(full_request(env, "parquet"));
  // The fixed count comes first, so that two loads that are equally incomplete do not pass as
  // equal.
  ASSERT_EQ(parquet.contacts.size(), 782u);
  EXPECT_EQ(parquet.contacts, sas.contacts);
  EXPECT_EQ(parquet.episodes, sas.episodes);
  EXPECT_EQ(parquet.lpr2_admission_index, sas.lpr2_admission_index);
  EXPECT_EQ(parquet.lpr3_raw_contacts, sas.lpr3_raw_contacts);
  EXPECT_EQ(parquet.lpr2_diagnoses, sas.lpr2_diagnoses);
  EXPECT_EQ(parquet.lpr3_diagnoses, sas.lpr3_diagnoses);
  EXPECT_EQ(parquet.load_diagnostics, sas.load_diagnostics);
  EXPECT_EQ(parquet.lpr3_contact_gaps, sas.lpr3_contact_gaps);
}

}  // namespace
}  // namespace korvane::lpr
