/*
 * Covers the execution graph, the planner built on it and the scheduler that runs prepare before
 * analysis. Most planning cases use one two-node graph and flatten the result to a line of text,
 * so plans and errors fit in the same table. Scheduler tests with fake runners show what is handed
 * from one stage to the next and where a failure stops the run. The final test uses the default
 * runners over fake steps, where manifests on disk let a second run resume.
 */
#include <gtest/gtest.h>

#include "fake_stage_env.h"
#include "stage/execution_graph.h"
#include "stage/study_scheduler.h"

using namespace korvane;
using namespace korvane::stage_test;

namespace {

ExecutionGraph study_graph() {
  ExecutionGraph g;
  EXPECT_TRUE(g.add_node("prepare"));
  EXPECT_TRUE(g.add_node("analysis"));
  // The dependency comes first and the node that needs it second.
  EXPECT_TRUE(g.add_dependency("prepare", "analysis"));
  return g;
}

// Reasons print in id order but the run list in dependency order, which is why "analysis" comes
// first on the left and "prepare" first after "run:".
std::string plan_text(const ExecutionPlan& p) {
  std::string out;
  for (const auto& [id, reason] : p.reasons) out += fmt::format("{}={} ", id, plan_reason_word(reason));
  out += "| run:";
  for (const auto& id : p.run_order) out += " " + id;
  out += " | skipped:";
  for (const auto& id : p.skipped) out += " " + id;
  return out;
}

}  // namespace

TEST(ExecutionGraph, NodesEdgesAndQueries) {
  ExecutionGraph g = study_graph();
  ExecutionGraphError e;
  EXPECT_FALSE(g.add_node("prepare", &e));
  EXPECT_EQ(e.display(), "duplicate execution node id: prepare");
  // The refused duplicate has not added a second node.
  EXPECT_EQ(g.node_count(), 2u);
  EXPECT_EQ(g.index_of("prepare"), 0u);
  EXPECT_EQ(g.index_of("analysis"), 1u);
  EXPECT_EQ(g.index_of("Prepare"), ExecutionGraph::npos);

  // With both ends unknown, the first argument is the one reported; the next case has a known
  // first end, so the second is reported.
  EXPECT_FALSE(g.add_dependency("x", "y", &e));
  EXPECT_EQ(e.display(), "unknown execution node id: x");
  EXPECT_FALSE(g.add_dependency("prepare", "y", &e));
  EXPECT_EQ(e.display(), "unknown execution node id: y");

  std::vector<std::string> deps;
  ASSERT_TRUE(g.dependencies("analysis", deps));
  EXPECT_EQ(deps, (std::vector<std::string>{"prepare"}));
  // `deps` still holds "prepare" from the call above, so the empty result shows that the output is
  // replaced, not appended to.
  ASSERT_TRUE(g.dependencies("prepare", deps));
  EXPECT_TRUE(deps.empty());
  EXPECT_FALSE(g.dependencies("nope", deps, &e));
  EXPECT_EQ(e.display(), "unknown execution node id: nope");

  std::vector<std::string> order;
  ASSERT_TRUE(g.topological_order(order));
  EXPECT_EQ(order, (std::vector<std::string>{"prepare", "analysis"}));

  ExecutionPlanError pe;
  EXPECT_TRUE(ExecutionGraph().validate_node_set("requested", {}, &pe));
  // "zeta" is listed first but "alpha" is reported: the order of the id set decides which unknown
  // node is named.
  EXPECT_FALSE(ExecutionGraph().validate_node_set("forced", {"zeta", "alpha"}, &pe));
  EXPECT_EQ(pe.display(), "unknown node in forced: alpha");
}

