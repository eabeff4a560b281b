/*
 * Checks where the prepare stage meets its configuration and its output directory. The first test
 * feeds TOML text straight to the default loader and reads the fields of the resulting view. The
 * second installs that loader in a fake stage world, so the bytes of a file on disk drive a run
 * and their digest decides whether the next one resumes. The last writes a run manifest through
 * the program's own hooks and lets Python read the JSON back.
 */
#include <gtest/gtest.h>

#include "config/profile.h"
#include "stage/run_manifest.h"
#include "stage/prepare_stage.h"
#include "stage/stage_lifecycle.h"
#include "fake_stage_env.h"

using namespace korvane;
using namespace korvane::stage_test;

TEST(StageConfigView, TakenFromTheConfigurationModel) {
  auto loader = default_stage_config_loader();
  auto view = loader("pipeline.toml", R"([pipeline]
cohort_source = "files"
force_steps = ["lpr", "bogus"]
log_level = "debug"
progress = false

[orchestrator]
resume_prepare_stage = false

[report]
output_dir = "out/prepared"
)");
  ASSERT_TRUE(view) << view.error().to_string();
  EXPECT_TRUE(view->has_pipeline);
  EXPECT_EQ(view->source_mode(), "files");
  // Loading does not check step words: "bogus" names no prepare step, yet the view keeps it, in
  // the order given.
  EXPECT_EQ(view->force_steps, (std::vector<std::string>{"lpr", "bogus"}));
  EXPECT_EQ(view->log_level, "debug");
  EXPECT_EQ(view->progress, false);
  EXPECT_EQ(view->resume_prepare_stage, false);
  // The text sets neither this key nor a study name, so these checks show what an omitted key
  // leaves behind.
  EXPECT_FALSE(view->resume_analysis_stage);
  EXPECT_EQ(view->study_name, "korvane");
  EXPECT_EQ(view->report_output_dir, "out/prepared");
  // No analysis input directory is given, so it follows the report's output directory, while the
  // analysis output falls back to a default of its own.
  EXPECT_EQ(view->analysis_input_dir, "out/prepared");
  EXPECT_EQ(view->analysis_output_dir, "./outputs/results");
  EXPECT_EQ(view->profile_id, config::cost_scheme_label(std::nullopt));
  ASSERT_TRUE(view->full);
  EXPECT_EQ(resolve_stage_source_catalog(*view).report_output_dir, "out/prepared");

  auto empty = loader("empty.toml", "");
  ASSERT_TRUE(empty) << empty.error().to_string();
  // Empty text is a valid configuration: the absent table is noted and the source mode becomes
  // "build" instead of failing.
  EXPECT_FALSE(empty->has_pipeline);
  EXPECT_EQ(empty->source_mode(), "build");

  auto bad = loader("bad.toml", "[pipeline]\nsteps = 3\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("failed to parse pipeline config: ")) << bad.error().to_string();
  // The byte 0xff cannot occur in UTF-8, so this fails as a read error that names the file, not as
  // a parse error.
  auto not_text = loader("bin.toml", "\xff");
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().to_string(), "failed to read pipeline config bin.toml: stream did not contain valid UTF-8");
}

TEST(StageConfigView, PrepareRunsFromATomlFileAndResumesOnItsDigest) {
  FakeStageWorld w("toml_prepare");
  w.env.load_config = default_stage_config_loader();
  // The world's own config holds unquoted paths for its test parser, which TOML rejects, so the
  // file is rewritten. It must still name `w.out`, because `w.manifest()` looks there.
  spit(w.config, fmt::format("[report]\noutput_dir = \"{}\"\n", w.out.string()));
  ASSERT_TRUE(run_prepare_stage(w.args(), w.env));
  EXPECT_EQ(w.manifest()->config_sha256, config_digest_of_bytes(slurp(w.config)));
  w.reset_records();
  ASSERT_TRUE(run_prepare_stage(w.args(false, true), w.env));
  EXPECT_TRUE(w.ran.empty());
  // A comment changes the bytes and so the digest: strict refuses, auto reruns.
  spit(w.config, slurp(w.config) + "# note\n");
  EXPECT_FALSE(run_prepare_stage(w.args(false, true), w.env));
  ASSERT_TRUE(run_prepare_stage(w.args(), w.env));
  EXPECT_FALSE(w.ran.empty());
}

TEST(ProgramRunManifest, ClassifiesFilesThroughTheArtifactCatalogue) {
  auto dir = fresh_dir("program_run_manifest");
  spit(dir / "cohort" / "cohort_diagnostics.csv", "a,b\n1,2\n");
  spit(dir / "notes.txt", "x");
  StageConfig config;
  config.study_name = "korvane";
  config.profile_id = "default";
  config.has_pipeline = true;
  // Every step word is requested, so a step without a matching file is still listed, as
  // requested_no_outputs.
  config.steps = prepare_step_words();
  auto hooks = program_run_manifest_hooks();
  ASSERT_TRUE(hooks.inventory && hooks.write_readmes);
  auto written = write_prepare_run_manifest(config, dir, hooks);
  ASSERT_TRUE(written) << written.error().to_string();
  auto path = dir / "run_manifest.json";
  EXPECT_EQ(python_layout(path, dir), slurp(path));
  // fmt turns the doubled braces into single ones, giving Python a dict comprehension, and only
  // '{}' takes the path.
  auto summary = run_python(
      fmt::format("import json\n"
                  "d = json.load(open('{}'))\n"
                  "print([(s['name'], s['status'], s['outputs']) for s in d['steps']])\n"
                  "f = {{x['path']: x for x in d['files']}}\n"
                  "c = f['cohort/cohort_diagnostics.csv']\n"
                  "print(c['producer_step'], c['artifact_role'], c['downstream_consumers'])\n"
                  "print(f['notes.txt']['producer_step'], 'README.txt' in f, 'run_manifest.json' in f)\n",
                  path.string()),
      dir);
  EXPECT_EQ(summary,
            "[('population', 'requested_no_outputs', []), ('cohort_base', 'requested_no_outputs', []), "
            "('vital', 'requested_no_outputs', []), ('cohort', 'completed', ['cohort/cohort_diagnostics.csv']), "
            "('lpr', 'requested_no_outputs', []), ('kvr', 'requested_no_outputs', [])]\n"
            "cohort diagnostic ['study_qa']\n"
            "None True False\n");
}
