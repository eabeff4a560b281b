// Synthetic extracts: the same seed gives the same bytes on any thread
// count; every file reads back through the register decoders with the
// counts the generator reports; and what the files say about each child
// (birth, death, migration, the outcome categories reached by age six)
// agrees with the truth file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>



#include <fmt/format.h>

#include "columnar/parquet_reader.h"
#include "config/pipeline_config.h"
#include "config/study_runtime.h"
#include "runtime/paths.h"
#include "registers/register_readers.h"
#include "synth/generate.h"
#include "vital/vital_readers.h"
#include "support/test_files.h"

namespace korvane::synth {
namespace {

namespace fs = std::filesystem;
using registers::Date;

// The range crosses the change of patient register layout: 2015 to 2018 give four LPR2 years, 2019
// to 2021 three LPR3 years. The expected file counts below are derived from these two constants.
constexpr int kFirstYear = 2015;
constexpr int kLastYear = 2021;
// Must stay large enough for every outcome category and pattern, and for some deaths and
// emigrations, to occur, because the tests below demand each of them.
constexpr std::int64_t kPersons = 6000;

// Only the directory, thread count and seed vary between calls, so a difference between two
// extracts can come from nothing else.
Options options_for(const fs::path& out, std::size_t threads, std::uint64_t seed = 11) {
  Options o;
  o.out = out;
  o.persons = kPersons;
  o.first_year = kFirstYear;
  o.last_year = kLastYear;
  o.formats = {Format::Sas7bdat, Format::Parquet, Format::Csv};
  o.seed = seed;
  o.threads = threads;
  return o;
}

using korvane::test_support::slurp;

// Splits at every comma and knows no quoting, which suits files whose fields hold no commas. The
// header comes back as row 0, so data rows start at 1.
std::vector<std::vector<std::string>> read_csv_lines(const fs::path& path) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream ls(line);
    while (std::getline(ls, field, ',')) fields.push_back(field);
    // std::getline yields nothing after a final comma, so "a,b," would give two fields. The empty
    // third one is added here, which keeps column numbers and the last column right.
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    rows.push_back(std::move(fields));
  }
  return rows;
}

// One extract, made once for the suite and read by all its tests. Tests that need another extract
// write it beside this one under `root_`, so the teardown removes it too.
class SynthExtract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time apart, and the removal clears
    // what an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() / fmt::format("korvane_synth_test_{}", ::getpid());
    fs::remove_all(root_);
    auto report = generate_extract(options_for(root_ / "a", 4));
    // On failure this returns with `report_` still null. Each test therefore checks the pointer
    // first, before it dereferences the report.
    ASSERT_TRUE(report) << report.error().to_string();
    report_ = new Report(std::move(*report));
  }
  static void TearDownTestSuite() {
    delete report_;
    report_ = nullptr;
    fs::remove_all(root_);
  }
  static fs::path extract() { return root_ / "a"; }

  static inline fs::path root_;
  static inline Report* report_ = nullptr;
};

TEST_F(SynthExtract, SameSeedSameBytesOnAnyThreadCountAndAnotherSeedDiffers) {
  ASSERT_NE(report_, nullptr);
  // One thread against the four of the shared extract, with the same seed.
  const auto one = generate_extract(options_for(root_ / "b", 1));
  ASSERT_TRUE(one) << one.error().to_string();
  std::size_t compared = 0;
  for (const auto& entry : fs::recursive_directory_iterator(extract())) {
    if (!entry.is_regular_file()) continue;
    const fs::path rel = fs::relative(entry.path(), extract());
    ASSERT_TRUE(fs::exists(root_ / "b" / rel)) << rel;
    ASSERT_EQ(slurp(entry.path()), slurp(root_ / "b" / rel)) << rel;
    // Counting the compared files keeps the test from passing on a walk that found little or
    // nothing.
    ++compared;
  }
  EXPECT_EQ(compared, report_->files.size() + 4);  // + two truth files and two configurations

  // Seed 12 instead of 11. The thread count also differs, but the comparison above has shown that
  // it does not change the bytes.
  const auto other = generate_extract(options_for(root_ / "c", 2, 12));
  ASSERT_TRUE(other) << other.error().to_string();
  EXPECT_NE(slurp(extract() / "truth/children.csv"), slurp(root_ / "c" / "truth/children.csv"));
  EXPECT_NE(slurp(extract() / "data/raw/quarn/BEF20181231.sas7bdat"),
            slurp(root_ / "c" / "data/raw/quarn/BEF20181231.sas7bdat"));
}