TEST(ExecutionGraph, Plans) {
  struct Case {
    // Same order as the arguments of `plan`. Requesting analysis pulls prepare in as a dependency,
    // and forcing it does the same. A resume-skipped prepare keeps that reason and leaves only
    // analysis to run. Disabling prepare under a requested analysis is an error, but disabling
    // analysis under a requested prepare is not, since dependencies are followed one way.
    NodeIdSet requested, disabled, forced, skip;
    const char* plan;  // or the error text
  } cases[] = {
      {{"analysis", "prepare"}, {}, {}, {}, "analysis=requested prepare=requested | run: prepare analysis | skipped:"},
      {{"analysis"}, {}, {}, {}, "analysis=requested prepare=dependency | run: prepare analysis | skipped:"},
      {{"prepare"}, {}, {}, {}, "analysis=not-requested prepare=requested | run: prepare | skipped:"},
      {{}, {}, {}, {}, "analysis=not-requested prepare=not-requested | run: | skipped:"},
      {{"analysis"}, {}, {}, {"prepare"}, "analysis=requested prepare=resume-skip | run: analysis | skipped: prepare"},
      {{"analysis"}, {"prepare"}, {}, {}, "node `analysis` requires disabled dependency `prepare`"},
      {{"prepare"}, {"analysis"}, {}, {}, "analysis=disabled prepare=requested | run: prepare | skipped:"},
      {{}, {}, {"analysis"}, {}, "analysis=forced prepare=dependency | run: prepare analysis | skipped:"},
      {{"ghost"}, {}, {}, {}, "unknown node in requested: ghost"},
      {{}, {}, {}, {"ghost"}, "unknown node in resume_skip: ghost"},
  };
  ExecutionGraph g = study_graph();
  for (const auto& c : cases) {
    ExecutionPlan p;
    ExecutionPlanError e;
    bool ok = g.plan(c.requested, c.disabled, c.forced, c.skip, p, &e);
    EXPECT_EQ(ok ? plan_text(p) : e.display(), c.plan);
    if (ok) {
      // `order` covers the whole graph whatever was selected, even when nothing is to run.
      EXPECT_EQ(p.order, (std::vector<std::string>{"prepare", "analysis"}));
    }
  }

  // A longer chain: a -> b -> c with b skipped shields a from expansion.
  ExecutionGraph chain;
  // Nodes go in backwards, so the expected order a, b, c can only come from the edges, not from
  // insertion.
  for (const char* n : {"c", "b", "a"}) chain.add_node(n);
  chain.add_dependency("a", "b");
  chain.add_dependency("b", "c");
  ExecutionPlan p;
  ASSERT_TRUE(chain.plan({"c"}, {}, {}, {"b"}, p, nullptr));
  EXPECT_EQ(plan_text(p), "a=not-requested b=resume-skip c=requested | run: c | skipped: b");
  EXPECT_EQ(p.order, (std::vector<std::string>{"a", "b", "c"}));

  // Expansion on its own: disabled fails, resume-skip is left alone.
  std::map<std::string, PlanReason> reasons = {{"prepare", PlanReason::Disabled}};
  NodeIdSet visited;
  ExecutionPlanError e;
  EXPECT_FALSE(g.expand_dependencies("analysis", reasons, visited, &e));
  EXPECT_EQ(e.kind, ExecutionPlanError::Kind::RequiresDisabledDependency);
  reasons = {{"prepare", PlanReason::ResumeSkip}};
  EXPECT_TRUE(g.expand_dependencies("analysis", reasons, visited, &e));
  // The same set went through both calls, the failed one included, so neither a disabled nor a
  // resume-skipped dependency ends up in it.
  EXPECT_TRUE(visited.empty());
  EXPECT_EQ(reasons.at("prepare"), PlanReason::ResumeSkip);
}

