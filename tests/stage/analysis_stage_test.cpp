#include <gtest/gtest.h>

#include "fake_stage_env.h"
#include "stage/analysis_stage.h"
#include "stage/stage_lifecycle.h"

using namespace korvane;
using namespace korvane::stage_test;

namespace {

void write_prepared(const fs::path& dir) {
  spit(dir / "cohort" / "cohort_base.parquet", "");
  spit(dir / "cohort" / "cohort_censoring.parquet", "");
  spit(dir / "cohort" / "mfr_child_birth_fact.arrow", "");
  fs::create_directories(dir / "lpr" / "lpr_unified_episodes");
  spit(dir / "kvr" / "kvr_results.parquet", "");
}

AnalysisStageRequest request(const FakeStageWorld& w, bool print_plan = false, bool strict = false) {
  AnalysisStageRequest r;
  r.config_path = w.config;
  r.print_plan = print_plan;
  r.strict = strict;
  return r;
}

std::vector<std::string> log_kinds(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& line : log_lines(dir)) out.push_back(line.substr(0, line.find(' ')));
  return out;
}

}  // namespace

TEST(AnalysisStage, ShellQuoting) {
  struct Case {
    const char* word;
    const char* quoted;
  } cases[] = {{"--input-dir", "--input-dir"}, {"/data/x_1.parquet", "/data/x_1.parquet"}, {"a,b", "'a,b'"},
               {"my dir", "'my dir'"},         {"it's", "'it'\"'\"'s'"},                {"", ""},
               {"k=v:+", "k=v:+"},             {"\u00e6", "'\u00e6'"}};
  for (const auto& c : cases) EXPECT_EQ(shell_quote_word(c.word), c.quoted) << c.word;
}

TEST(AnalysisStage, CompletesThenResumesThenPlans) {
  FakeStageWorld w("analysis_cycle");
  write_prepared(w.out);
  auto first = run_analysis_stage(request(w), w.env);
  ASSERT_TRUE(first) << first.error().error.to_string();
  EXPECT_EQ(*first, w.results);
  EXPECT_EQ(w.analysis_calls, (std::vector<std::pair<std::string, std::string>>{{w.out.string(), w.results.string()}}));
  EXPECT_EQ(w.ui.phases(), (std::vector<std::string>{"plan", "start", "done"}));
  EXPECT_EQ(w.ui.find("start")->keys(), (std::vector<std::string>{"config", "input", "output", "resume", "invocations"}));
  EXPECT_EQ(w.ui.find("done")->keys(), (std::vector<std::string>{"scope", "duration_ms", "output", "manifest"}));
  EXPECT_EQ(w.ui.events[0].stage, "results");
  EXPECT_EQ(w.ui.metrics.finished, (std::vector<std::string>{"success"}));

  auto lines = log_lines(w.results);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], fmt::format("results:start config={} input={} output={} mode=latent_class print_plan=false "
                                  "resume_stages=true resume_policy=auto invocations=1",
                                  w.config.string(), w.out.string(), w.results.string()));
  EXPECT_TRUE(lines[1].starts_with("results:completed manifest=" + (w.results / "analysis_manifest.json").string()));
  EXPECT_TRUE(lines[2].starts_with("analysis:stage-report duration="));

  auto m = **AnalysisStageManifest::read(w.results / "analysis_manifest.json");
  EXPECT_EQ(m.command_bin, "korvane_cli");
  EXPECT_EQ(m.command_args,
            (std::vector<std::string>{"--input-dir", w.out.string(), "--output-dir", w.results.string()}));
  EXPECT_EQ(m.input_dir, fs::canonical(w.out).string());
  EXPECT_EQ(m.metadata.status, StageStatus::Completed);
  EXPECT_FALSE(m.prepare_manifest_path);
  EXPECT_EQ(python_layout(w.results / "analysis_manifest.json", w.root),
            slurp(w.results / "analysis_manifest.json"));

  // Resumed: no analysis, manifest untouched, the resume banner; a killed
  // run's temporary is cleared.
  auto recorded = slurp(w.results / "analysis_manifest.json");
  spit(w.results / ".lca_fit_summary.csv.tmp-999999999-3-c", "");
  w.reset_records();
  w.analysis_calls.clear();
  ASSERT_TRUE(run_analysis_stage(request(w), w.env));
  EXPECT_TRUE(w.analysis_calls.empty());
  EXPECT_FALSE(fs::exists(w.results / ".lca_fit_summary.csv.tmp-999999999-3-c"));
  EXPECT_EQ(slurp(w.results / "analysis_manifest.json"), recorded);
  EXPECT_EQ(w.ui.phases(), (std::vector<std::string>{"plan", "start", "resume"}));
  EXPECT_EQ(w.ui.find("resume")->keys(), (std::vector<std::string>{"manifest", "output", "scope"}));
  EXPECT_EQ(w.ui.logs, (std::vector<std::string>{"INFO Analysis invocation resumed from existing manifest: " +
                                                 (w.results / "analysis_manifest.json").string()}));

  // Plan only with a matching manifest: only the print-plan line.
  w.reset_records();
  ASSERT_TRUE(run_analysis_stage(request(w, true), w.env));
  EXPECT_TRUE(w.analysis_calls.empty());
  EXPECT_EQ(w.ui.phases(), (std::vector<std::string>{"plan", "plan", "plan"}));
  EXPECT_EQ(w.ui.find("plan", 1)->keys(), (std::vector<std::string>{"config", "input", "output", "resume", "action",
                                                                      "source", "profile", "mode"}));
  EXPECT_EQ(w.ui.find("plan", 1)->row("action"), "resume");
  EXPECT_TRUE(w.ui.logs.empty());
  EXPECT_EQ(log_kinds(w.results),
            (std::vector<std::string>{"results:start", "results:completed", "analysis:stage-report", "results:start",
                                      "results:resumed", "analysis:stage-report", "results:start",
                                      "results:print-plan", "analysis:stage-report"}));
  EXPECT_NE(log_lines(w.results)[6].find(" print_plan=true "), std::string::npos);
  EXPECT_EQ(slurp(w.results / "analysis_manifest.json"), recorded);
}