TEST_F(SynthExtract, LayoutAndConfigurationMatchThePresetRoots) {
  ASSERT_NE(report_, nullptr);
  std::map<std::string, int> per_register;
  for (const auto& f : report_->files) {
    // The report lists a file once for each format, so counting a single format gives the number
    // of files per register.
    if (f.format == Format::Sas7bdat) ++per_register[f.register_name];
  }
  // With 2015 to 2021 this is 7 yearly snapshots. LPR2 gives 2018 - 2015 + 1 = 4 files and LPR3
  // gives 2021 - 2019 + 1 = 3.
  const int years = kLastYear - kFirstYear + 1;
  EXPECT_EQ(per_register["BEF"], years);
  EXPECT_EQ(per_register["LPR2_ADM"], 2018 - kFirstYear + 1);
  EXPECT_EQ(per_register["LPR3_KONTAKTER"], kLastYear - 2019 + 1);
  EXPECT_EQ(per_register["LPR3_DIAGNOSE"], kLastYear - 2019 + 1);
  // These registers are one file for the whole period, not one for each year.
  for (const char* reg : {"POPULATION_TABLE", "POPULATION_RELATION", "POPULATION_PARTNER_RELATION", "MFR", "DOD",
                          "DODSAARS", "DODSAASG", "VNDS"}) {
    EXPECT_EQ(per_register[reg], 1) << reg;
  }
  EXPECT_TRUE(fs::exists(extract() / "data/raw/quarn/BEF20151231.sas7bdat"));
  EXPECT_TRUE(fs::exists(extract() / "data/raw/external/population1.sas7bdat"));
  EXPECT_TRUE(fs::exists(extract() / "data/raw/quarn/BEF20151231.csv"));
  EXPECT_FALSE(fs::exists(extract() / "data/raw/quarn/LPR_ADM_2015.csv"));  // no CSV reader for LPR2
  for (const char* ext : {"sas7bdat", "parquet"}) {
    const auto config = config::PipelineConfig::load((extract() / fmt::format("korvane.{}.toml", ext)).string());
    ASSERT_TRUE(config) << config.error().to_string();
  }
  EXPECT_FALSE(fs::exists(extract() / "korvane.csv.toml"));
}

// The file names a path setting finds in the extract, relative to it. The
// steps expand their settings in two ways: with a search by name that
// ignores case (population, LPR, vital registers in SAS7BDAT) and as a glob
// under each root, which on Linux matches case as written (BEF, and the
// registers read from CSV or Parquet). Both must find the same files.
std::vector<std::string> found(const fs::path& dir, const std::vector<std::string>& roots, std::string_view spec,
                               const std::string& ext) {
  const auto by_name = expand_path_spec(roots, spec);
  const auto as_glob = expand_path_spec_with_extension(roots, spec, ext);
  // A non-fatal check, because a fatal one cannot be used in a function that returns a value.
  // After a failure the list stays empty, and the caller's count fails as well.
  EXPECT_TRUE(by_name && as_glob) << spec;
  std::vector<std::string> out;
  if (by_name && as_glob) {
    for (const auto& p : *by_name) out.push_back(fs::relative(p, dir).generic_string());
    std::vector<std::string> globbed;
    for (const auto& p : *as_glob) globbed.push_back(fs::relative(p, dir).generic_string());
    // Compares the lists as they come, so the two ways must agree on the order of the files as
    // well as on the set.
    EXPECT_EQ(globbed, out) << spec << ": the glob under the roots finds other files than the search by name";
  }
  return out;
}

TEST_F(SynthExtract, PresetAndGeneratedConfigurationsFindEachRegistersFiles) {
  ASSERT_NE(report_, nullptr);
  const fs::path dir = extract();
  // The built-in preset with its two roots inside the extract, and the two
  // configurations written beside it (their roots are relative to it).
  config::PresetLocations at;
  // These roots are absolute, unlike those of the generated configurations, and so pass through
  // the root handling below unchanged.
  at.quarn_root = (dir / "data/raw/quarn").string();
  at.external_root = (dir / "data/raw/external").string();
  struct Case {
    std::string name;
    std::string text;
    std::string ext;
  };
  std::vector<Case> cases = {{"preset", config::built_in_preset_text(at), "sas7bdat"}};
  for (const char* ext : {"sas7bdat", "parquet"}) {
    cases.push_back({ext, slurp(dir / fmt::format("korvane.{}.toml", ext)), ext});
  }
  const int lpr2_years = 2018 - kFirstYear + 1;
  const int lpr3_years = kLastYear - 2019 + 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing from text gives the parser no file location, so relative roots are joined to the
    // extract directory here.
    auto cfg = config::PipelineConfig::from_toml_str(c.text);
    ASSERT_TRUE(cfg) << cfg.error().to_string();
    std::vector<std::string> roots;
    for (const auto& r : cfg->base_paths) roots.push_back(fs::path(r).is_absolute() ? r : (dir / r).string());
    // Checks one setting for the number of files, the start of their names and their extension.
    // The prefixes end where a neighbouring register's name goes on: "KONTAKT_" rejects
    // KONTAKTER_2019, "DIAGNOSE_" rejects DIAGNOSER_2019, and "dod." rejects dodsaars and
    // dodsaasg.
    auto all_of = [&](std::string_view spec, std::string_view prefix, std::size_t count) {
      const auto files = found(dir, roots, spec, c.ext);
      EXPECT_EQ(files.size(), count) << spec;
      for (const auto& f : files) {
        EXPECT_TRUE(fs::path(f).filename().string().starts_with(prefix)) << spec << " found " << f;
        EXPECT_EQ(fs::path(f).extension().string(), "." + c.ext) << f;
      }
    };
    all_of(*cfg->population_files->population1, "population1", 1);
    all_of(cfg->cohort.bef->source_path, "BEF", kLastYear - kFirstYear + 1);
    const auto& lpr = *cfg->components.lpr;
    all_of(lpr.lpr2_admissions_path, "LPR_ADM_", lpr2_years);
    all_of(lpr.lpr2_visits_path, "LPR_BES_", lpr2_years);
    all_of(*lpr.lpr2_diagnoses_path, "LPR_DIAG_", lpr2_years);
    all_of(lpr.lpr3_kontakter_path, "KONTAKTER_", lpr3_years);
    all_of(lpr.lpr3_kontakt_path, "KONTAKT_", lpr3_years);
    all_of(*lpr.lpr3_diagnoser_path, "DIAGNOSER_", lpr3_years);
    all_of(*lpr.lpr3_diagnose_path, "DIAGNOSE_", lpr3_years);
    // The settings after this point are checked for the two generated configurations only.
    if (c.name == "preset") continue;
    all_of(*cfg->population_files->relation_pop2, "relationstabel_pop2", 1);
    all_of(*cfg->population_files->relation_pop4, "relationstabel_pop4", 1);
    all_of(cfg->cohort.mfr->source_path, "mfr", 1);
    all_of(cfg->cohort.vnds->source_path, "vnds", 1);
    all_of(cfg->cohort.dod->source_path, "dod.", 1);
    all_of(cfg->cohort.dodsaars->source_path, "dodsaars", 1);
    all_of(cfg->cohort.dodsaasg->source_path, "dodsaasg", 1);
  }
  // Snapshot and LPR file names carry their years for the study-year filter.
  auto bef = expand_path_spec({(dir / "data/raw/quarn").string()}, "BEF*.sas7bdat");
  ASSERT_TRUE(bef);
  // Both end years are kept: of the seven snapshots 2016 and 2017 stay, and 2021 - 2015 - 1 = 5
  // are dropped.
  const auto [kept, dropped] = filter_files_by_study_years(*bef, 2016, 2017);
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_EQ(dropped, static_cast<std::uint64_t>(kLastYear - kFirstYear - 1));
}

