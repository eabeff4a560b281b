/*
 * Tests how a study run finds, writes and loads its configuration, and how environment variables
 * change the outcome. A shared fixture gives a test its own directory, points TMPDIR into it and
 * unsets a list of variables, so that results depend on what the test sets. Most runtime tests
 * take a path from a resolve call and hand it to load_study_pipeline_config, checking both where
 * the file lies and what it parses to. The remaining tests cover source path rewriting, cost
 * labels, Parquet settings and the digest behind runtime file names. The Parquet value tests call
 * the compute functions, because the plain accessors keep their first result for the life of the
 * process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "config/digest.h"
#include "config/parquet_tunables.h"
#include "config/profile.h"
#include "config/runtime_file.h"
#include "config/source_catalog_pass.h"
#include "config/study_runtime.h"

namespace korvane::config {
namespace {

namespace fs = std::filesystem;

// Runs each test with its own temporary directory and a clean environment.
class Env : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named after the test alone, without its suite, so tests on this fixture
    // need distinct names if they may run at the same time.
    dir_ = fs::path(KORVANE_BINARY_DIR) /
           ("runtime_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // TearDown leaves the directory in place, so leftovers of an earlier run have to go before the
    // test starts.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    set("TMPDIR", (dir_ / "tmp").string());
    // Goes through unset rather than ::unsetenv so that the caller's value is saved before it is
    // dropped.
    for (const char* name : kCleared) unset(name);
  }
  void TearDown() override {
    // Runs after a failed ASSERT as well, so a test that stops early does not pass its variables
    // on to the next one in the process.
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void remember(const char* name) {
    // The first saved value wins. SetUp already records the cleared names, so a later set in the
    // test body must not replace the original with a test value.
    if (saved_.count(name)) return;
    const char* v = std::getenv(name);
    // An empty optional records that the variable did not exist, which TearDown restores by
    // unsetting it instead of setting it to an empty text.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  void set(const char* name, const std::string& value) {
    remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    remember(name);
    ::unsetenv(name);
  }
  std::string write(const std::string& rel, const std::string& text) {
    // rel may contain directories, as in "project/config/pipeline.default.toml", so the parents
    // are created first.
    fs::create_directories((dir_ / rel).parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is handed out.
    std::ofstream(dir_ / rel) << text;
    return (dir_ / rel).string();
  }
  // Must match the directory the code under test derives from TMPDIR and the effective user id:
  // user 1000 gives tmp/korvane-1000.
  fs::path private_dir() const { return dir_ / "tmp" / ("korvane-" + std::to_string(::geteuid())); }

  // A variable that affects a test here has to be listed, or a value from the developer's shell
  // would leak in. TMPDIR is absent because SetUp gives it a value of its own.
  static constexpr const char* kCleared[] = {
      "KORVANE_RUN_ALL_CONFIG",     "KORVANE_PROJECT_DIR",      "KORVANE_QUARN_ROOT",
      "KORVANE_EXTERNAL_ROOT",      "KORVANE_PREPARE_OUTPUT_DIR", "KORVANE_ANALYSIS_OUTPUT_DIR",
      "STUDY_PIPELINE_LOG_LEVEL",   "STUDY_PIPELINE_PROGRESS",  "STUDY_REPORT_OUTPUT_DIR",
      "STUDY_ANALYSIS_INPUT_DIR",   "STUDY_ANALYSIS_OUTPUT_DIR", "STUDY_MFR_SOURCE_PATH",
      "TAMSEL_PARQUET_CHUNK_ROWS",  "TAMSEL_COMPONENT_PANEL_PARQUET_CHUNK_ROWS",
      "TAMSEL_PARQUET_WRITE_BATCH_SIZE", "TAMSEL_PARQUET_MAX_ROW_GROUP_SIZE", "TAMSEL_PARQUET_COMPRESSION",
      "TAMSEL_PARQUET_FLUSH_BYTES", "TAMSEL_PARQUET_READER_BATCH_SIZE", "TAMSEL_CATALOG_FILES"};
  fs::path dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

using StudyRuntime = Env;

// A variable of blanks counts as unset, so the first base path is the built-in default. The second
// is trimmed at its ends, and its backslash survives being written to TOML and read back.
TEST_F(StudyRuntime, PresetIsWrittenAfreshInThePrivateDirectory) {
  set("KORVANE_QUARN_ROOT", "   ");
  set("KORVANE_EXTERNAL_ROOT", " /mnt/ext\\raw ");
  auto path = resolve_study_runtime(std::nullopt, {});
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, (private_dir() / "korvane_default_preset" / "pipeline.default.toml").string());
  struct stat st {};
  ASSERT_EQ(::stat(private_dir().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must give access to the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto config = load_study_pipeline_config(*path);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->base_paths, (std::vector<std::string>{"./data/raw/quarn", "/mnt/ext\\raw"}));
  EXPECT_EQ(config->report.output_dir, "./outputs/prepare");
  EXPECT_EQ(config->analysis->output_dir, "./outputs/results");

  // A later run with other variables rewrites the preset.
  set("KORVANE_PREPARE_OUTPUT_DIR", "elsewhere");
  // Resolving twice in one process must read the environment again; a cached preset would still
  // say ./outputs/prepare.
  auto again = resolve_study_runtime(std::nullopt, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(load_study_pipeline_config(*again)->report.output_dir, "elsewhere");
}

TEST_F(StudyRuntime, PrivateDirectoryOfAnotherOwnerOrKindIsRefused) {
  // A plain file where the private directory should be.
  std::ofstream(private_dir().string()) << "planted";
  auto r = resolve_study_runtime(std::nullopt, {});
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix. What follows the prefix is left open and printed on
  // failure.
  EXPECT_EQ(r.error().message().rfind("failed to create default korvane preset directory: ", 0), 0u)
      << r.error().message();
  fs::remove(private_dir());
  // A link to a directory elsewhere is not used either.
  fs::create_directories(dir_ / "elsewhere");
  // The link's target is a real directory of the same user, so a check that follows links would
  // accept it.
  fs::create_directory_symlink(dir_ / "elsewhere", private_dir());
  auto s = write_runtime_config(PipelineConfig{}, "korvane_cli_runtime", "korvane");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("failed to create runtime config directory: ", 0), 0u);
  // An empty target shows that nothing was written through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  // Removes the link itself, not the directory it points to, and frees the name for the last case.
  fs::remove(private_dir());
  // A directory of ours with loose permissions is tightened.
  fs::create_directory(private_dir());
  ::chmod(private_dir().c_str(), 0777);
  // Ownership decides between refusal and repair: the directory belongs to this user, so the call
  // succeeds and the mode goes from 0777 to 0700.
  ASSERT_TRUE(write_runtime_config(PipelineConfig{}, "korvane_cli_runtime", "korvane"));
  struct stat st {};
  ::stat(private_dir().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The order is the command-line path, then KORVANE_RUN_ALL_CONFIG, then
// config/pipeline.default.toml under KORVANE_PROJECT_DIR, then a default. Each step below takes
// away the candidate that won before it.
TEST_F(StudyRuntime, CandidateOrder) {
  const std::string given = write("given.toml", "[study]\nname = \"given\"\n");
  // Empty files are enough here, since resolving looks for a file and does not need valid
  // contents.
  const std::string run_all = write("run_all.toml", "");
  const std::string project_file = write("project/config/pipeline.default.toml", "");
  set("KORVANE_RUN_ALL_CONFIG", "  " + run_all + "  ");
  set("KORVANE_PROJECT_DIR", (dir_ / "project").string());
  EXPECT_EQ(*resolve_study_runtime(given, {}), given);
  // The variable was set with blanks around the path; they must be gone from the result.
  EXPECT_EQ(*resolve_study_runtime(std::nullopt, {}), run_all);
  set("KORVANE_RUN_ALL_CONFIG", "   ");
  EXPECT_EQ(*resolve_study_runtime(std::nullopt, {}), (dir_ / "project" / "config/pipeline.default.toml").string());
  set("KORVANE_RUN_ALL_CONFIG", (dir_ / "missing.toml").string());
  unset("KORVANE_PROJECT_DIR");
  // The variable names a file that does not exist and is passed over, unlike a missing
  // command-line path. Just the file name is compared, so the test does not fix which directory
  // supplies the default.
  EXPECT_EQ(fs::path(*resolve_study_runtime(std::nullopt, {})).filename(), "pipeline.default.toml");
  // A command-line path that does not exist is returned unchanged; loading then fails.
  const std::string missing = (dir_ / "nope.toml").string();
  EXPECT_EQ(*resolve_study_runtime(missing, {}), missing);
  auto load = load_study_pipeline_config(missing);
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().message(), "failed to read pipeline config " + missing + ": No such file or directory");
}

TEST_F(StudyRuntime, OverridesGiveADigestNamedRuntimeFile) {
  const std::string given = write("given.toml", "[study]\nname = \"given\"\n");
  SourceOverrides o;
  // A single override is enough to make the command write a runtime file instead of returning the
  // given path.
  o.cohort_source = CohortSource::Files;
  auto first = resolve_config_command_runtime(given, o);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(fs::path(*first).parent_path(), private_dir() / "korvane_cli_runtime");
  const std::string name = fs::path(*first).filename().string();
  // The sample name only supplies the length: 9 characters for "pipeline.", 16 hex digits and 5
  // for ".toml", 30 in all.
  ASSERT_EQ(name.size(), std::string("pipeline.0123456789abcdef.toml").size()) << name;
  std::ifstream in(*first);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The name carries the first 16 hex digits of the SHA-256 of the file's own text, so equal
  // contents share a name and changed contents get a new one.
  EXPECT_EQ(name, "pipeline." + sha256_hex(text).substr(0, 16) + ".toml");
  // The same overrides give the same file; others give another.
  EXPECT_EQ(*resolve_config_command_runtime(given, o), *first);
  o.cohort_source = CohortSource::Build;
  EXPECT_NE(*resolve_config_command_runtime(given, o), *first);
  auto config = load_study_pipeline_config(*first);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->pipeline->cohort_source, CohortSource::Files);
  // Without overrides the path comes back unchanged; a bad map fails first.
  EXPECT_EQ(*resolve_config_command_runtime(given, {}), given);
  SourceOverrides lone;
  lone.bef_source_path = "b";
  // The path does not exist either, yet the error is about the overrides, which shows that groups
  // are checked before the file is read. bef without akm breaks the all-or-none rule.
  auto bad = resolve_config_command_runtime((dir_ / "nope.toml").string(), lone);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "source override group `labor_core` must be provided as all-or-none: bef,akm");
}

// Loading a study file overrides some of what it says. The name, the cohort ages 2 to 3 and the
// disabled base source are replaced by study values, while data_min_age = 2 is kept and the
// missing data_max_age becomes 5.
TEST_F(StudyRuntime, StudyFixedValues) {
  auto other = load_study_pipeline_config(write(
      "c.toml",
      "[study]\nname = \"other\"\ndata_min_age = 2\n[cohort]\nage_at_dx_min = 2\nage_at_dx_max = 3\n"
      "[population_files]\nbase_source = \"disabled\"\n[report]\noutput_dir = \"rep\"\n"));
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->study.name, "korvane");
  EXPECT_EQ(other->study.data_start_year, 1994);
  EXPECT_EQ(other->study.data_end_year, 2024);
  EXPECT_EQ(other->study.data_min_age, 2);
  EXPECT_EQ(other->study.data_max_age, 5);
  EXPECT_EQ(other->cohort.age_at_dx_min, 0);
  EXPECT_EQ(other->cohort.age_at_dx_max, 5);
  EXPECT_EQ(other->population_files->base_source, PopulationBaseSource::PopulationFiles);
  EXPECT_EQ(other->population_files->population1, "*population1*.sas7bdat");
  ASSERT_TRUE(other->analysis);
  EXPECT_EQ(other->analysis->output_dir, "./outputs/results");
  // The file has no [analysis] table, so one is created, and its input directory follows the
  // report's output_dir: "rep" here.
  EXPECT_EQ(other->analysis->input_dir, "rep");
  EXPECT_EQ(other->analysis->lca, LcaAnalysisConfig{});
}

TEST_F(StudyRuntime, EnvVarOrDefault) {
  set("KORVANE_QUARN_ROOT", "  /q  ");
  EXPECT_EQ(env_var_or_default("KORVANE_QUARN_ROOT", "d"), "/q");
  set("KORVANE_QUARN_ROOT", "\xe3\x80\x80");  // ideographic space only
  // The three bytes are U+3000, so trimming has to know Unicode white space; an ASCII trim would
  // return the character itself.
  EXPECT_EQ(env_var_or_default("KORVANE_QUARN_ROOT", "d"), "d");
  unset("KORVANE_QUARN_ROOT");
  EXPECT_EQ(env_var_or_default("KORVANE_QUARN_ROOT", "d"), "d");
}

TEST_F(StudyRuntime, SourceCatalogRewritesRegisterPaths) {
  // The listing mixes a comment, a backslash path, a quoted path and a plain one, and the reader
  // must cope with each form.
  const std::string listing =
      write("catalog.txt", "# raw files\nP:\\Exports\\RAWDATA\\proj\\bef\\bef_a.sas7bdat\n"
                           "\"P:/x/rawdata/proj/lpr/LPR_ADM_1.sas7bdat\"\nP:/x/rawdata/proj/lpr/LPR_ADM_2.sas7bdat\n");
  set("TAMSEL_CATALOG_FILES", " ; " + listing);
  auto loaded = PipelineConfig::from_toml_str(
      "base_paths = [\"E:/RawData/proj/\"]\n"
      "[cohort.bef]\nsource_path = \"BEF_A.SAS7BDAT\"\n"
      "[cohort.dod]\nsource_path = \"   \"\n"
      "[components.lpr]\nlpr2_admissions_path = \"lpr_adm\"\nlpr2_visits_path = \"/abs/visits.csv\"\n"
      "lpr3_kontakter_path = \"\"\nlpr3_kontakt_path = \"\"\n");
  ASSERT_TRUE(loaded) << loaded.error().message();
  const PipelineConfig before = *loaded;
  // Matching ignores case and slash direction, and the part of the listed path below the raw data
  // project is put under the configured base path. P:\Exports\RAWDATA\proj\bef\bef_a.sas7bdat thus
  // becomes E:/RawData/proj/bef/bef_a.sas7bdat.
  const PipelineConfig out = resolve_source_catalog(*loaded);
  EXPECT_EQ(*loaded, before);  // the caller's configuration is not changed
  EXPECT_EQ(out.cohort.bef->source_path, "E:/RawData/proj/bef/bef_a.sas7bdat");
  EXPECT_EQ(out.cohort.dod->source_path, "   ");
  // The name matches two listed files, LPR_ADM_1 and LPR_ADM_2, so the result is a pattern
  // covering both, with the prefix spelled as in the configuration.
  EXPECT_EQ(out.components.lpr->lpr2_admissions_path, "E:/RawData/proj/lpr/lpr_adm*");
  // Absolute paths are left alone, blank ones stay blank, and absent ones stay absent.
  EXPECT_EQ(out.components.lpr->lpr2_visits_path, "/abs/visits.csv");
  EXPECT_FALSE(out.components.lpr->lpr2_diagnoses_path);
  EXPECT_FALSE(out.population_files);
  EXPECT_EQ(out.base_paths, before.base_paths);
}

using Profile = Env;

TEST_F(Profile, CostSchemeLabel) {
  struct Case {
    std::optional<std::string> tariff;
    std::optional<int> primary, expanded;
    const char* label;
  };
  EXPECT_EQ(cost_scheme_label(std::nullopt), "default");
  // Parts that are unset or equal the defaults (dkk-proxy-v1, 5, 17) add nothing; the rest are
  // joined by two underscores. The tariff comparison is case-sensitive. Characters unfit for a
  // label become one underscore per character, not per byte: the two-byte é gives "tariff_" plus
  // "_".
  for (const Case& c : {Case{std::nullopt, std::nullopt, std::nullopt, "default"},
                        Case{"dkk-proxy-v1", 5, 17, "default"}, Case{"x", 4, 12, "tariff_x__p4__e12"},
                        Case{std::nullopt, 6, std::nullopt, "p6"}, Case{std::nullopt, std::nullopt, -1, "e-1"},
                        Case{"a/b", std::nullopt, std::nullopt, "tariff_a_b"},
                        Case{"Dkk-Proxy-V1", std::nullopt, std::nullopt, "tariff_Dkk-Proxy-V1"},
                        Case{"", std::nullopt, std::nullopt, "tariff_"},
                        Case{"\xc3\xa9", std::nullopt, std::nullopt, "tariff__"}}) {
    AnalysisConfig a;
    a.tariff_profile = c.tariff;
    a.primary_max_age_dx = c.primary;
    a.expanded_max_age_dx = c.expanded;
    EXPECT_EQ(cost_scheme_label(a), c.label);
  }
}

TEST_F(Profile, StudyEnvironmentListing) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(active_study_env_overrides(), (Rows{{"overrides", "none"}}));
  set("STUDY_PIPELINE_PROGRESS", "   ");
  EXPECT_EQ(active_study_env_overrides(), (Rows{{"overrides", "none"}}));
  set("STUDY_PIPELINE_PROGRESS", " 1 ");
  set("STUDY_MFR_SOURCE_PATH", "x");
  set("STUDY_PIPELINE_LOG_LEVEL", "debug");
  // Names come out in a fixed order, not the order in which they were set, and the values are not
  // shown.
  EXPECT_EQ(active_study_env_overrides(),
            (Rows{{"overrides", "STUDY_PIPELINE_LOG_LEVEL,STUDY_PIPELINE_PROGRESS,STUDY_MFR_SOURCE_PATH"}}));
}

using Tunables = Env;

TEST_F(Tunables, DefaultsClampsAndFallbacks) {
  auto r = compute_report_parquet_tunables();
  auto p = compute_parquet_tunables();
  EXPECT_EQ(r.parquet_chunk_rows, 250000u);
  EXPECT_EQ(r.component_panel_parquet_chunk_rows, 250000u);
  EXPECT_EQ(r.parquet_write_batch_size, 16384u);
  EXPECT_EQ(r.parquet_max_row_group_size, 131072u);
  EXPECT_EQ(r.parquet_compression, "snappy");
  EXPECT_EQ(r.parquet_flush_bytes, 268435456u);
  EXPECT_EQ(p.reader_batch_size, 65536u);

  struct Case {
    const char* value;
    std::uint64_t chunk;
  };
  // Numbers outside the range are pulled to its ends: 10 gives 25000 and 5000000 gives 1000000.
  // Zero, negative, unreadable and overflowing texts give the default instead of a limit.
  for (const Case& c : {Case{"10", 25000}, Case{"5000000", 1000000}, Case{"  +300000 ", 300000}, Case{"0", 250000},
                        Case{"-5", 250000}, Case{"abc", 250000}, Case{"99999999999999999999999", 250000}}) {
    set("TAMSEL_PARQUET_CHUNK_ROWS", c.value);
    EXPECT_EQ(compute_report_parquet_tunables().parquet_chunk_rows, c.chunk) << c.value;
  }
  set("TAMSEL_PARQUET_CHUNK_ROWS", "40000");
  // The component panel has its own variable; while that is unset it follows the general chunk
  // size.
  EXPECT_EQ(compute_report_parquet_tunables().component_panel_parquet_chunk_rows, 40000u);
  set("TAMSEL_PARQUET_FLUSH_BYTES", "1");
  EXPECT_EQ(compute_report_parquet_tunables().parquet_flush_bytes, 8388608u);
  set("TAMSEL_PARQUET_FLUSH_BYTES", "99999999999");
  EXPECT_EQ(compute_report_parquet_tunables().parquet_flush_bytes, 8589934592u);
  set("TAMSEL_PARQUET_COMPRESSION", "   ");
  EXPECT_EQ(compute_report_parquet_tunables().parquet_compression, "snappy");
  set("TAMSEL_PARQUET_COMPRESSION", " ZSTD ");
  EXPECT_EQ(compute_report_parquet_tunables().parquet_compression, "ZSTD");

  set("TAMSEL_PARQUET_READER_BATCH_SIZE", "0");
  // Zero is clamped to the minimum here, while for the chunk rows above it means the default.
  EXPECT_EQ(compute_parquet_tunables().reader_batch_size, 1024u);
  set("TAMSEL_PARQUET_READER_BATCH_SIZE", "2000");
  EXPECT_EQ(compute_parquet_tunables().reader_batch_size, 2000u);
  set("TAMSEL_PARQUET_WRITE_BATCH_SIZE", "abc");
  // The reader variable still holds 2000 from the step above, but the bad write batch size
  // discards it too.
  EXPECT_EQ(compute_parquet_tunables().reader_batch_size, 65536u);  // the whole record falls back
  EXPECT_EQ(compute_report_parquet_tunables().parquet_write_batch_size, 16384u);
  // Without this the bad value would keep forcing defaults and hide what the reader cases below
  // test.
  unset("TAMSEL_PARQUET_WRITE_BATCH_SIZE");
  set("TAMSEL_PARQUET_READER_BATCH_SIZE", "");
  EXPECT_EQ(compute_parquet_tunables().reader_batch_size, 65536u);
  set("TAMSEL_PARQUET_READER_BATCH_SIZE", " ");
  EXPECT_EQ(compute_parquet_tunables().reader_batch_size, 65536u);
  set("TAMSEL_PARQUET_CHUNK_ROWS", "\xff");
  set("TAMSEL_PARQUET_FLUSH_BYTES", "1");
  // On its own, a flush size of 1 would be raised to 8388608; the default shows that the invalid
  // byte in the other variable discards it.
  EXPECT_EQ(compute_report_parquet_tunables().parquet_flush_bytes, 268435456u);  // not Unicode: all defaults
}

// After the first call, changing the environment has no effect on these accessors, so a test that
// needs a particular value must use the compute functions. No fixed number is expected, since an
// earlier test may have made the first call.
TEST_F(Tunables, ComputedOncePerProcess) {
  const auto& first = parquet_tunables();
  set("TAMSEL_PARQUET_READER_BATCH_SIZE", "4096");
  EXPECT_EQ(&parquet_tunables(), &first);
  EXPECT_EQ(parquet_tunables().reader_batch_size, first.reader_batch_size);
  EXPECT_EQ(&report_parquet_tunables(), &report_parquet_tunables());
}

TEST(Digest, Sha256) {
  // Both values are the well-known SHA-256 results for the empty message and "abc".
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace korvane::config