TEST(AnalysisStage, ResumePolicies) {
  FakeStageWorld w("analysis_policy");
  write_prepared(w.out);
  ASSERT_TRUE(run_analysis_stage(request(w), w.env));
  auto good = slurp(w.results / "analysis_manifest.json");

  // Another digest: strict fails without writing, auto reruns.
  w.write_config("# edited\n");
  w.reset_records();
  auto strict = run_analysis_stage(request(w, false, true), w.env);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().execution->stage, "analysis");
  EXPECT_EQ(strict.error().execution->failure,
            (StageFailure{StageFailureKind::Validation,
                          "Strict resume policy requires an exact analysis manifest match; found incompatible "
                          "existing manifest."}));
  EXPECT_EQ(slurp(w.results / "analysis_manifest.json"), good);
  EXPECT_TRUE(w.ui.printed.empty());
  EXPECT_EQ(w.ui.metrics.finished.size(), 1u);
  EXPECT_TRUE(log_lines(w.results).back().starts_with("analysis:stage-error duration="));

  // A plan under strict with the mismatch fails the same way and shows no plan.
  w.reset_records();
  ASSERT_FALSE(run_analysis_stage(request(w, true, true), w.env));
  EXPECT_EQ(w.ui.phases(), (std::vector<std::string>{"plan"}));

  // Only the profile differs from a completed run: strict still runs.
  w.write_config("");
  w.write_config("profile = other\n");
  spit(w.results / "analysis_manifest.json", good);
  auto digest = config_digest_of_bytes(slurp(w.config));
  auto old_digest = good.substr(good.find("\"config_sha256\": \"") + 18, 64);
  auto edited = good;
  edited.replace(edited.find(old_digest), 64, digest);
  spit(w.results / "analysis_manifest.json", edited);
  w.reset_records();
  w.analysis_calls.clear();
  ASSERT_TRUE(run_analysis_stage(request(w, false, true), w.env));
  EXPECT_EQ(w.analysis_calls.size(), 1u);

  // A prepare manifest path recorded by a study run never matches the results command.
  auto with_prepare = slurp(w.results / "analysis_manifest.json");
  with_prepare.replace(with_prepare.find("\"prepare_manifest_path\": null"), 29,
                       "\"prepare_manifest_path\": \"/p/prepare_manifest.json\"");
  spit(w.results / "analysis_manifest.json", with_prepare);
  w.reset_records();
  EXPECT_FALSE(run_analysis_stage(request(w, false, true), w.env));

  // resume_analysis_stage = false under auto: never read; strict reads it.
  spit(w.results / "analysis_manifest.json", "not json");
  w.write_config("profile = other\nresume_analysis_stage = false\n");
  w.reset_records();
  ASSERT_TRUE(run_analysis_stage(request(w), w.env));
  EXPECT_NE(log_lines(w.results)[log_lines(w.results).size() - 3].find(" resume_stages=false resume_policy=auto "),
            std::string::npos);
  spit(w.results / "analysis_manifest.json", "not json");
  auto io = run_analysis_stage(request(w, false, true), w.env);
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().execution->failure.kind, StageFailureKind::Io);
  EXPECT_TRUE(io.error().execution->failure.message.starts_with(
      "Failed to inspect analysis resume manifest: Failed to parse manifest "));
  EXPECT_EQ(slurp(w.results / "analysis_manifest.json"), "not json");  // an earlier record is never annotated
}