// Reads one register file through its decoder (the cause-of-death
// registers in Parquet through the vital step's readers of the export
// layout) and gives the records.
std::int64_t decoded_records(const fs::path& path, Format format, const std::string& reg, std::string* error) {
  // Works for any reader whose result holds a container. A failed read gives -1, which no record
  // count can equal, and leaves the reason in `error` for the test's message.
  auto count = [&](const auto& result) -> std::int64_t {
    if (!result) {
      *error = result.error().to_string();
      return -1;
    }
    return static_cast<std::int64_t>(result->size());
  };
  // This reader returns its rows in shards, so the count is a sum over them. Rows without a person
  // are taken off: a shard of 100 rows with 3 such rows adds 97.
  if (reg == "POPULATION_TABLE") {
    const auto shards = registers::read_population_table(path);
    if (!shards) {
      *error = shards.error().to_string();
      return -1;
    }
    std::int64_t found = 0;
    for (const auto& s : *shards) found += static_cast<std::int64_t>(s.total_rows - s.missing_persons);
    return found;
  }
  if (reg == "POPULATION_RELATION") return count(registers::read_population_relations(path));
  if (reg == "POPULATION_PARTNER_RELATION") return count(registers::read_population_partner_relations(path));
  if (reg == "BEF") return count(registers::read_bef_file(path, {}));
  if (reg == "MFR") return count(registers::read_mfr_file(path, {}));
  // The two Parquet cases must stand before the plain DODSAARS and DODSAASG cases below, which do
  // not look at the format and would send a Parquet file to the wrong reader.
  if (format == Format::Parquet && reg == "DODSAARS") return count(vital::read_dodsaars_parquet({path}, nullptr));
  if (format == Format::Parquet && reg == "DODSAASG") return count(vital::read_dodsaasg_parquet({path}, nullptr));
  if (reg == "DOD") return count(registers::read_dod_file(path));
  if (reg == "DODSAARS") return count(registers::read_dodsaars_file(path));
  if (reg == "DODSAASG") return count(registers::read_dodsaasg_file(path));
  if (reg == "VNDS") return count(registers::read_vnds_file(path));
  if (reg == "LPR2_ADM") return count(registers::read_lpr2_admissions(path, nullptr));
  if (reg == "LPR2_BES") return count(registers::read_lpr2_visits(path, nullptr));
  if (reg == "LPR2_DIAG") return count(registers::read_lpr2_diagnoses(path, nullptr));
  if (reg == "LPR3_KONTAKTER") return count(registers::read_lpr3_kontakter(path, nullptr));
  if (reg == "LPR3_KONTAKT") return count(registers::read_lpr3_kontakt(path, {}));
  if (reg == "LPR3_DIAGNOSER") return count(registers::read_lpr3_diagnoser(path));
  if (reg == "LPR3_DIAGNOSE") return count(registers::read_lpr3_diagnose(path));
  *error = "no decoder for " + reg;
  // A register name without a case above fails the test instead of being skipped.
  return -1;
}

