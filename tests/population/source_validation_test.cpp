/*
 * Checks how validate_source_paths judges the register paths of a pipeline configuration: which
 * ones pass, the exact error text of the first that fails, and what gets logged on the way. The
 * fixture lays out a small tree of register files in a temporary directory, and base() returns a
 * configuration that passes and has that directory as its only root. A case changes a few keys and
 * goes through check(), which turns the result into a string. Tests of year, letter-case and
 * verbose messages open a ScopedLogCapture before the call and read the messages from it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "population/population_step.h"
#include "population/source_path_validation.h"
#include "runtime/logging.h"

namespace korvane::population {
namespace {

namespace fs = std::filesystem;

class SourceValidation : public ::testing::Test {
 protected:
  // Clearing the environment variables keeps a value inherited from the calling shell from adding
  // verbose lines, which would break the test that expects an empty log.
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's tree; the
    // removal that follows clears leftovers of an earlier process with the same id.
    dir_ = fs::temp_directory_path() / ("korvane_population_validation_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    for (const auto* name : {"csv_only/a.csv", "sas_only/a.sas7bdat", "upper/A.PARQUET", "mixed/a.parquet",
                             "mixed/b.csv", "stats/national.csv", "lpr/lpr_adm_2015.sas7bdat", "bef2019.sas7bdat",
                             "vital/dod.sas7bdat", "vital/dod.csv"}) {
      fs::create_directories((dir_ / name).parent_path());
      // One byte is enough content: upper/A.PARQUET is no real Parquet file and still passes, so
      // validation goes by path and extension and does not open the files as tables.
      std::ofstream(dir_ / name) << "x";
    }
    ::unsetenv("TAMSEL_VERBOSE_PATHS");
    ::unsetenv("PIPELINE_VERBOSE_PATHS");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A configuration with no register path at all and consistent years.
  config::PipelineConfig base() const {
    config::PipelineConfig c;
    c.base_paths = {dir_.string()};
    // A nonzero count without baseline_start_year logs a warning, which would spoil the tests that
    // compare the log text.
    c.cohort.baseline_years = 0;
    c.components = {};
    return c;
  }
  // Success becomes the empty string, so a passing and a failing case can be compared with the
  // same EXPECT_EQ.
  std::string check(const config::PipelineConfig& c) const {
    const auto r = validate_source_paths(c);
    return r ? "" : r.error().to_string();
  }
  fs::path dir_;
};

// Builds the expected refusal. The key and spec are what the user configured, after trimming: "
// nothing* " is reported as 'nothing*'. The count is the number of search roots, not of files.
std::string no_match(std::string_view key, std::string_view spec, std::string_view resolved, int roots) {
  return fmt::format("invalid path for {}: no matching files for configured='{}', resolved='{}', roots={}", key, spec,
                     resolved, roots);
}

TEST_F(SourceValidation, Messages) {
  struct Case {
    std::string name;
    std::function<void(config::PipelineConfig&)> set;
    std::string expected;  // "" passes
  };
  // Creates the section only when it is absent, so repeated calls within one case add keys to the
  // same object instead of wiping those set before.
  auto pf = [](config::PipelineConfig& c) -> config::PopulationFilesConfig& {
    if (!c.population_files) c.population_files.emplace();
    return *c.population_files;
  };
  // Leaves the format at its default, under which a directory holding only CSV files passes.
  auto bef = [](std::string path) {
    config::BefConfig b;
    b.source_path = std::move(path);
    return b;
  };
  const std::vector<Case> cases = {
      {"nothing configured", [](auto&) {}, ""},
      {"bef directory of CSV files passes", [&](auto& c) { c.cohort.bef = bef("csv_only"); }, ""},
      {"population1 on CSV files fails", [&](auto& c) { pf(c).population1 = "csv_only"; },
       no_match("population_files.population1", "csv_only", "csv_only", 1)},
      {"blank and absent keys pass", [&](auto& c) {
         // Two blanks count as no value here, so the key is skipped. The relation keys differ:
         // relation_pop2 set to a blank is refused further down.
         pf(c).population1 = "  ";
         c.cohort.bef = bef("");
       },
       ""},
      {"value is trimmed", [&](auto& c) { pf(c).population2 = " nothing* "; },
       no_match("population_files.population2", "nothing*", "nothing*", 1)},
      {"akm in Parquet, only SAS files", [&](auto& c) {
         c.cohort.akm.emplace();
         c.cohort.akm->source_path = "sas_only";
         // The explicit format narrows the match to Parquet files; sas_only holds a single
         // .sas7bdat file, so nothing is left.
         c.cohort.akm->source_format = config::SourceFormat::Parquet;
       },
       no_match("cohort.akm.source_path", "sas_only", "sas_only", 1)},
      {"upper-case extension matches", [&](auto& c) {
         c.cohort.akm.emplace();
         c.cohort.akm->source_path = "upper";
         // The directory holds only A.PARQUET, so this passes only if the extension is compared
         // without regard to letter case.
         c.cohort.akm->source_format = config::SourceFormat::Parquet;
       },
       ""},
      {"first failing key in table order", [&](auto& c) {
         // Both keys are wrong, and dod is set first, yet population4 is the one reported: the
         // validator's own key order decides, and it stops at one error.
         c.cohort.dod.emplace();
         c.cohort.dod->source_path = "no_dod";
         pf(c).population4 = "no_pop4";
       },
       no_match("population_files.population4", "no_pop4", "no_pop4", 1)},
      {"blank relation path is refused", [&](auto& c) { pf(c).relation_pop2 = " "; },
       no_match("population_files.relation_pop2", "", "", 1)},
      {"relation path resolved as the step does", [&](auto& c) { pf(c).relation_pop4 = "mixed"; }, ""},
      {"public statistics under the roots", [&](auto& c) { pf(c).public_stats_csv = "stats/national.csv"; }, ""},
      {"public statistics must be CSV", [&](auto& c) { pf(c).public_stats_csv = "mixed/a.parquet"; },
       no_match("population_files.public_stats_csv", "mixed/a.parquet", "mixed/a.parquet", 1)},
      {"birth register validated", [&](auto& c) {
         c.cohort.mfr.emplace();
         c.cohort.mfr->source_path = "no_mfr";
       },
       no_match("cohort.mfr.source_path", "no_mfr", "no_mfr", 1)},
      {"lpr keys", [&](auto& c) {
         c.components.lpr.emplace();
         // The directory exists and has a file in it, but a CSV file does not satisfy this key.
         c.components.lpr->lpr3_diagnoser_path = "csv_only";
       },
       no_match("components.lpr.lpr3_diagnoser_path", "csv_only", "csv_only", 1)},
      {"hospital drugs lookup without format takes any file", [&](auto& c) {
         c.components.hospital_drugs.emplace();
         c.components.hospital_drugs->source_path = "sas_only";
         // The same CSV directory that is refused for the lpr key above is accepted here, since no
         // format is set to narrow the lookup.
         c.components.hospital_drugs->lookup_path = "csv_only";
       },
       ""},
      {"primary sector optional path", [&](auto& c) {
         c.components.primary_sector.emplace();
         c.components.primary_sector->sssy_path = "sas_only";
         // sssy_path finds its SAS file, so the error must name sysi_path: the optional paths of
         // one component are checked separately.
         c.components.primary_sector->sysi_path = "csv_only";
       },
       no_match("components.primary_sector.sysi_path", "csv_only", "csv_only", 1)},
      {"two roots counted", [&](auto& c) {
         // The same directory is listed twice and still counts as two roots; duplicates are not
         // folded together.
         c.base_paths.push_back(dir_.string());
         pf(c).population1 = "none";
       },
       no_match("population_files.population1", "none", "none", 2)},
      {"no roots: resolved against nothing", [&](auto& c) {
         // base() sets no base_path, so clearing the list leaves no root at all. The result is the
         // ordinary refusal with roots=0.
         c.base_paths.clear();
         pf(c).population1 = "none";
       },
       no_match("population_files.population1", "none", "none", 0)},
      // Keys whose steps search a file name pattern below the roots in any
      // letter case pass where those steps find files.
      {"lpr pattern in another letter case, in a subdirectory", [&](auto& c) {
         c.components.lpr.emplace();
         // Must reach lpr/lpr_adm_2015.sas7bdat, which differs from the pattern in letter case and
         // sits one directory down.
         c.components.lpr->lpr2_admissions_path = "*LPR*ADM*.sas7bdat";
       },
       ""},
      {"population pattern found as the population step reads it", [&](auto& c) { pf(c).population1 = "*ADM*"; },
       ""},
      {"lpr pattern below the roots names only CSV files", [&](auto& c) {
         c.components.lpr.emplace();
         // Several CSV files below the root match the name pattern, but the extension rules them
         // out, so the key counts as matching nothing.
         c.components.lpr->lpr2_visits_path = "*.csv";
       },
       no_match("components.lpr.lpr2_visits_path", "*.csv", "*.csv", 1)},
      {"vital SAS7BDAT pattern in another letter case", [&](auto& c) {
         c.cohort.dod.emplace();
         // Finds vital/dod.sas7bdat without naming the subdirectory. The CSV case that follows
         // shows that this leniency depends on the format.
         c.cohort.dod->source_path = "DOD*";
       },
       ""},
      {"vital CSV pattern matches letter case as written", [&](auto& c) {
         c.cohort.dod.emplace();
         c.cohort.dod->source_path = "vital/DOD*";
         // With CSV chosen, DOD* does not match vital/dod.csv even though the subdirectory is
         // spelled out.
         c.cohort.dod->source_format = config::SourceFormat::Csv;
       },
       no_match("cohort.dod.source_path", "vital/DOD*", "vital/DOD*", 1)},
      // The snapshot step lists its pattern as written, directly under the roots.
      {"bef pattern in another letter case", [&](auto& c) { c.cohort.bef = bef("BEF*.sas7bdat"); },
       no_match("cohort.bef.source_path", "BEF*.sas7bdat", "BEF*.sas7bdat", 1)},
      {"bef pattern in the files' letter case", [&](auto& c) { c.cohort.bef = bef("bef*.sas7bdat"); }, ""},
      {"base_path is the resolution base", [&](auto& c) {
         c.base_paths.clear();
         c.base_path = dir_.string();
         // The semicolon separates two paths. With base_path as the base, each part is joined to
         // it in the resolved text, whereas entries of base_paths leave the resolved text as
         // configured. A lone base_path counts as one root.
         pf(c).population1 = "a;none";
       },
       no_match("population_files.population1", "a;none", dir_.string() + "/a;" + dir_.string() + "/none", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh configuration for each case, so keys set by one case cannot leak into the next.
    auto cfg = base();
    c.set(cfg);
    EXPECT_EQ(check(cfg), c.expected);
  }
}

TEST_F(SourceValidation, YearWarnings) {
  struct Case {
    std::string name;
    std::uint8_t baseline_years;
    std::optional<std::int32_t> data_start, baseline_start, data_end, followup_end;
    std::vector<std::string> expected;
  };
  // Values follow the field order: baseline_years, data start, baseline start, data end, follow-up
  // end. In the first case the follow-up and data end are both 2020, which shows that equal years
  // do not warn.
  const std::vector<Case> cases = {
      {"consistent", 0, 2000, std::nullopt, 2020, 2020, {}},
      {"baseline years without start", 3, 2000, std::nullopt, std::nullopt, std::nullopt,
       {"baseline_years is set but baseline_start_year is not; file filtering uses data_start_year and may drop "
        "baseline history"}},
      {"baseline start earlier", 3, 2000, 1995, std::nullopt, std::nullopt,
       {"baseline_start_year (1995) is earlier than data_start_year (2000); file filtering will expand to include "
        "baseline history"}},
      {"follow-up later", 0, std::nullopt, std::nullopt, 2020, 2023,
       {"followup_end_year (2023) is later than data_end_year (2020); file filtering will expand to include "
        "follow-up years"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = base();
    cfg.cohort.baseline_years = c.baseline_years;
    cfg.study.data_start_year = c.data_start;
    cfg.study.baseline_start_year = c.baseline_start;
    cfg.study.data_end_year = c.data_end;
    cfg.study.followup_end_year = c.followup_end;
    ScopedLogCapture capture("info");
    // Inconsistent years only warn; validation itself still succeeds.
    EXPECT_EQ(check(cfg), "");
    const std::string text = capture.text();
    std::size_t lines = 0;
    // Adds one for each newline. Comparing the line count with the number of expected warnings
    // catches extra messages that the text search below would miss.
    for (char ch : text) lines += ch == '\n';
    EXPECT_EQ(lines, c.expected.size()) << text;
    for (const auto& w : c.expected) EXPECT_NE(text.find(w), std::string::npos) << text;
  }
}

// A key that matches nothing as its step lists files, but would match in
// another letter case or a subdirectory, is refused with a warning naming
// those files; a key that matches nothing at all gets no such warning.
TEST_F(SourceValidation, FilesMatchingInAnotherLetterCaseAreNamed) {
  struct Case {
    std::string name;
    std::string bef;
    std::string warning;  // "" none
  };
  // The first pattern would match bef2019.sas7bdat but for its capitals. The second fits
  // lpr/lpr_adm_2015.sas7bdat, which is in a subdirectory. The long expected text stops at the
  // opening quote, just before the name of the file found.
  const std::vector<Case> cases = {
      {"another letter case", "BEF*.sas7bdat",
       "cohort.bef.source_path: no file matches 'BEF*.sas7bdat' as written directly under the roots, but 1 file(s) "
       "below them match it when letter case is ignored or subdirectories are searched, the first '"},
      {"a subdirectory", "*adm*", "1 file(s) below them match it"},
      {"nothing anywhere", "nothing*", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = base();
    cfg.cohort.bef.emplace();
    cfg.cohort.bef->source_path = c.bef;
    ScopedLogCapture capture("warn");
    EXPECT_NE(check(cfg), "");
    const std::string text = capture.text();
    if (c.warning.empty()) {
      // Looks for a phrase of the warning instead of an empty log, so unrelated warnings do not
      // fail the case.
      EXPECT_EQ(text.find("letter case"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.warning), std::string::npos) << text;
    }
  }
}

TEST_F(SourceValidation, VerbosePathsLogEachMatch) {
  auto cfg = base();
  cfg.cohort.bef.emplace();
  // Holds a.parquet and b.csv. No format is set, so both count, which gives the matches=2 expected
  // below.
  cfg.cohort.bef->source_path = "mixed";
  {
    // The inner scope ends this capture before the second one starts, and shows that a passing key
    // logs nothing while the variable is unset.
    ScopedLogCapture capture("info");
    EXPECT_EQ(check(cfg), "");
    EXPECT_EQ(capture.text(), "");
  }
  ::setenv("TAMSEL_VERBOSE_PATHS", " Yes ", 1);
  // The value " Yes " has blanks and a capital and still switches the messages on. Since check()
  // already ran once with the variable unset, the setting must be read again on a later call.
  ScopedLogCapture capture("info");
  EXPECT_EQ(check(cfg), "");
  EXPECT_NE(capture.text().find("validated source path"), std::string::npos) << capture.text();
  EXPECT_NE(capture.text().find("matches=2"), std::string::npos) << capture.text();
  ::unsetenv("TAMSEL_VERBOSE_PATHS");
}

}  // namespace
}  // namespace korvane::population