TEST(ExecutionGraph, Cycles) {
  ExecutionGraph g;
  g.add_node("a");
  g.add_node("b");
  g.add_dependency("a", "b");
  g.add_dependency("b", "a");
  ExecutionPlan p;
  ExecutionPlanError e;
  ASSERT_FALSE(g.plan({"a"}, {}, {}, {}, p, &e));
  EXPECT_EQ(e.kind, ExecutionPlanError::Kind::Graph);
  // Either node of the loop may be named, so the test does not depend on where the walk starts.
  EXPECT_TRUE(e.display() == "cycle detected in execution graph at node: a" ||
              e.display() == "cycle detected in execution graph at node: b")
      << e.display();
  // An unknown node in a set is reported before the cycle.
  ASSERT_FALSE(g.plan({}, {"x"}, {}, {}, p, &e));
  EXPECT_EQ(e.display(), "unknown node in disabled: x");

  ExecutionGraph self;
  self.add_node("solo");
  self.add_node("other");
  // A self-edge surfaces only when an order is asked for, and the error names "solo", not the
  // unconnected node.
  self.add_dependency("solo", "solo");
  std::vector<std::string> order;
  ExecutionGraphError ge;
  ASSERT_FALSE(self.topological_order(order, &ge));
  EXPECT_EQ(ge.display(), "cycle detected in execution graph at node: solo");
}

namespace {

struct Calls {
  std::vector<PrepareStageArgs> prepare;
  std::vector<AnalysisStageRequest> analysis;
};

// The runners hold `calls` by reference, so it must outlive them. Each one records its call before
// it fails, which lets a test tell a failed stage from one that was never started. A successful
// prepare returns fixed paths that the hand-over test looks for in the analysis request.
StudyStageRunners fake_runners(Calls& calls, std::optional<std::string> prepare_error = {},
                               std::optional<std::string> analysis_error = {}) {
  StudyStageRunners r;
  r.prepare = [&calls, prepare_error](const PrepareStageArgs& a) -> std::expected<PrepareStageOutput, Error> {
    calls.prepare.push_back(a);
    if (prepare_error) return std::unexpected(Error(*prepare_error));
    return PrepareStageOutput{"/prepared", "/prepared/prepare_manifest.json"};
  };
  r.analysis = [&calls, analysis_error](const AnalysisStageRequest& a) -> Status {
    calls.analysis.push_back(a);
    if (analysis_error) return fail(*analysis_error);
    return {};
  };
  return r;
}

}  // namespace

TEST(StudyScheduler, HandsPrepareOutputToAnalysis) {
  Calls calls;
  StudyStageArgs args{"/cfg.toml", {"--x"}, std::nullopt, true, true, std::string("debug")};
  ASSERT_TRUE(run_study_stages(args, fake_runners(calls)));
  ASSERT_EQ(calls.prepare.size(), 1u);
  EXPECT_EQ(calls.prepare[0].config_path, "/cfg.toml");
  EXPECT_TRUE(calls.prepare[0].print_plan);
  EXPECT_TRUE(calls.prepare[0].strict);
  EXPECT_EQ(calls.prepare[0].log_level, "debug");
  ASSERT_EQ(calls.analysis.size(), 1u);
  const auto& a = calls.analysis[0];
  // These are the paths the fake prepare returned, so analysis reads what prepare reported and not
  // something taken from the arguments.
  EXPECT_EQ(a.analysis_input_dir, fs::path("/prepared"));
  EXPECT_EQ(a.prepare_manifest_path, fs::path("/prepared/prepare_manifest.json"));
  // An output directory that was not given is passed on as absent; the scheduler fills in no
  // default.
  EXPECT_FALSE(a.analysis_output_dir);
  EXPECT_EQ(a.analysis_args, (std::vector<std::string>{"--x"}));
  EXPECT_TRUE(a.print_plan);
  EXPECT_TRUE(a.strict);
  EXPECT_EQ(a.log_level, "debug");
}