TEST(AnalysisStage, MissingPreparedInputs) {
  // Nothing prepared: execution, the five names, the replacement record.
  FakeStageWorld w("analysis_missing");
  fs::create_directories(w.out);
  auto r = run_analysis_stage(request(w), w.env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().execution->failure,
            (StageFailure{StageFailureKind::Execution,
                          "missing required prepare artifacts in " + w.out.string() +
                              ": cohort/cohort_base, cohort/cohort_censoring, cohort/mfr_child_birth_fact, "
                              "lpr/lpr_unified_episodes, kvr/kvr_results"}));
  auto m = **AnalysisStageManifest::read(w.results / "analysis_manifest.json");
  EXPECT_EQ(m.metadata.status, StageStatus::Failed);
  EXPECT_EQ(m.command_bin, "invalid_analysis_args");
  EXPECT_TRUE(m.command_args.empty());
  EXPECT_TRUE(m.metadata.execution.duration_ms);
  EXPECT_EQ(w.ui.phases(), (std::vector<std::string>{"plan", "start", "fail"}));
  EXPECT_EQ(w.ui.find("fail")->keys(), (std::vector<std::string>{"scope", "kind", "input", "output", "message"}));
  EXPECT_EQ(w.ui.printed.size(), 2u);
  EXPECT_EQ(log_kinds(w.results),
            (std::vector<std::string>{"results:start", "results:failed", "analysis:stage-error"}));
  EXPECT_TRUE(log_lines(w.results)[1].starts_with("results:failed kind=execution duration_ms="));

  // Only a bare "cohort_base" at the top: the first check passes, the second fails.
  write_prepared(w.out);
  fs::remove(w.out / "cohort" / "cohort_base.parquet");
  spit(w.out / "cohort_base", "");
  w.reset_records();
  r = run_analysis_stage(request(w), w.env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().execution->failure,
            (StageFailure{StageFailureKind::Validation,
                          fmt::format("Missing 1 required analysis inputs in {0}: cohort/cohort_base (resolved: "
                                      "{0}/cohort/cohort_base)",
                                      w.out.string())}));
  EXPECT_EQ((**AnalysisStageManifest::read(w.results / "analysis_manifest.json")).command_bin, "korvane_cli");
}

TEST(AnalysisStage, AnalysisFailuresAndTheInvocationDirectory) {
  FakeStageWorld w("analysis_fail");
  write_prepared(w.out);
  w.analysis_error = StepError{"k_max below k_min"};
  auto other = w.root / "elsewhere";
  auto req = request(w);
  req.analysis_output_dir = other;
  auto r = run_analysis_stage(req, w.env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().execution->failure,
            (StageFailure{StageFailureKind::Execution, "latent class analysis failed: k_max below k_min"}));
  EXPECT_EQ(w.ui.metrics.finished,
            (std::vector<std::string>{"failure execution latent class analysis failed: k_max below k_min"}));
  // Everything of this invocation lands in its own output directory.
  EXPECT_FALSE(fs::exists(w.results));
  EXPECT_EQ(log_kinds(other), (std::vector<std::string>{"results:start", "results:failed", "analysis:stage-error"}));
  auto m = **AnalysisStageManifest::read(other / "analysis_manifest.json");
  EXPECT_EQ(m.metadata.status, StageStatus::Failed);
  EXPECT_EQ(m.metadata.error->message, "latent class analysis failed: k_max below k_min");

  // The analysis not built into the program: internal.
  w.env.run_analysis = default_stage_environment().run_analysis;
  r = run_analysis_stage(request(w), w.env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().execution->failure,
            (StageFailure{StageFailureKind::Internal,
                          "latent class analysis failed: the latent class analysis is not available yet in this "
                          "build"}));

  // An input directory with a blank is single-quoted in the plan's action.
  FakeStageWorld spaced("analysis_spaced");
  auto input = spaced.root / "pre pared";
  write_prepared(input);
  auto plan = request(spaced, true);
  plan.analysis_input_dir = input;
  ASSERT_TRUE(run_analysis_stage(plan, spaced.env));
  EXPECT_EQ(spaced.ui.find("plan", 1)->row("action"),
            fmt::format("analysis_core --input-dir '{}' --output-dir {}", input.string(), spaced.results.string()));
  EXPECT_FALSE(fs::exists(spaced.results / "analysis_manifest.json"));
}