TEST_F(SynthExtract, EveryFileReadsBackWithTheReportedCounts) {
  ASSERT_NE(report_, nullptr);
  const auto listed = read_csv_lines(extract() / "truth/files.csv");
  // The list has a header and then one line per reported file in the report's order, which is why
  // file i is compared with line i + 1.
  ASSERT_EQ(listed.size(), report_->files.size() + 1);
  for (std::size_t i = 0; i < report_->files.size(); ++i) {
    const FileReport& f = report_->files[i];
    const fs::path path = extract() / f.relative;
    SCOPED_TRACE(f.relative.string());
    // Column 0 holds the relative path with forward slashes, hence generic_string, and column 3
    // the number of rows.
    EXPECT_EQ(listed[i + 1][0], f.relative.generic_string());
    EXPECT_EQ(listed[i + 1][3], std::to_string(f.rows));
    // Deaths in the older cause coding end with 2001.
    if (f.register_name != "DODSAARS") {
      // An empty file would read back as zero records and agree with a report of zero, so the
      // other registers must have rows.
      EXPECT_GT(f.rows, 0);
    }
    if (f.format == Format::Csv) {
      // The registers' CSV readers belong to their steps; the rows are
      // checked here by counting the lines after the header.
      const auto lines = read_csv_lines(path);
      // The size is made signed before the header is taken off, so an empty file gives -1 and not
      // a huge unsigned number.
      EXPECT_EQ(static_cast<std::int64_t>(lines.size()) - 1, f.rows);
      continue;
    }
    // The prefix covers the population table and both relation tables.
    if (f.format == Format::Parquet && f.register_name.starts_with("POPULATION")) {
      // The population step reads Parquet population and relation tables itself.
      auto reader = columnar::ParquetFile::open(path);
      ASSERT_TRUE(reader) << reader.error().to_string();
      EXPECT_EQ((*reader)->num_rows(), f.rows);
      continue;
    }
    std::string error;
    // Compared with the report's records, not its rows, because a decoder may leave rows out, as
    // the population table's count does.
    EXPECT_EQ(decoded_records(path, f.format, f.register_name, &error), f.records) << error;
  }
}

// ---- What the files say about the children -------------------------------------------

