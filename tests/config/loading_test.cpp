#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "config/pipeline_config.h"

namespace korvane::config {
namespace {

std::string parse_error(const std::string& text) {
  auto r = PipelineConfig::from_toml_str(text);
  if (r) return "<loaded>";
  return r.error().message();
}

PipelineConfig parse_ok(const std::string& text) {
  auto r = PipelineConfig::from_toml_str(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : PipelineConfig{};
}

// The last line of an error message: the reader's own text after the
// position block.
std::string reason(const std::string& message) {
  auto nl = message.rfind('\n');
  return nl == std::string::npos ? message : message.substr(nl + 1);
}

TEST(Loading, EmptyAndCommentOnlyFilesGiveAbsentValues) {
  for (const char* text : {"", "# only a comment\n\n   # another\n"}) {
    PipelineConfig c = parse_ok(text);
    EXPECT_FALSE(c.base_path);
    EXPECT_TRUE(c.base_paths.empty());
    EXPECT_FALSE(c.pipeline);
    EXPECT_FALSE(c.orchestrator);
    EXPECT_FALSE(c.analysis);
    EXPECT_FALSE(c.population_files);
    EXPECT_EQ(c.study.name, "tamsel");
    EXPECT_EQ(c.study.price_year, 2015);
    EXPECT_EQ(c.study.discount_rate, 0.03);
    EXPECT_EQ(c.study.data_start_year, 1994);
    EXPECT_EQ(c.study.data_end_year, 2024);
    EXPECT_FALSE(c.study.data_min_age);
    EXPECT_EQ(c.cohort, CohortConfig{});
    EXPECT_EQ(c.cohort.exposure_definition, "primary");
    EXPECT_EQ(c.cohort.age_at_dx_max, 5);
    EXPECT_FALSE(c.cohort.bef);
    EXPECT_EQ(c.missingness.municipal_services_available_from, 2005);
    EXPECT_FALSE(c.components.follow_up_filter);
    EXPECT_FALSE(c.components.lpr);
    EXPECT_TRUE(c.components.availability_overrides.empty());
  }
}

TEST(Loading, EmptyStudyTableDiffersFromAbsentOne) {
  PipelineConfig c = parse_ok("[study]\n");
  EXPECT_EQ(c.study.name, "tamsel");
  EXPECT_FALSE(c.study.data_start_year);
  EXPECT_FALSE(c.study.data_end_year);
}

TEST(Loading, ErrorShowsLineColumnAndMarker) {
  const std::string text = "base_paths = [\"a\"]\n[study]\nprice_year = \"2015\"\n";
  EXPECT_EQ(parse_error(text),
            "failed to parse pipeline config: TOML parse error at line 3, column 14\n"
            "  |\n"
            "3 | price_year = \"2015\"\n"
            "  |              ^^^^^^\n"
            "invalid type: string \"2015\", expected i32");
}

TEST(Loading, UnknownRootKeyListsThirteenKeysInOrder) {
  const std::string msg = parse_error("[Pipeline]\nsteps = []\n");
  EXPECT_NE(msg.find("line 1, column 2"), std::string::npos) << msg;
  EXPECT_EQ(reason(msg),
            "unknown field `Pipeline`, expected one of `base_path`, `base_paths`, `pipeline`, `orchestrator`, "
            "`analysis`, `study`, `population_files`, `cohort`, `missingness`, `outcomes`, `components`, "
            "`models`, `report`");
}

TEST(Loading, OfSeveralFaultyKeysTheFirstInByteOrderIsReported) {
  EXPECT_EQ(reason(parse_error("zeta = 1\nalpha = 2\n")).substr(0, 22), "unknown field `alpha`,");
}

struct ErrorCase {
  const char* name;
  const char* text;
  const char* reason;
};

class LoadingErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(LoadingErrors, ReportsReaderText) {
  const auto& c = GetParam();
  const std::string msg = parse_error(c.text);
  ASSERT_EQ(msg.rfind("failed to parse pipeline config: ", 0), 0u) << msg;
  EXPECT_EQ(reason(msg), c.reason) << msg;
}

const char* kStudyKeys =
    "one of `name`, `price_year`, `discount_rate`, `data_start_year`, `data_end_year`, `baseline_start_year`, "
    "`baseline_end_year`, `followup_start_year`, `followup_end_year`, `data_min_age`, `data_max_age`";

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadingErrors,
    ::testing::Values(
        // root keys
        ErrorCase{"base_paths_text", "base_paths = \"a\"\n", "invalid type: string \"a\", expected a sequence"},
        ErrorCase{"base_path_array", "base_path = [\"a\"]\n", "invalid type: sequence, expected a string"},
        ErrorCase{"base_paths_number_item", "base_paths = [\"a\", 3]\n", "invalid type: integer `3`, expected a string"},
        ErrorCase{"pipeline_number", "pipeline = 3\n", "invalid type: integer `3`, expected struct PipelineRunConfig"},
        ErrorCase{"study_text", "study = \"x\"\n", "invalid type: string \"x\", expected struct StudyConfig"},
        ErrorCase{"cohort_int", "cohort = 5\n", "invalid type: integer `5`, expected struct CohortConfig"},
        // [pipeline]
        ErrorCase{"cohort_source_case", "[pipeline]\ncohort_source = \"Build\"\n",
                  "unknown variant `Build`, expected `files` or `build`"},
        ErrorCase{"cohort_source_int", "[pipeline]\ncohort_source = 1\n", "wanted string or table"},
        ErrorCase{"cohort_source_empty_table", "[pipeline]\ncohort_source = {}\n",
                  "wanted exactly 1 element, found 0 elements"},
        ErrorCase{"cohort_source_two", "[pipeline]\ncohort_source = { files = {}, build = {} }\n",
                  "wanted exactly 1 element, more than 1 element"},
        ErrorCase{"cohort_source_nonempty", "[pipeline]\ncohort_source = { build = { a = 1 } }\n",
                  "expected empty table"},
        ErrorCase{"cohort_source_nonempty_array", "[pipeline]\ncohort_source = { build = [1] }\n",
                  "expected empty array"},
        ErrorCase{"cohort_source_scalar_inner", "[pipeline]\ncohort_source = { build = 1 }\n",
                  "expected table, found integer"},
        ErrorCase{"steps_text", "[pipeline]\nsteps = \"population\"\n",
                  "invalid type: string \"population\", expected a sequence"},
        ErrorCase{"progress_text", "[pipeline]\nprogress = \"true\"\n",
                  "invalid type: string \"true\", expected a boolean"},
        ErrorCase{"log_level_int", "[pipeline]\nlog_level = 3\n", "invalid type: integer `3`, expected a string"},
        // [study]
        ErrorCase{"i32_overflow", "[study]\nprice_year = 2147483648\n",
                  "invalid value: integer `2147483648`, expected i32"},
        ErrorCase{"i32_float", "[study]\nprice_year = 1.0\n", "invalid type: floating point `1.0`, expected i32"},
        ErrorCase{"int128_overflow", "[study]\nprice_year = 1234567890123456789012345678901234567890\n",
                  "integer number overflowed"},
        ErrorCase{"float_overflow", "[study]\ndiscount_rate = 1e400\n", "floating-point number overflowed"},
        // [population_files]
        ErrorCase{"base_source_case", "[population_files]\nbase_source = \"Disabled\"\n",
                  "unknown variant `Disabled`, expected `population_files` or `disabled`"},
        ErrorCase{"universe_text", "[population_files]\nuniverse_populations = \"pop1\"\n",
                  "invalid type: string \"pop1\", expected a sequence"},
        ErrorCase{"public_stats_year_text", "[population_files]\npublic_stats_year = \"2020\"\n",
                  "invalid type: string \"2020\", expected i32"},
        // [cohort]
        ErrorCase{"u8_high", "[cohort]\nage_at_dx_max = 300\n", "invalid value: integer `300`, expected u8"},
        ErrorCase{"u8_negative", "[cohort]\nage_at_dx_min = -1\n", "invalid value: integer `-1`, expected u8"},
        ErrorCase{"u8_float", "[cohort]\nage_at_dx_min = 1.5\n", "invalid type: floating point `1.5`, expected u8"},
        ErrorCase{"require_full_baseline_text", "[cohort]\nrequire_full_baseline = \"yes\"\n",
                  "invalid type: string \"yes\", expected a boolean"},
        ErrorCase{"exposure_int", "[cohort]\nexposure_definition = 3\n",
                  "invalid type: integer `3`, expected a string"},
        ErrorCase{"bef_text", "[cohort]\nbef = \"x\"\n", "invalid type: string \"x\", expected struct BefConfig"},
        ErrorCase{"bef_empty", "[cohort.bef]\n", "missing field `source_path`"},
        ErrorCase{"dod_only_format", "[cohort.dod]\nsource_format = \"csv\"\n", "missing field `source_path`"},
        ErrorCase{"dod_empty_array", "[cohort]\ndod = []\n",
                  "invalid length 0, expected struct DodConfig with 2 elements"},
        ErrorCase{"bef_empty_array", "[cohort]\nbef = []\n",
                  "invalid length 0, expected struct BefConfig with 5 elements"},
        ErrorCase{"uddf_path_key", "[cohort.uddf]\nsource_path = \"\"\npath = \"x\"\n",
                  "unknown field `path`, expected `source_path` or `source_format`"},
        ErrorCase{"format_caps", "[cohort.dod]\nsource_path = \"x\"\nsource_format = \"CSV\"\n",
                  "unknown variant `CSV`, expected one of `sas7bdat`, `csv`, `parquet`"},
        ErrorCase{"format_empty", "[cohort.mfr]\nsource_path = \"x\"\nsource_format = \"\"\n",
                  "unknown variant ``, expected one of `sas7bdat`, `csv`, `parquet`"},
        ErrorCase{"format_number", "[cohort.mfr]\nsource_path = \"x\"\nsource_format = 2\n",
                  "wanted string or table"},
        ErrorCase{"reference_date_unquoted", "[cohort.bef]\nsource_path = \"x\"\nreference_date = 2020-01-01\n",
                  "invalid type: map, expected a string"},
        ErrorCase{"codes_text", "[cohort.vnds]\nsource_path = \"x\"\nimmigration_codes = \"I\"\n",
                  "invalid type: string \"I\", expected a sequence"},
        ErrorCase{"bef_datetime", "[cohort]\nbef = 2020-01-01\n",
                  "unknown field `$__toml_private_datetime`, expected one of `source_path`, `source_format`, "
                  "`reference_date`, `snapshot_overlap_qc`, `parallel_snapshots`"},
        // [missingness]
        ErrorCase{"missing_bool", "[missingness]\nallow_partial_history = \"yes\"\n",
                  "invalid type: string \"yes\", expected a boolean"},
        ErrorCase{"missing_i32", "[missingness]\nmunicipal_services_available_from = 2147483648\n",
                  "invalid value: integer `2147483648`, expected i32"},
        ErrorCase{"missing_key", "[missingness]\ncoverage = \"x\"\n",
                  "unknown field `coverage`, expected one of `parent_missing_strategy`, "
                  "`covariate_missing_strategy`, `allow_partial_history`, `coverage_gaps`, "
                  "`municipal_services_available_from`"},
        // [analysis]
        ErrorCase{"match_ratios_int", "[analysis]\nmatch_ratios = 1\n",
                  "invalid type: integer `1`, expected a sequence"},
        ErrorCase{"top_n_atc_negative", "[analysis]\ntop_n_atc = -1\n", "invalid value: integer `-1`, expected usize"},
        ErrorCase{"bootstrap_seed_negative", "[analysis]\nbootstrap_seed = -1\n",
                  "invalid value: integer `-1`, expected u64"},
        ErrorCase{"min_year_float", "[analysis]\nmin_year = 2024.5\n",
                  "invalid type: floating point `2024.5`, expected i32"},
        ErrorCase{"tariff_int", "[analysis]\ntariff_profile = 5\n", "invalid type: integer `5`, expected a string"},
        ErrorCase{"lca_k_min_negative", "[analysis.lca]\nk_min = -1\n", "invalid value: integer `-1`, expected usize"},
        ErrorCase{"lca_seed_text", "[analysis.lca]\nseed = \"1\"\n", "invalid type: string \"1\", expected u64"},
        ErrorCase{"lca_restarts_float", "[analysis.lca]\nn_restarts = 2.5\n",
                  "invalid type: floating point `2.5`, expected usize"},
        ErrorCase{"lca_unknown", "[analysis.lca]\nk = 1\n",
                  "unknown field `k`, expected one of `enabled`, `k_min`, `k_max`, `max_iter`, `tol`, "
                  "`n_restarts`, `ll_replication_target`, `seed`, `assignment_cutoff`"},
        ErrorCase{"table1_unknown", "[analysis.table1]\nx = 1\n",
                  "unknown field `x`, expected one of `enabled`, `reference_group`, "
                  "`include_missing_categorical`, `missing_label`, `continuous_columns`, `categorical_columns`"},
        ErrorCase{"table1_number_item", "[analysis.table1]\ncontinuous_columns = [1]\n",
                  "invalid type: integer `1`, expected a string"},
        // TOML reader errors
        ErrorCase{"duplicate_key", "[study]\nname = \"a\"\nname = \"b\"\n", "duplicate key `name`"},
        ErrorCase{"duplicate_table", "[study]\n[study]\n", "duplicate key `study` in document root"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Loading, UnknownStudyKeyListsElevenKeys) {
  EXPECT_EQ(reason(parse_error("[study]\nnmae = \"x\"\n")), std::string("unknown field `nmae`, expected ") + kStudyKeys);
  EXPECT_EQ(reason(parse_error("[study]\nName = \"x\"\n")), std::string("unknown field `Name`, expected ") + kStudyKeys);
  EXPECT_EQ(reason(parse_error("study = 1979-05-27\n")),
            std::string("unknown field `$__toml_private_datetime`, expected ") + kStudyKeys);
}

TEST(Loading, PipelineAndOrchestratorSkipUnknownKeys) {
  PipelineConfig c = parse_ok("[pipeline]\nprogres = false\n[orchestrator]\nwhatever = { a = [1] }\n");
  ASSERT_TRUE(c.pipeline);
  EXPECT_EQ(*c.pipeline, PipelineRunConfig{});
  EXPECT_FALSE(c.pipeline->progress);
  ASSERT_TRUE(c.orchestrator);
  EXPECT_EQ(*c.orchestrator, OrchestratorConfig{});
  PipelineConfig d = parse_ok("orchestrator = 2001-01-01T00:00:00Z\n");
  ASSERT_TRUE(d.orchestrator);
  EXPECT_FALSE(d.orchestrator->resume_analysis_stage);
}

TEST(Loading, ArrayFormsFillLeadingKeys) {
  PipelineConfig c = parse_ok(
      "pipeline = [[\"population\", \"vital\"], false]\n"
      "study = [\"s\", 2016, 0.5, 1, 2, 3, 4, 5, 6, 7, 8, \"ignored\", 9]\n"
      "missingness = [\"drop\", \"mean\"]\n"
      "[cohort]\ndod = [\"d.parquet\", \"parquet\"]\nmfr = [\"m.csv\"]\n"
      "[analysis]\nlca = [false, 3]\ntable1 = []\n");
  ASSERT_TRUE(c.pipeline);
  EXPECT_EQ(c.pipeline->steps, (std::vector<std::string>{"population", "vital"}));
  EXPECT_FALSE(c.pipeline->resume_from_manifest);
  EXPECT_EQ(c.pipeline->cohort_source, CohortSource::Build);
  EXPECT_EQ(c.study.name, "s");
  EXPECT_EQ(c.study.price_year, 2016);
  EXPECT_EQ(c.study.data_max_age, 8);
  EXPECT_EQ(c.missingness.parent_missing_strategy, "drop");
  EXPECT_EQ(c.missingness.covariate_missing_strategy, "mean");
  EXPECT_EQ(c.missingness.coverage_gaps, "flag_only");
  EXPECT_EQ(c.missingness.municipal_services_available_from, 2005);
  ASSERT_TRUE(c.cohort.dod);
  EXPECT_EQ(c.cohort.dod->source_format, SourceFormat::Parquet);
  ASSERT_TRUE(c.cohort.mfr);
  EXPECT_EQ(c.cohort.mfr->source_format, SourceFormat::Sas7bdat);
  ASSERT_TRUE(c.analysis);
  EXPECT_FALSE(c.analysis->lca.enabled);
  EXPECT_EQ(c.analysis->lca.k_min, 3u);
  EXPECT_EQ(c.analysis->lca.k_max, 6u);
  EXPECT_EQ(c.analysis->table1, Table1Config{});
}

TEST(Loading, SectionDefaultsForAbsentKeys) {
  PipelineConfig c = parse_ok(
      "[cohort.bef]\nsource_path = \"b\"\n"
      "[cohort.vnds]\nsource_path = \"\"\n"
      "[analysis.lca]\nk_max = 8\n"
      "[analysis.table1]\nmissing_label = \"?\"\n"
      "[missingness]\nallow_partial_history = false\n"
      "[population_files]\n");
  ASSERT_TRUE(c.cohort.bef);
  EXPECT_EQ(c.cohort.bef->source_format, SourceFormat::Sas7bdat);
  EXPECT_FALSE(c.cohort.bef->reference_date);
  EXPECT_FALSE(c.cohort.bef->snapshot_overlap_qc);
  EXPECT_TRUE(c.cohort.bef->parallel_snapshots);
  ASSERT_TRUE(c.cohort.vnds);
  EXPECT_TRUE(c.cohort.vnds->immigration_codes.empty());
  EXPECT_FALSE(c.cohort.vnds->allow_reentry);
  ASSERT_TRUE(c.analysis);
  LcaAnalysisConfig lca;
  lca.k_max = 8;
  EXPECT_EQ(c.analysis->lca, lca);
  EXPECT_EQ(c.analysis->lca.seed, 42u);
  EXPECT_EQ(c.analysis->table1.reference_group, "control");
  EXPECT_EQ(c.analysis->table1.categorical_columns.size(), 18u);
  EXPECT_EQ(c.analysis->table1.continuous_columns.size(), 6u);
  EXPECT_FALSE(c.analysis->input_dir);
  EXPECT_EQ(c.missingness.parent_missing_strategy, "category");
  EXPECT_FALSE(c.missingness.allow_partial_history);
  ASSERT_TRUE(c.population_files);
  EXPECT_EQ(*c.population_files, PopulationFilesConfig{});
}

TEST(Loading, ValueConversionsAndRanges) {
  PipelineConfig c = parse_ok(
      "base_path = 'C:\\data'\nbase_paths = [\"x\", \"\", \" \"]\n"
      "[study]\ndiscount_rate = 3\ndata_max_age = -1\nprice_year = -2147483648\n"
      "[analysis]\ndiscount_rates = [0.03, 0]\nmatch_ratios = [1, 2]\nbootstrap_seed = 18446744073709551615\n"
      "lpr_episode_weight = inf\n"
      "[analysis.lca]\ntol = 0\n"
      "[pipeline]\ncohort_source = { files = {} }\n"
      "[population_files]\nbase_source = { disabled = [] }\n");
  EXPECT_EQ(c.base_path, "C:\\data");
  EXPECT_EQ(c.base_paths, (std::vector<std::string>{"x", "", " "}));
  EXPECT_EQ(c.study.discount_rate, 3.0);
  EXPECT_EQ(c.study.data_max_age, -1);
  EXPECT_EQ(c.study.price_year, -2147483647 - 1);
  EXPECT_EQ(c.analysis->discount_rates, (std::vector<double>{0.03, 0.0}));
  EXPECT_EQ(c.analysis->match_ratios, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(c.analysis->bootstrap_seed, 18446744073709551615ull);
  EXPECT_TRUE(std::isinf(*c.analysis->lpr_episode_weight));
  EXPECT_EQ(c.analysis->lca.tol, 0.0);
  EXPECT_EQ(c.pipeline->cohort_source, CohortSource::Files);
  EXPECT_EQ(c.population_files->base_source, PopulationBaseSource::Disabled);
}

// A file saved by a Windows editor: a UTF-8 byte order mark and CRLF line
// ends. It reads as the same file without them, and an error on its first
// line is placed as an editor shows it.
TEST(Loading, ByteOrderMarkAndCrlfLinesAreRead) {
  const std::string bom = "\xEF\xBB\xBF";
  PipelineConfig c = parse_ok(bom + "# study\r\n[study]\r\nname = \"S\xC3\xB8ren\"\r\ndata_start_year = 2001\r\n");
  EXPECT_EQ(c.study.name, "S\xC3\xB8ren");
  EXPECT_EQ(c.study.data_start_year, 2001);
  EXPECT_EQ(parse_error(bom + "base_paths = 3\r\n"), parse_error("base_paths = 3\r\n"));
  EXPECT_NE(parse_error(bom + "base_paths = 3\r\n").find("line 1, column 14"), std::string::npos);
  // Only a leading mark is skipped.
  EXPECT_NE(parse_error("[study]\n" + bom + "name = \"x\"\n"), "<loaded>");
}

TEST(Loading, MissingFieldPointsAtTheTableHeader) {
  const std::string msg = parse_error("base_paths = []\n\n[cohort.dod]\nsource_format = \"csv\"\n");
  EXPECT_NE(msg.find("line 3, column 1"), std::string::npos) << msg;
  EXPECT_NE(msg.find("3 | [cohort.dod]"), std::string::npos) << msg;
}

TEST(Loading, LoadReportsUnreadableAndNonUtf8Files) {
  auto missing = PipelineConfig::load("/nonexistent/korvane/pipeline.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to read pipeline config /nonexistent/korvane/pipeline.toml: No such file or directory");

  auto dir = PipelineConfig::load(KORVANE_BINARY_DIR);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(),
            std::string("failed to read pipeline config ") + KORVANE_BINARY_DIR + ": Is a directory");

  const std::string path = std::string(KORVANE_BINARY_DIR) + "/latin1_config.toml";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("[study]\nname = \"S\xF8ren\"\n", f);
    std::fclose(f);
  }
  auto latin = PipelineConfig::load(path);
  ASSERT_FALSE(latin);
  EXPECT_EQ(latin.error().message(),
            "failed to read pipeline config " + path + ": stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace korvane::config
