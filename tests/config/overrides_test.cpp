#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/overrides.h"
#include "config/study_runtime.h"
#include "config/text.h"
#include "runtime/paths.h"

namespace korvane::config {
namespace {

namespace fs = std::filesystem;

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(KORVANE_BINARY_DIR) /
            ("overrides_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void touch(const fs::path& rel) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "x";
  }
  std::string at(const fs::path& rel) const { return (root_ / rel).string(); }
  fs::path root_;
};

// The file names that the register readers' path expansion gives for a
// configured value under the configured roots: the name search of most
// registers, or, given an extension, the expansion of the BEF and vital
// readers, which matches a pattern with case counting.
std::vector<std::string> find_under_roots(const PipelineConfig& config, const std::string& spec,
                                          const std::optional<std::string>& extension = std::nullopt) {
  const auto roots = collect_path_values(config.base_path, config.base_paths);
  auto paths = extension ? expand_path_spec_with_extension(roots, spec, extension) : expand_path_spec(roots, spec);
  EXPECT_TRUE(paths) << spec;
  std::vector<std::string> out;
  if (paths)
    for (const auto& p : *paths) out.push_back(p.filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

using Overrides = TempTree;

TEST_F(Overrides, OverrideMapCheck) {
  EXPECT_TRUE(register_source_override({}));
  EXPECT_TRUE(register_source_override({{"akm", "a"}, {"bef", "b"}}));
  auto lone = register_source_override({{"bef", "b"}});
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error().message(), "source override group `labor_core` must be provided as all-or-none: bef,akm");
  auto bad = register_source_override({{"zzz", "x"}, {"akm", "a"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "unsupported source override key `zzz`; allowed keys: bef,akm,uddf,mfr,vnds,dod,dodsaars,dodsaasg");

  SourceOverrides o;
  o.bef_source_path = "";
  o.akm_source_path = "a";
  o.dod_source_path = "d";
  auto map = source_override_map(o);
  EXPECT_EQ(map, (SourceOverrideMap{{"akm", "a"}, {"dod", "d"}}));
}

TEST_F(Overrides, OutputDirectoriesAndCohortSource) {
  struct Case {
    std::optional<std::string> output_dir, report_output_dir;
    std::string report, analysis_in, analysis_out;
  };
  for (const Case& c : {Case{" O\\x ", std::nullopt, "O/x", "O/x", "O/x"}, Case{"O", "R", "R", "R", "R"},
                        Case{std::nullopt, "R", "R", "", ""}}) {
    PipelineConfig config;
    SourceOverrides o;
    o.output_dir = c.output_dir;
    o.report_output_dir = c.report_output_dir;
    apply_overrides(config, o);
    EXPECT_EQ(config.report.output_dir, c.report);
    if (c.output_dir) {
      ASSERT_TRUE(config.analysis);
      EXPECT_EQ(config.analysis->input_dir, c.analysis_in);
      EXPECT_EQ(config.analysis->output_dir, c.analysis_out);
    } else {
      EXPECT_FALSE(config.analysis);
    }
  }
  PipelineConfig config;
  SourceOverrides o;
  o.cohort_source = CohortSource::Files;
  apply_overrides(config, o);
  ASSERT_TRUE(config.pipeline);
  EXPECT_EQ(config.pipeline->cohort_source, CohortSource::Files);
  EXPECT_TRUE(config.pipeline->resume_from_manifest);
  EXPECT_TRUE(config.pipeline->steps.empty());
  // Any override creates the eight register tables with their defaults.
  ASSERT_TRUE(config.cohort.bef && config.cohort.akm && config.cohort.uddf && config.cohort.mfr &&
              config.cohort.dod && config.cohort.dodsaars && config.cohort.dodsaasg && config.cohort.vnds);
  EXPECT_EQ(config.cohort.vnds->immigration_codes, std::vector<std::string>{"I"});
  EXPECT_EQ(config.cohort.vnds->emigration_codes, std::vector<std::string>{"U"});
  EXPECT_TRUE(config.cohort.vnds->allow_reentry);
  EXPECT_TRUE(config.cohort.bef->parallel_snapshots);
  EXPECT_EQ(config.cohort.bef->source_path, "");
  EXPECT_FALSE(config.components.lpr);  // no root given
}

TEST_F(Overrides, PerRegisterPathsKeepTheConfiguredFormat) {
  auto config = PipelineConfig::from_toml_str(
      "base_path = \"old\"\n[cohort.vnds]\nsource_path = \"v\"\nsource_format = \"csv\"\n");
  ASSERT_TRUE(config);
  SourceOverrides o;
  o.bef_source_path = " C:\\raw\\bef.parquet ";
  o.akm_source_path = "akm.sas7bdat";
  o.vnds_source_path = "new\\vnds";
  apply_overrides(*config, o);
  EXPECT_EQ(config->cohort.bef->source_path, "C:/raw/bef.parquet");
  EXPECT_EQ(config->cohort.bef->source_format, SourceFormat::Sas7bdat);
  EXPECT_EQ(config->cohort.vnds->source_path, "new/vnds");
  EXPECT_EQ(config->cohort.vnds->source_format, SourceFormat::Csv);
  EXPECT_TRUE(config->cohort.vnds->immigration_codes.empty());  // a configured table keeps its keys
  EXPECT_EQ(config->base_path, "old");                          // no root given
}

TEST_F(Overrides, DiscoveryInBothRoots) {
  touch("quarn/BEF2020.csv");
  touch("quarn/bef2021.parquet");
  touch("quarn/BEF2022.PARQUET");
  touch("quarn/VNDS2020.SAS7BDAT");
  touch("quarn/dodsaars_2019.csv");
  touch("quarn/dod_2019.csv");
  touch("quarn/LPR_ADM_2005.sas7bdat");
  touch("quarn/lpr_diag.csv");
  touch("quarn/sub/akm2020.sas7bdat");  // not directly inside the root
  touch("external/bef2023.parquet");     // found through the written pattern
  touch("external/Bef2024.parquet");     // a spelling of its own, added to the patterns
  touch("external/Population1.PARQUET");
  touch("external/population2.sas7bdat");
  touch("external/relationstabel_pop2.csv");
  touch("external/vnds.parquet");
  touch("external/MFR.csv");
  touch("external/mfr.txt");
  touch("external/kontakter.parquet");
  touch("external/kontakt.sas7bdat");
  touch("external/diagnoser.csv");
  fs::create_directories(root_ / "external/diagnose.parquet");  // a directory, not a file

  PipelineConfig config;
  config.base_paths = {"configured"};
  config.base_path = "configured";
  SourceOverrides o;
  o.quarn_root = at("quarn");
  o.external_root = at("external") + "  ";
  apply_overrides(config, o);

  EXPECT_EQ(config.base_paths, (std::vector<std::string>{at("quarn"), at("external")}));
  EXPECT_FALSE(config.base_path);
  ASSERT_TRUE(config.population_files);
  EXPECT_EQ(config.population_files->population1, "Population1.PARQUET");
  EXPECT_EQ(config.population_files->population2, "population2.sas7bdat");
  EXPECT_FALSE(config.population_files->population3);
  EXPECT_EQ(config.population_files->relation_pop2, "relationstabel_pop2.csv");
  EXPECT_EQ(config.cohort.mfr->source_path, "MFR.csv");
  EXPECT_EQ(config.cohort.mfr->source_format, SourceFormat::Csv);
  // The quarn root's prefix result wins over the external root's exact one.
  EXPECT_EQ(config.cohort.vnds->source_path, "VNDS*.SAS7BDAT");
  EXPECT_EQ(config.cohort.vnds->source_format, SourceFormat::Sas7bdat);
  EXPECT_EQ(config.cohort.vnds->immigration_codes, std::vector<std::string>{"I"});
  // Parquet wins over CSV; the stem's pattern is written, once for each
  // way the files spell it.
  EXPECT_EQ(config.cohort.bef->source_path, "BEF*.PARQUET;Bef*.parquet;bef*.parquet");
  EXPECT_EQ(config.cohort.bef->source_format, SourceFormat::Parquet);
  // dodsaars files belong to dodsaars only: dod's files are named, since
  // its pattern would match them.
  EXPECT_EQ(config.cohort.dod->source_path, "dod_2019.csv");
  EXPECT_EQ(config.cohort.dodsaars->source_path, "dodsaars*.csv");
  EXPECT_EQ(config.cohort.dodsaars->source_format, SourceFormat::Csv);
  EXPECT_EQ(config.cohort.dodsaasg->source_path, "");
  EXPECT_EQ(config.cohort.akm->source_path, "");
  ASSERT_TRUE(config.components.lpr);
  const auto& lpr = *config.components.lpr;
  EXPECT_EQ(lpr.lpr2_admissions_path, "LPR_ADM*.sas7bdat");
  EXPECT_EQ(lpr.lpr2_visits_path, "");
  EXPECT_EQ(lpr.lpr2_diagnoses_path, "lpr_diag*.csv");
  EXPECT_EQ(lpr.lpr3_kontakter_path, "kontakter.parquet");
  EXPECT_EQ(lpr.lpr3_kontakt_path, "kontakt.sas7bdat");
  EXPECT_EQ(lpr.lpr3_diagnoser_path, "diagnoser.csv");
  EXPECT_FALSE(lpr.lpr3_diagnose_path);
  EXPECT_EQ(lpr.kvr_primary_source, "contact");
  // The written values resolve under the roots to the register's files,
  // those of the other root included.
  EXPECT_EQ(find_under_roots(config, config.cohort.bef->source_path, "parquet"),
            (std::vector<std::string>{"BEF2022.PARQUET", "Bef2024.parquet", "bef2021.parquet", "bef2023.parquet"}));
  EXPECT_EQ(find_under_roots(config, config.cohort.dod->source_path), std::vector<std::string>{"dod_2019.csv"});
  EXPECT_EQ(find_under_roots(config, *config.population_files->population1),
            std::vector<std::string>{"Population1.PARQUET"});
  EXPECT_EQ(find_under_roots(config, config.cohort.vnds->source_path),
            std::vector<std::string>{"VNDS2020.SAS7BDAT"});
}

// Register files named in capitals, as many extracts name them: the
// written pattern keeps their spelling, so that the readers that match a
// pattern with case counting find them in both roots.
TEST_F(Overrides, DiscoveryKeepsTheFilesSpelling) {
  touch("quarn/BEF19941231.parquet");
  touch("quarn/BEF19951231.parquet");
  touch("quarn/LPR_ADM_2005.SAS7BDAT");
  touch("quarn/VNDS.csv");
  touch("external/BEF19961231.parquet");
  touch("external/sub/LPR_ADM_2006.SAS7BDAT");

  PipelineConfig config;
  SourceOverrides o;
  o.quarn_root = at("quarn");
  o.external_root = at("external");
  apply_overrides(config, o);

  EXPECT_EQ(config.cohort.bef->source_path, "BEF*.parquet");
  EXPECT_EQ(find_under_roots(config, config.cohort.bef->source_path, "parquet"),
            (std::vector<std::string>{"BEF19941231.parquet", "BEF19951231.parquet", "BEF19961231.parquet"}));
  EXPECT_EQ(config.cohort.vnds->source_path, "VNDS*.csv");
  EXPECT_EQ(find_under_roots(config, config.cohort.vnds->source_path, "csv"), std::vector<std::string>{"VNDS.csv"});
  ASSERT_TRUE(config.components.lpr);
  EXPECT_EQ(config.components.lpr->lpr2_admissions_path, "LPR_ADM*.SAS7BDAT");
  EXPECT_EQ(find_under_roots(config, config.components.lpr->lpr2_admissions_path),
            (std::vector<std::string>{"LPR_ADM_2005.SAS7BDAT", "LPR_ADM_2006.SAS7BDAT"}));
}

TEST_F(Overrides, OnlyExternalRootAndMissingRoots) {
  touch("external/bef2020.sas7bdat");  // prefix stems are searched in the quarn root only
  PipelineConfig config;
  SourceOverrides o;
  o.external_root = at("external");
  apply_overrides(config, o);
  EXPECT_EQ(config.base_paths, std::vector<std::string>{at("external")});
  EXPECT_EQ(config.cohort.bef->source_path, "");
  EXPECT_TRUE(config.components.lpr);

  PipelineConfig other;
  SourceOverrides m;
  m.quarn_root = at("does-not-exist");
  m.external_root = "   ";
  apply_overrides(other, m);
  EXPECT_EQ(other.base_paths, (std::vector<std::string>{at("does-not-exist"), ""}));
  EXPECT_TRUE(other.population_files);
  EXPECT_EQ(other.cohort.bef->source_path, "");
}

TEST_F(Overrides, StemMatching) {
  const std::vector<std::string> listing = {"KONTAKTER.csv", "kontakt_2020.csv", "dod.CSV", "dod.parquet.bak"};
  EXPECT_FALSE(discover_exact_stem(listing, "kontakt"));
  EXPECT_EQ(discover_exact_stem(listing, "kontakter")->value, "KONTAKTER.csv");
  EXPECT_EQ(discover_exact_stem(listing, "dod")->value, "dod.CSV");
  EXPECT_EQ(discover_exact_stem(listing, "dod")->extension, "csv");
  EXPECT_EQ(discover_prefix_stem(listing, "kontakt", {"kontakter"})->value, "kontakt_2020.csv");
  EXPECT_EQ(discover_prefix_stem(listing, "kontakt")->value, "KONTAKT*.csv;kontakt*.csv");
  EXPECT_FALSE(discover_prefix_stem(listing, "vnds"));
}

TEST_F(Overrides, BuiltInPresetFindsFilesUnderTheDefaultRoots) {
  touch("data/raw/quarn/bef/BEF2019.sas7bdat");
  touch("data/raw/quarn/lpr/LPR_ADM_2005.sas7bdat");
  touch("data/raw/quarn/lpr/lpr_bes_2005.sas7bdat");
  touch("data/raw/quarn/lpr/lpr_diag_2005.sas7bdat");
  touch("data/raw/external/lpr3/LPR_F_KONTAKTER_2020.sas7bdat");
  touch("data/raw/external/lpr3/LPR_F_KONTAKT.sas7bdat");
  touch("data/raw/external/lpr3/kontakt_2021.sas7bdat");
  touch("data/raw/external/lpr3/DIAGNOSER.sas7bdat");
  touch("data/raw/external/lpr3/diagnose_2020.sas7bdat");
  touch("data/raw/external/pop/population1_2020.sas7bdat");

  const auto old_cwd = fs::current_path();
  fs::current_path(root_);
  auto config = PipelineConfig::from_toml_str(built_in_preset_text(PresetLocations{}));
  ASSERT_TRUE(config) << config.error().message();
  const auto& roots = config->base_paths;
  EXPECT_EQ(roots, (std::vector<std::string>{"./data/raw/quarn", "./data/raw/external"}));
  EXPECT_EQ(find_under_roots(*config, *config->population_files->population1),
            std::vector<std::string>{"population1_2020.sas7bdat"});
  EXPECT_EQ(find_under_roots(*config, config->cohort.bef->source_path), std::vector<std::string>{"BEF2019.sas7bdat"});
  const auto& lpr = *config->components.lpr;
  EXPECT_EQ(find_under_roots(*config, lpr.lpr2_admissions_path), std::vector<std::string>{"LPR_ADM_2005.sas7bdat"});
  EXPECT_EQ(find_under_roots(*config, lpr.lpr2_visits_path), std::vector<std::string>{"lpr_bes_2005.sas7bdat"});
  EXPECT_EQ(find_under_roots(*config, *lpr.lpr2_diagnoses_path), std::vector<std::string>{"lpr_diag_2005.sas7bdat"});
  EXPECT_EQ(find_under_roots(*config, lpr.lpr3_kontakter_path),
            std::vector<std::string>{"LPR_F_KONTAKTER_2020.sas7bdat"});
  EXPECT_EQ(find_under_roots(*config, lpr.lpr3_kontakt_path),
            (std::vector<std::string>{"LPR_F_KONTAKT.sas7bdat", "kontakt_2021.sas7bdat"}));
  EXPECT_EQ(find_under_roots(*config, *lpr.lpr3_diagnoser_path), std::vector<std::string>{"DIAGNOSER.sas7bdat"});
  EXPECT_EQ(find_under_roots(*config, *lpr.lpr3_diagnose_path), std::vector<std::string>{"diagnose_2020.sas7bdat"});
  fs::current_path(old_cwd);
}

}  // namespace
}  // namespace korvane::config