// Diagnosis codes as the outcome step reads them: trimmed, upper case,
// without blanks, a leading "D" before a letter dropped, then the letters
// and the digits after the first letter.
std::string normalise(std::string code) {
  // " dj45.9" becomes "DJ45.9", then "J45.9", then "J459". "D50" keeps its D because a digit
  // follows it, while "DD50" becomes "D50". Digits before the first letter are lost: "12A3" gives
  // "A3".
  std::string up;
  for (char c : code) {
    // The character functions are undefined for negative values, so each char is converted to
    // unsigned first.
    if (!std::isspace(static_cast<unsigned char>(c))) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (up.size() > 1 && up[0] == 'D' && std::isalpha(static_cast<unsigned char>(up[1]))) up.erase(0, 1);
  std::string out;
  for (char c : up) {
    if (std::isalpha(static_cast<unsigned char>(c)) || (std::isdigit(static_cast<unsigned char>(c)) && !out.empty())) {
      out += c;
    }
  }
  return out;
}

// Categories of a normalised code, and the patterns it matches.
std::vector<int> categories_of(const std::string& code, std::set<std::string>* patterns_seen) {
  // The expressions are compiled once, on the first call, because this function runs for every
  // diagnosis. The keys are views of the pattern texts, which must stay alive as long as the map.
  // A pattern used twice is stored once.
  static const auto compiled = [] {
    std::map<std::string_view, std::regex> out;
    for (const auto& c : categories()) {
      for (auto pattern : c.patterns) out.emplace(pattern, std::regex(std::string(pattern)));
    }
    return out;
  }();
  std::vector<int> out;
  const auto& cats = categories();
  for (std::size_t c = 0; c < cats.size(); ++c) {
    bool hit = false;
    // rfind from position 0 is a prefix test, so a listed code "J45" also takes "J459".
    for (auto plain : cats[c].codes) hit = hit || code.rfind(plain, 0) == 0;
    // All patterns are tried even after a hit, because `patterns_seen` has to record each one that
    // matches. Leaving the loop early would make the coverage check in the outcome test fail.
    for (auto pattern : cats[c].patterns) {
      if (std::regex_search(code, compiled.at(pattern))) {
        hit = true;
        if (patterns_seen) patterns_seen->insert(std::string(pattern));
      }
    }
    // Each category is added at most once, as its index in categories(), which is also its
    // position among the truth file's category columns.
    if (hit) out.push_back(static_cast<int>(c));
  }
  return out;
}

// One diagnosis with its person and date. The code is kept as the register holds it and normalised
// by the user.
struct Evidence {
  std::string person;
  std::string code;
  Date date;
};

// Removes blanks at both ends, so that a person id can be looked up in maps keyed by the truth
// file's ids.
std::string trimmed(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Diagnoses joined to persons and dates, as the outcome step joins them:
// LPR2 through the admission's record number and date, LPR3 through the
// contact's identifier and start.
std::vector<Evidence> evidence(const fs::path& dir, const std::string& ext) {
  std::vector<Evidence> out;
  for (int y = kFirstYear; y <= kLastYear; ++y) {
    const fs::path quarn = dir / "data/raw/quarn";
    const fs::path external = dir / "data/raw/external";
    // Through 2018 the LPR2 files under quarn are read, from 2019 the LPR3 files under external.
    // No year is read from both.
    if (y <= 2018) {
      const auto adm = registers::read_lpr2_admissions(quarn / fmt::format("LPR_ADM_{}.{}", y, ext), nullptr);
      const auto diag = registers::read_lpr2_diagnoses(quarn / fmt::format("LPR_DIAG_{}.{}", y, ext), nullptr);
      EXPECT_TRUE(adm && diag);
      // The check above does not stop the function, so the year is skipped here before a failed
      // result is dereferenced.
      if (!adm || !diag) continue;
      // The map points into the admissions read above and is valid only within this pass of the
      // loop. If a record number occurs twice, the later admission wins.
      std::map<std::string, const registers::Lpr2AdmissionIndexEntry*> by_recnum;
      for (const auto& a : *adm) by_recnum[a.recnum.str()] = &a;
      for (const auto& d : *diag) {
        const auto it = by_recnum.find(d.recnum.str());
        // A diagnosis without a matching admission, or whose admission has no date, cannot be
        // placed in time and is left out.
        if (it == by_recnum.end() || !it->second->admission_date) continue;
        out.push_back({trimmed(it->second->person_id.str()), d.diagnosis_code.str(), *it->second->admission_date});
      }
    } else {
      const auto contacts = registers::read_lpr3_kontakter(external / fmt::format("KONTAKTER_{}.{}", y, ext), nullptr);
      EXPECT_TRUE(contacts);
      if (!contacts) continue;
      std::map<std::string, const registers::Lpr3RawContact*> by_id;
      for (const auto& c : *contacts) {
        by_id[c.contact_id.str()] = &c;
        // Date-times are SAS date-times or texts; both must decode.
        EXPECT_TRUE(c.start_timestamp && c.end_timestamp && c.start_date) << c.contact_id;
      }
      // Both layouts are read for each year, so a diagnosis present in both gives two entries. The
      // first dates do not suffer, because the outcome test keeps the earliest date for each
      // category.
      for (const char* layout : {"DIAGNOSER", "DIAGNOSE"}) {
        const fs::path path = external / fmt::format("{}_{}.{}", layout, y, ext);
        const auto diags = std::string(layout) == "DIAGNOSER" ? registers::read_lpr3_diagnoser(path)
                                                              : registers::read_lpr3_diagnose(path);
        EXPECT_TRUE(diags);
        if (!diags) continue;
        for (const auto& d : *diags) {
          const auto it = by_id.find(d.contact_id.str());
          if (it == by_id.end()) continue;
          const auto& c = *it->second;
          // The day of the timestamp comes first, and the plain start date is used only when there
          // is no timestamp.
          const auto date = c.start_timestamp ? std::optional<Date>(c.start_timestamp->date) : c.start_date;
          if (date) out.push_back({trimmed(c.person_id.str()), d.diagnosis_code.str(), *date});
        }
      }
    }
  }
  return out;
}

TEST_F(SynthExtract, OutcomesByAgeSixInTheFilesAreThoseOfTheTruth) {
  ASSERT_NE(report_, nullptr);
  const auto truth = read_csv_lines(extract() / "truth/children.csv");
  ASSERT_GT(truth.size(), 100u);
  const auto& header = truth[0];
  // Nine fixed columns (0 to 8), one column per category from 9 on, and a last column for the
  // cohort: 9 + n + 1 = 10 + n. The indexes used below depend on this layout.
  ASSERT_EQ(header.size(), 10 + categories().size());
  ASSERT_EQ(header.back(), "in_cohort");
  for (const char* ext : {"sas7bdat", "parquet"}) {
    SCOPED_TRACE(ext);
    // person -> category -> first date before the sixth birthday
    std::map<std::string, std::map<int, Date>> found;
    std::map<std::string, Date> births;
    // Column 0 is the child's id and column 2 the birth date. Only children are in this map, so it
    // also filters out the diagnoses of other persons.
    for (std::size_t r = 1; r < truth.size(); ++r) births[truth[r][0]] = *parse_iso_date(truth[r][2]);
    std::set<std::string> patterns_seen;
    std::int64_t unmapped = 0;
    for (const Evidence& e : evidence(extract(), ext)) {
      const auto cats = categories_of(normalise(e.code), nullptr);
      // Counted before the filters on child and age, so diagnoses of all persons are included.
      if (cats.empty()) ++unmapped;
      const auto birth = births.find(e.person);
      if (birth == births.end()) continue;
      const Date b = birth->second;
      // A child born on 2016-02-29 has its sixth birthday in 2022, which has no such day, so
      // 2022-02-28 is used. All other dates keep their month and day.
      const Date sixth{b.year + 6, b.month, static_cast<std::uint8_t>(b.month == 2 && b.day == 29 ? 28 : b.day)};
      // The day of birth counts and the sixth birthday does not.
      if (e.date < b || !(e.date < sixth)) continue;
      // Called again only to collect the patterns, now that the diagnosis is known to belong to a
      // child within the age limit. Collecting them in the first call would also count matches of
      // other persons.
      categories_of(normalise(e.code), &patterns_seen);
      for (int c : cats) {
        // emplace leaves an existing entry alone, so the next line lowers the date when this
        // diagnosis is earlier. The result does not depend on the order of the files.
        auto [it, inserted] = found[e.person].emplace(c, e.date);
        if (!inserted && e.date < it->second) it->second = e.date;
      }
    }
    EXPECT_GT(unmapped, 1000);  // most contacts carry codes of no category
    std::int64_t positive = 0;
    std::set<int> categories_reached;
    for (std::size_t r = 1; r < truth.size(); ++r) {
      const auto& row = truth[r];
      const auto it = found.find(row[0]);
      const bool has = it != found.end() && !it->second.empty();
      // Checked in both directions: a child marked 1 must have a diagnosis in the files, and a
      // child marked 0 must have none.
      ASSERT_EQ(row[7], has ? "1" : "0") << row[0];
      if (!has) continue;
      ++positive;
      // Starts from any one category's date. The loop takes the minimum over all of them, which is
      // the overall first date in column 8.
      Date first = it->second.begin()->second;
      for (std::size_t c = 0; c < categories().size(); ++c) {
        const auto cell = row[9 + c];
        const auto f = it->second.find(static_cast<int>(c));
        // A category the child did not reach must have an empty cell, so a date in the truth
        // without a diagnosis in the files fails too.
        ASSERT_EQ(cell, f == it->second.end() ? std::string() : f->second.to_string()) << row[0] << " " << header[9 + c];
        if (f != it->second.end()) {
          categories_reached.insert(static_cast<int>(c));
          first = std::min(first, f->second);
        }
      }
      EXPECT_EQ(row[8], first.to_string()) << row[0];
    }
    EXPECT_EQ(positive, report_->children_with_outcome);
    EXPECT_EQ(categories_reached.size(), categories().size());
    std::size_t patterns = 0;
    for (const auto& c : categories()) patterns += c.patterns.size();
    // The set holds distinct patterns while the sum counts them per category. They are equal only
    // if every pattern was matched and no two categories share one.
    EXPECT_EQ(patterns_seen.size(), patterns);
  }
}

TEST_F(SynthExtract, EverySnapshotLayoutDecodesSexBirthDateAndParents) {
  ASSERT_NE(report_, nullptr);
  for (const char* ext : {"sas7bdat", "parquet"}) {
    for (int y = kFirstYear; y <= kLastYear; ++y) {
      SCOPED_TRACE(fmt::format("bef{} {}", y, ext));
      const auto bef = registers::read_bef_file(extract() / fmt::format("data/raw/quarn/BEF{}1231.{}", y, ext), {});
      ASSERT_TRUE(bef) << bef.error().to_string();
      // The comparisons below add 0 or 1 to these counters.
      std::size_t sex = 0, birth = 0, mother = 0, age_matches = 0;
      for (const auto& r : *bef) {
        sex += r.sex == 1 || r.sex == 2;
        birth += r.birth_date.has_value();
        mother += r.mother_id.has_value();
        if (r.birth_date && r.age) {
          // Age is taken on the snapshot day, 31 December: a child born on 2012-12-31 is 3 in the
          // 2015 snapshot.
          const Date ref{y, 12, 31};
          int age = ref.year - r.birth_date->year;
          if (ref.month < r.birth_date->month || (ref.month == r.birth_date->month && ref.day < r.birth_date->day)) --age;
          age_matches += age == *r.age;
        }
      }
      // A few planted dates do not exist; everything else decodes.
      EXPECT_EQ(sex, bef->size());
      // At least 99.8 percent, in whole numbers to avoid rounding: of 5000 records, 10 may lack a
      // birth date.
      EXPECT_GE(birth * 1000, bef->size() * 998);
      // Equality means that every record with a birth date also has an age and that the two agree.
      EXPECT_EQ(age_matches, birth);
      EXPECT_GT(mother, 0u);  // the children born since the first year
    }
  }
}

TEST_F(SynthExtract, BirthsDeathsAndMigrationsAgreeWithTheTruth) {
  ASSERT_NE(report_, nullptr);
  const auto truth = read_csv_lines(extract() / "truth/children.csv");
  const fs::path external = extract() / "data/raw/external";
  for (const char* ext : {"sas7bdat", "parquet"}) {
    SCOPED_TRACE(ext);
    const auto deaths = registers::read_dod_file(external / fmt::format("dod.{}", ext));
    const auto moves = registers::read_vnds_file(external / fmt::format("vnds.{}", ext));
    const auto births = registers::read_mfr_file(external / fmt::format("mfr.{}", ext), {});
    // Parquet relation tables are read by the population step itself.
    const auto relations = registers::read_population_relations(external / "relationstabel_pop2.sas7bdat");
    const auto last = registers::read_bef_file(
        extract() / fmt::format("data/raw/quarn/BEF{}1231.{}", kLastYear, ext), {});
    ASSERT_TRUE(deaths && moves && births && relations && last);
    std::map<std::string, Date> death_of;
    for (const auto& d : *deaths) death_of[d.person_id] = *d.death_date;
    // Pairs of person and date, because one person can leave more than once and the truth's date
    // need only be one of them.
    std::set<std::pair<std::string, std::string>> emigrations;
    for (const auto& m : *moves) {
      if (m.event_code == "U") emigrations.insert({m.person_id, m.event_date->to_string()});
    }
    // Points into `births`, which lives to the end of this pass.
    std::map<std::string, const registers::MfrRecord*> mfr;
    for (const auto& b : *births) mfr[b.person_id] = &b;
    std::set<std::pair<std::string, std::string>> mothers;
    for (const auto& r : *relations) {
      if (r.kind == registers::RelationKind::Mother) mothers.insert({r.person_id, r.relative_id});
    }
    std::set<std::string> resident_at_end;
    for (const auto& b : *last) resident_at_end.insert(b.person_id);
    std::int64_t dead = 0, emigrated = 0;
    for (std::size_t r = 1; r < truth.size(); ++r) {
      const auto& row = truth[r];
      const std::string& id = row[0];
      // MFR holds the children born in Denmark, in their birth year, with the mother of the relation table.
      const auto m = mfr.find(id);
      // Column 3 is empty exactly for the children the birth register must hold, so a missing
      // record and a surplus one both fail.
      ASSERT_EQ(m != mfr.end(), row[3].empty()) << id;
      if (m != mfr.end()) {
        // The year is the first four characters of the date: "2017-05-03" gives 2017.
        EXPECT_EQ(m->second->year, std::stoi(row[2].substr(0, 4))) << id;
        if (m->second->mother_id) {
          EXPECT_TRUE(mothers.contains({id, *m->second->mother_id})) << id;
        }
      }
      const auto d = death_of.find(id);
      // Column 4 is the date of death, empty for a living child. Both directions are checked.
      ASSERT_EQ(d != death_of.end(), !row[4].empty()) << id;
      if (d != death_of.end()) {
        EXPECT_EQ(d->second.to_string(), row[4]);
        ++dead;
      }
      // Column 5 is the date of leaving and column 6 that of coming back.
      if (!row[5].empty()) {
        EXPECT_TRUE(emigrations.contains({id, row[5]})) << id;
        ++emigrated;
      }
      // A child that left and has no return date is away. One with both dates is expected in the
      // last snapshot if alive.
      const bool away = !row[5].empty() && (row[6].empty());
      const bool alive = row[4].empty();
      // Also fails when a dead or departed child is still listed, not only when a resident one is
      // missing.
      EXPECT_EQ(resident_at_end.contains(id), alive && !away) << id;
    }
    // Without a death and an emigration the conditional checks above would have tested nothing.
    EXPECT_GT(dead, 0);
    EXPECT_GT(emigrated, 0);
  }
}

// The truth's cohort is the children the year-end BEF snapshots list at ages
// 0 to 5, in either format; the children it leaves out (arrived after their
// last such day, or dead or gone before their first) are there too.
TEST_F(SynthExtract, TheTruthsCohortIsTheChildrenTheSnapshotsListAtAgesZeroToFive) {
  ASSERT_NE(report_, nullptr);
  const auto truth = read_csv_lines(extract() / "truth/children.csv");
  ASSERT_GT(truth.size(), 100u);
  std::set<std::string> want;
  std::set<std::string> children;
  for (std::size_t r = 1; r < truth.size(); ++r) {
    children.insert(truth[r][0]);
    ASSERT_TRUE(truth[r].back() == "1" || truth[r].back() == "0") << truth[r][0];
    if (truth[r].back() == "1") want.insert(truth[r][0]);
  }
  // Some children must lie outside the cohort, otherwise a flag set to 1 for everyone would go
  // unnoticed.
  EXPECT_LT(want.size(), children.size());
  for (const char* ext : {"sas7bdat", "parquet"}) {
    SCOPED_TRACE(ext);
    std::set<std::string> listed;
    for (int year = kFirstYear; year <= kLastYear; ++year) {
      const auto rows =
          registers::read_bef_file(extract() / fmt::format("data/raw/quarn/BEF{}1231.{}", year, ext), {});
      ASSERT_TRUE(rows) << year;
      for (const auto& b : *rows) {
        // Being listed in one snapshot at such an age is enough, because the set gathers all
        // years. Records without an age do not count, and persons who are not in the truth file
        // are ignored.
        if (children.contains(b.person_id) && b.age && *b.age >= 0 && *b.age <= 5) listed.insert(b.person_id);
      }
    }
    // Equality of the sets catches children wrongly left out as well as children wrongly included.
    EXPECT_EQ(listed, want);
  }
}

// The vital registers as the vital step reads them: SAS7BDAT files through
// the register readers, Parquet files through the Parquet readers (DOD and
// VNDS in the register's columns, the cause-of-death registers in the
// columns of the cause-of-death export) give the same records, and the
// dates of death are those of the truth.
TEST_F(SynthExtract, VitalRegistersReadAlikeFromSasAndParquet) {
  ASSERT_NE(report_, nullptr);
  const fs::path external = extract() / "data/raw/external";
  // Takes its own copy, so the caller's records keep their order. Order between persons may differ
  // in the two files and is levelled here. The stable sort keeps the order within a person, so
  // that is still compared.
  const auto by_person = [](auto records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.person_id < b.person_id; });
    return records;
  };

  const auto sas_dod = vital::read_dod_register({external / "dod.sas7bdat"}, "DOD", nullptr);
  const auto parquet_dod = vital::read_dod_parquet({external / "dod.parquet"}, nullptr);
  ASSERT_TRUE(sas_dod) << sas_dod.error().to_string();
  ASSERT_TRUE(parquet_dod) << parquet_dod.error().to_string();
  // Two empty results would be equal, so a minimum number of records is required before comparing.
  ASSERT_GT(sas_dod->size(), 10u);
  EXPECT_EQ(by_person(*parquet_dod), by_person(*sas_dod));

  // A person's migrations keep their date order in both files.
  const auto sas_vnds = vital::read_vnds_register({external / "vnds.sas7bdat"}, "VNDS", nullptr);
  const auto parquet_vnds = vital::read_vnds_parquet({external / "vnds.parquet"}, nullptr);
  ASSERT_TRUE(sas_vnds) << sas_vnds.error().to_string();
  ASSERT_TRUE(parquet_vnds) << parquet_vnds.error().to_string();
  ASSERT_GT(sas_vnds->size(), 10u);
  EXPECT_EQ(by_person(*parquet_vnds), by_person(*sas_vnds));

  // Every Parquet column has the name and type the export readers take.
  const auto dodsaasg_file = columnar::ParquetFile::open(external / "dodsaasg.parquet");
  ASSERT_TRUE(dodsaasg_file) << dodsaasg_file.error().to_string();
  // Keyed by name, so the order of the columns does not matter, but a missing, added or retyped
  // column makes the maps differ.
  std::map<std::string, columnar::TypeId> types;
  for (const auto& c : (*dodsaasg_file)->columns()) types[c.name] = c.type.id;
  const std::map<std::string, columnar::TypeId> want = {
      {"person_id", columnar::TypeId::Utf8},        {"death_date", columnar::TypeId::Date32},
      {"status_date", columnar::TypeId::Date32},    {"underlying_cause", columnar::TypeId::Utf8},
      {"chain_1a", columnar::TypeId::Utf8},         {"chain_1b", columnar::TypeId::Utf8},
      {"chain_1c", columnar::TypeId::Utf8},         {"chain_1d", columnar::TypeId::Utf8},
      {"other_causes", columnar::TypeId::ListUtf8}, {"municipality", columnar::TypeId::Utf8},
      {"cpr_check", columnar::TypeId::Utf8},        {"cpr_type", columnar::TypeId::Utf8}};
  EXPECT_EQ(types, want);

  const auto sas_new = vital::read_dodsaasg_register({external / "dodsaasg.sas7bdat"}, "DOD cause", nullptr);
  const auto parquet_new = vital::read_dodsaasg_parquet({external / "dodsaasg.parquet"}, nullptr);
  ASSERT_TRUE(sas_new) << sas_new.error().to_string();
  ASSERT_TRUE(parquet_new) << parquet_new.error().to_string();
  ASSERT_GT(sas_new->size(), 10u);
  EXPECT_EQ(by_person(*parquet_new), by_person(*sas_new));
  // Other causes: some deaths have none, some several, and the blank
  // columns between two causes are left out of the list.
  std::size_t none = 0, several = 0;
  for (const auto& r : *parquet_new) {
    // Each comparison adds 0 or 1. Both kinds must occur, or the list column would be tested in
    // one shape only.
    none += r.other_causes.empty();
    several += r.other_causes.size() >= 2;
    for (const auto& cause : r.other_causes) EXPECT_FALSE(cause.empty()) << r.person_id;
  }
  EXPECT_GT(none, 0u);
  EXPECT_GT(several, 0u);

  // The older coding ends with 2001: an extract of those years has records.
  const fs::path old = root_ / "old";
  // Takes the usual options and then overrides size, years and formats. The years 1998 to 2003 lie
  // on both sides of the change, and CSV is not needed here.
  Options o = options_for(old, 2);
  o.persons = 3000;
  o.first_year = 1998;
  o.last_year = 2003;
  o.formats = {Format::Sas7bdat, Format::Parquet};
  ASSERT_TRUE(generate_extract(o));
  const auto sas_old = vital::read_dodsaars_register({old / "data/raw/external/dodsaars.sas7bdat"}, "DOD cause", nullptr);
  const auto parquet_old = vital::read_dodsaars_parquet({old / "data/raw/external/dodsaars.parquet"}, nullptr);
  ASSERT_TRUE(sas_old) << sas_old.error().to_string();
  ASSERT_TRUE(parquet_old) << parquet_old.error().to_string();
  ASSERT_GT(sas_old->size(), 10u);
  EXPECT_EQ(by_person(*parquet_old), by_person(*sas_old));

  // Dates of death of the children agree with the truth file.
  const auto truth = read_csv_lines(extract() / "truth/children.csv");
  std::map<std::string, std::string> died;
  for (std::size_t r = 1; r < truth.size(); ++r) {
    // ISO dates sort as text, so "2002-01-01" passes and "2001-12-31" does not. Earlier deaths
    // belong to the older coding and are not looked for in the newer register.
    if (!truth[r][4].empty() && truth[r][4] >= "2002") died[truth[r][0]] = truth[r][4];
  }
  ASSERT_FALSE(died.empty());
  std::size_t matched = 0;
  for (const auto& r : *parquet_new) {
    const auto it = died.find(r.person_id);
    if (it == died.end()) continue;
    ASSERT_TRUE(r.death_date) << r.person_id;
    EXPECT_EQ(r.death_date->to_string(), it->second) << r.person_id;
    ++matched;
  }
  // Each of these children must be found once. A child without a record lowers the count and one
  // with two records raises it.
  EXPECT_EQ(matched, died.size());
}

}  // namespace
}  // namespace korvane::synth