TEST(StudyScheduler, FailuresStopTheRun) {
  StudyStageArgs args{"/cfg.toml", {}, fs::path("/res"), false, false, std::nullopt};
  Calls calls;
  auto prepare_failed = run_study_stages(args, fake_runners(calls, "[stage:prepare kind=io duration=1ms] disk"));
  ASSERT_FALSE(prepare_failed);
  // The stage's own error text is kept whole behind the scheduler's prefix.
  EXPECT_EQ(prepare_failed.error().to_string(),
            "study scheduler failed in stage 'prepare': [stage:prepare kind=io duration=1ms] disk");
  EXPECT_TRUE(calls.analysis.empty());

  Calls calls2;
  auto analysis_failed = run_study_stages(args, fake_runners(calls2, std::nullopt, "bad"));
  ASSERT_FALSE(analysis_failed);
  EXPECT_EQ(analysis_failed.error().to_string(), "study scheduler failed in stage 'analysis': bad");
  EXPECT_EQ(calls2.analysis.at(0).analysis_output_dir, fs::path("/res"));

  Calls calls3;
  // The first set disables nodes and the last marks them resume-skipped. Skipping prepare makes a
  // valid plan, but no prepare output is then held for analysis, so analysis fails instead of
  // starting without input.
  auto empty_slot = run_study_stages_with_sets(args, fake_runners(calls3), {}, {}, {"prepare"});
  ASSERT_FALSE(empty_slot);
  EXPECT_EQ(empty_slot.error().to_string(),
            "study scheduler failed in stage 'analysis': results stage missing prepare output in study");
  EXPECT_TRUE(calls3.prepare.empty());

  // Disabling prepare, by contrast, already fails while the plan is being built.
  auto plan_failed = run_study_stages_with_sets(args, fake_runners(calls3), {"prepare"}, {}, {});
  ASSERT_FALSE(plan_failed);
  EXPECT_EQ(plan_failed.error().to_string(),
            "failed to build study stage plan: node `analysis` requires disabled dependency `prepare`");
}

TEST(StudyScheduler, RunsBothStagesOverFakeSteps) {
  FakeStageWorld w("study");
  StageEnvironment env = w.env;
  StudyStageArgs args{w.config, {}, std::nullopt, false, false, std::nullopt};
  auto done = run_study_stages(args, default_study_stage_runners(w.env));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(w.analysis_calls, (std::vector<std::pair<std::string, std::string>>{{w.out.string(), w.results.string()}}));
  auto m = **AnalysisStageManifest::read(w.results / "analysis_manifest.json");
  // The manifest stores the canonical path, so the expected one is resolved too; otherwise a
  // symlink in the test directory's path would make them differ.
  EXPECT_EQ(m.prepare_manifest_path, fs::canonical(w.out / "prepare_manifest.json").string());

  // The second study run resumes both stages.
  w.reset_records();
  // Without this, the first run's call would still be listed and the emptiness check below would
  // fail.
  w.analysis_calls.clear();
  ASSERT_TRUE(run_study_stages(args, default_study_stage_runners(w.env)));
  EXPECT_TRUE(w.ran.empty());
  EXPECT_TRUE(w.analysis_calls.empty());
  // Each stage ends in "resume", and no phase of a completed run appears.
  EXPECT_EQ(w.ui.phases(), (std::vector<std::string>{"start", "plan", "resume", "plan", "start", "resume"}));

  // A failing prepare step: analysis never runs.
  w.write_config("profile = changed\n");
  // The config change above is needed as well: with an unchanged digest prepare would resume, and
  // this failing step would never be reached.
  w.fail_step("build cohort base", StepError{"no BEF"});
  auto failed = run_study_stages(args, default_study_stage_runners(w.env));
  ASSERT_FALSE(failed);
  // The measured duration varies from run to run, so only the text on either side of it is
  // compared.
  EXPECT_TRUE(failed.error().to_string().starts_with(
      "study scheduler failed in stage 'prepare': [stage:prepare kind=execution duration="));
  EXPECT_TRUE(failed.error().to_string().ends_with("] Prepare pipeline failed: no BEF"));
  EXPECT_TRUE(w.analysis_calls.empty());
}
