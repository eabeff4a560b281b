#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "fake_stage_env.h"
#include "stage/stage_lifecycle.h"

using namespace korvane;
using namespace korvane::stage_test;

namespace {

// The names in table order. Tests compare the whole list with the steps that ran, so adding,
// renaming or moving a step in the table means the same change here. Single names are also used to
// replace a step or make it fail.
const std::vector<std::string> kAllSteps = {
    "resolve source catalog",  "create output directory", "validate source paths",     "build population artifacts",
    "build cohort base",       "read cohort person ids",  "build mfr child birth facts", "build vnds person summary",
    "build death outputs",     "build cohort censoring",  "load lpr cache",            "write lpr cache artifacts",
    "write cost placeholder",  "check lpr3 evidence routes", "build kvr outcomes",     "write prepare run manifest"};

// Log lines without the variable numbers of the stage-report/-error durations.
std::vector<std::string> log_kinds(const fs::path& dir) {
  // Each line is cut at its first space, so "prepare:completed manifest=... duration_ms=..."
  // becomes "prepare:completed". A line without a space is kept whole, because find then returns
  // npos and substr takes everything.
  std::vector<std::string> out;
  for (const auto& line : log_lines(dir)) out.push_back(line.substr(0, line.find(' ')));
  return out;
}

}  // namespace

// Three runs share one output directory: the first executes, the second resumes from its manifest,
// and the third only prints the plan. The log file grows across all three, which is why its line
// indexes continue from run to run.
TEST(PrepareStage, CompletesThenResumesThenPlans) {
  FakeStageWorld w("prepare_cycle");
  auto first = run_prepare_stage(w.args(), w.env);
  ASSERT_TRUE(first) << first.error().error.to_string();
  EXPECT_EQ(first->output_dir, w.out.string());
  EXPECT_EQ(first->manifest_path, w.out / "prepare_manifest.json");
  EXPECT_EQ(w.ran, kAllSteps);
  EXPECT_EQ(slurp(w.out / "cohort" / "cohort_base.parquet"), "2 persons");  // the kept universe reached the step

  // Events: start, configuration plan, done.
  EXPECT_EQ(w.ui.phases(), (std::vector<std::string>{"start", "plan", "done"}));
  const Event& start = *w.ui.find("start");
  // Keys are compared as an ordered list, so moving a row fails here as surely as dropping one.
  // There is no force_steps row when the config forces nothing.
  EXPECT_EQ(start.keys(), (std::vector<std::string>{"config", "output", "resume", "source", "profile"}));
  EXPECT_EQ(start.row("resume"), "true");
  EXPECT_EQ(start.row("source"), "build");
  EXPECT_EQ(w.ui.find("plan")->keys(), (std::vector<std::string>{"scope", "config", "strategy"}));
  const Event& done = *w.ui.find("done");
  EXPECT_EQ(done.keys(), (std::vector<std::string>{"study", "duration_ms", "output", "manifest"}));
  EXPECT_EQ(done.row("study"), "study_kvr_prepare");
  EXPECT_EQ(w.ui.metrics.finished, (std::vector<std::string>{"success"}));
  EXPECT_EQ(w.ui.metrics.started, 1);
  EXPECT_EQ(w.ui.metrics.current_cleared, 1);
  EXPECT_EQ(w.ui.logging_inits, 1);

  // The completed manifest, annotated by the runner.
  auto m = w.manifest();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->metadata.status, StageStatus::Completed);
  // The digest is taken over the raw bytes of the config file, not over the parsed settings. An
  // edit to the text is therefore enough to make the recorded manifest stop matching.
  EXPECT_EQ(m->config_sha256, config_digest_of_bytes(slurp(w.config)));
  // The manifest records resolved paths. Comparing with the plain path would fail wherever the
  // test directory is reached through a symbolic link.
  EXPECT_EQ(m->config_path, fs::canonical(w.config).string());
  EXPECT_EQ(m->run_manifest_path, fs::canonical(w.out / "run_manifest.json").string());
  EXPECT_TRUE(m->metadata.execution.started_unix_seconds && m->metadata.execution.completed_unix_seconds &&
              m->metadata.execution.duration_ms);
  auto lines = log_lines(w.out);
  // The size is asserted, not just expected, because the next checks index into the vector.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("prepare:completed manifest=" + (w.out / "prepare_manifest.json").string() +
                                   " duration_ms="));
  EXPECT_TRUE(lines[1].starts_with("prepare:stage-report duration=")) << lines[1];

  // Second run: resumed, nothing runs, the earlier record is left untouched.
  auto recorded = w.manifest_text();
  // Without this reset the steps of the first run would still be in w.ran and the check that
  // nothing ran could not pass. The manifest and the log on disk stay as they are.
  w.reset_records();
  auto second = run_prepare_stage(w.args(), w.env);
  ASSERT_TRUE(second);
  EXPECT_TRUE(w.ran.empty());
  EXPECT_EQ(w.manifest_text(), recorded);
  EXPECT_EQ(w.ui.phases(), (std::vector<std::string>{"start", "plan", "resume"}));
  EXPECT_EQ(w.ui.find("resume")->rows,
            (std::vector<StatusRow>{{"manifest", (w.out / "prepare_manifest.json").string()},
                                    {"output", w.out.string()}}));
  EXPECT_EQ(w.ui.logs, (std::vector<std::string>{"INFO Prepare stage resumed from existing manifest: " +
                                                 (w.out / "prepare_manifest.json").string()}));
  EXPECT_EQ(w.ui.metrics.finished, (std::vector<std::string>{"resumed"}));
  EXPECT_EQ(log_lines(w.out)[2], "prepare:resumed manifest=" + (w.out / "prepare_manifest.json").string());

  // Plan only, with the matching manifest: action resume and the manifest row.
  w.reset_records();
  // The first argument of args asks for the plan only and the second for the strict resume policy.
  // Both are off when left out.
  auto plan = run_prepare_stage(w.args(true), w.env);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(w.ran.empty());
  EXPECT_EQ(w.manifest_text(), recorded);
  EXPECT_EQ(w.ui.phases(), (std::vector<std::string>{"plan", "plan", "plan"}));
  // The second argument of find picks among events with the same phase, counting from zero. Event
  // 0 is the configuration banner that an executing run shows too, 1 is the plan itself, and 2
  // names the manifest that would be resumed.
  const Event& p = *w.ui.find("plan", 1);
  EXPECT_EQ(p.keys(),
            (std::vector<std::string>{"config", "output", "steps", "resume", "action", "source", "profile"}));
  // The plan speaks of six step words, not of the sixteen table entries. The same six words are
  // used by the config's step lists and by the run manifest.
  EXPECT_EQ(p.row("steps"), "population,cohort_base,vital,cohort,lpr,kvr");
  EXPECT_EQ(p.row("action"), "resume");
  EXPECT_EQ(w.ui.find("plan", 2)->rows,
            (std::vector<StatusRow>{{"manifest", (w.out / "prepare_manifest.json").string()}}));
  EXPECT_EQ(w.ui.metrics.finished, (std::vector<std::string>{"print_plan"}));
  // Two lines for each of the three runs: one for the outcome, then the closing stage report.
  EXPECT_EQ(log_kinds(w.out), (std::vector<std::string>{"prepare:completed", "prepare:stage-report",
                                                        "prepare:resumed", "prepare:stage-report",
                                                        "prepare:print-plan", "prepare:stage-report"}));
}

TEST(PrepareStage, RunManifestListsEveryFileAndEveryStep) {
  // The configured step list selects nothing: every step runs and counts as requested.
  FakeStageWorld w("prepare_run_manifest", "steps = lpr\n");
  // Placed before the run to show that the file list comes from what is on disk, not from what the
  // steps say they wrote. It must turn up in the listing below.
  spit(w.out / "leftover.txt", "from an earlier run");
  ASSERT_TRUE(run_prepare_stage(w.args(), w.env));
  auto path = w.out / "run_manifest.json";
  auto text = slurp(path);
  EXPECT_EQ(python_layout(path, w.root), text);
  // Python reads the JSON independently of the program's own reader. Its dictionaries keep the
  // order of the file, so the printed keys check the key order as well as the values.
  auto checked = run_python(
      fmt::format("import json\n"
                  "d = json.load(open('{}'))\n"
                  "print(list(d.keys()))\n"
                  "print([(s['name'], s['requested'], s['status'], s['outputs']) for s in d['steps']])\n"
                  "print([f['path'] for f in d['files']])\n"
                  "print(d['files'][0])\n"
                  "print(len(d['output_directories']), d['output_directories'][9], d['output_layout_version'])\n",
                  path.string()),
      w.root);
  // A file on disk does not by itself complete a step: cohort/cohort_censoring.parquet and
  // lpr/lpr_unified_episodes.parquet are listed, yet cohort and lpr stay at requested_no_outputs.
  // The list holds prepare_manifest.json but not the run manifest itself. README.txt comes first
  // since capitals sort before small letters, so index 0 of list_output_files supplies its
  // modification time.
  EXPECT_EQ(checked,
            "['generated_unix_seconds', 'study_name', 'source_mode', 'profile_id', 'output_dir', "
            "'output_layout_version', 'output_directories', 'steps', 'files']\n"
            "[('population', True, 'completed', ['core/population_universe.parquet']), "
            "('cohort_base', True, 'completed', ['cohort/cohort_base.parquet']), "
            "('vital', True, 'requested_no_outputs', []), ('cohort', True, 'requested_no_outputs', []), "
            "('lpr', True, 'requested_no_outputs', []), ('kvr', True, 'completed', ['kvr/kvr_results.parquet'])]\n"
            "['README.txt', 'cohort/cohort_base.parquet', 'cohort/cohort_censoring.parquet', "
            "'cohort/mfr_child_birth_fact.parquet', 'core/population_universe.parquet', "
            "'kvr/kvr_results.parquet', 'leftover.txt', 'lpr/lpr_unified_episodes.parquet', "
            "'prepare_manifest.json']\n"
            "{'path': 'README.txt', 'size_bytes': 17, 'modified_unix_seconds': " +
                std::to_string(*(*list_output_files(w.out))[0].modified_unix_seconds) +
                ", 'producer_step': None, 'schema_version': None, 'artifact_role': None, "
                "'downstream_consumers': []}\n"
                "15 {'role': 'prepare', 'path': 'primary_sector'} 8\n");
}

// Calls run_manifest_steps directly, with a single file record produced by kvr. The flags in each
// case follow the order population, cohort_base, vital, cohort, lpr, kvr. A missing pipeline
// section, an empty list and the word all in any case request everything. Names match without
// regard to case but are not trimmed, so " vital" matches nothing, and a list without a match
// requests no step instead of falling back to all of them.
TEST(PrepareStage, RequestedStepsFollowTheConfiguredList) {
  std::vector<OutputFileRecord> files(1);
  files[0].path = "kvr/kvr_results.parquet";
  files[0].producer_step = "kvr";
  struct Case {
    bool has_pipeline;
    std::vector<std::string> steps;
    std::vector<bool> requested;
  } cases[] = {{false, {"vital"}, {true, true, true, true, true, true}},
               {true, {}, {true, true, true, true, true, true}},
               {true, {"ALL"}, {true, true, true, true, true, true}},
               {true, {"Vital"}, {false, false, true, false, false, false}},
               {true, {" vital"}, {false, false, false, false, false, false}}};
  for (const auto& c : cases) {
    StageConfig config;
    config.has_pipeline = c.has_pipeline;
    config.steps = c.steps;
    auto steps = run_manifest_steps(config, files);
    ASSERT_EQ(steps.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(steps[i].requested, c.requested[i]) << steps[i].name;
      if (!c.requested[i]) {
        EXPECT_EQ(steps[i].status, "not_requested");
      }
    }
    // kvr is the one step with an output file. With {"Vital"} it is still reported as
    // not_requested, so the request is decided before the outputs are looked at.
    EXPECT_EQ(steps[5].status, c.requested[5] ? "completed" : "not_requested");
  }
}

// Drift means that the manifest on disk no longer matches the current configuration. The auto
// policy answers it by running again and replacing the manifest, the strict policy by failing and
// leaving the manifest alone.
TEST(PrepareStage, DriftRerunsUnderAutoAndFailsUnderStrict) {
  FakeStageWorld w("prepare_drift");
  ASSERT_TRUE(run_prepare_stage(w.args(), w.env));
  auto completed = w.manifest_text();

  // Another profile is drift: strict fails before anything runs or is written.
  w.write_config("profile = other\n");
  w.reset_records();
  auto strict = run_prepare_stage(w.args(false, true), w.env);
  ASSERT_FALSE(strict);
  // The execution part is optional, and the checks below dereference it, so its absence has to
  // stop the test here.
  ASSERT_TRUE(strict.error().execution);
  EXPECT_EQ(strict.error().execution->failure,
            (StageFailure{StageFailureKind::Validation,
                          "Strict resume policy requires an exact prepare manifest match; found incompatible existing "
                          "manifest."}));
  EXPECT_TRUE(strict.error().error.to_string().starts_with("[stage:prepare kind=validation duration="));
  EXPECT_TRUE(w.ran.empty());
  EXPECT_EQ(w.manifest_text(), completed);
  EXPECT_TRUE(w.ui.printed.empty());  // no hint for a failure before the run
  // No outcome is counted for a run that never began, but the current-stage metric is still
  // cleared on this path.
  EXPECT_TRUE(w.ui.metrics.finished.empty());
  EXPECT_EQ(w.ui.metrics.current_cleared, 1);
  EXPECT_TRUE(log_lines(w.out).back().starts_with("prepare:stage-error duration="));
  EXPECT_NE(log_lines(w.out).back().find(" kind=validation error=Strict resume policy"), std::string::npos);

  // Plan only under strict: fails the same way; no start event, the banner is shown.
  w.reset_records();
  ASSERT_FALSE(run_prepare_stage(w.args(true, true), w.env));
  EXPECT_EQ(w.ui.phases(), (std::vector<std::string>{"plan"}));

  // Auto reruns the whole sequence.
  w.reset_records();
  ASSERT_TRUE(run_prepare_stage(w.args(), w.env));
  EXPECT_EQ(w.ran, kAllSteps);
  EXPECT_EQ(w.manifest()->profile_id, "other");

  // Each recorded field that takes part in the comparison.
  struct Drift {
    // Names the edited field, so that a failure in the loop below tells which edit went unnoticed.
    const char* what;
    // Edits the manifest as raw text, so each one depends on its exact layout. For example,
    // "config_sha256": " is 18 characters long, which puts offset 18 on the first digit of the
    // digest, and X is never a hex digit. A length of 0 inserts instead of replacing. The pattern
    // "kvr" followed by a newline finds the entry without a comma, the last of its list.
    std::function<void(std::string&)> edit;
  } drifts[] = {
      {"digest", [](std::string& t) { t.replace(t.find("\"config_sha256\": \"") + 18, 1, "X"); }},
      {"schema", [](std::string& t) { t.replace(t.find("\"manifest_schema_version\": 1"), 28, "\"manifest_schema_version\": 2"); }},
      {"version", [](std::string& t) { t.replace(t.find("\"0.1.0\""), 7, "\"0.1.1\""); }},
      {"config path", [](std::string& t) { t.replace(t.find("\"config_path\": \"") + 16, 0, "/again"); }},
      {"steps", [](std::string& t) { t.replace(t.find("\"kvr\"\n"), 5, "\"lpr\""); }},
      {"source", [](std::string& t) { t.replace(t.find("\"build\""), 7, "\"files\""); }},
      {"status", [](std::string& t) { t.replace(t.find("\"completed\""), 11, "\"running\""); }},
  };
  // Taken after the auto rerun, so this text matches the config with profile other. Text from the
  // first run would differ in digest and profile before any edit.
  auto good = w.manifest_text();
  for (const auto& d : drifts) {
    // Starts again from the good text each time, so exactly one field differs per round. The
    // strict policy is used because an auto run would accept the drift and overwrite the edited
    // manifest.
    auto edited = good;
    d.edit(edited);
    spit(w.out / "prepare_manifest.json", edited);
    w.reset_records();
    auto r = run_prepare_stage(w.args(false, true), w.env);
    ASSERT_FALSE(r) << d.what;
    EXPECT_EQ(r.error().execution->failure.kind, StageFailureKind::Validation) << d.what;
  }
  // With the manifest restored the strict run resumes.
  spit(w.out / "prepare_manifest.json", good);
  // Shows that the failures above came from the edits and not from some other mismatch between
  // this config and its manifest.
  w.reset_records();
  ASSERT_TRUE(run_prepare_stage(w.args(false, true), w.env));
  EXPECT_TRUE(w.ran.empty());
}

// Sets the order of precedence between three settings: an accepted force step turns resume off
// even under strict, and strict in turn resumes even when resume_prepare_stage is false.
TEST(PrepareStage, ForcedStepsAndTheResumeSwitch) {
  FakeStageWorld w("prepare_forced");
  ASSERT_TRUE(run_prepare_stage(w.args(), w.env));

  // An accepted force step disables resume even under strict; the manifest is not read.
  spit(w.out / "prepare_manifest.json", "garbage");
  // LPR is accepted in capitals, bogus is dropped, and cohort:again is accepted with its suffix.
  // The start event later shows the accepted items as written: "LPR,cohort:again".
  w.write_config("force_steps = LPR,bogus,cohort:again\n");
  w.reset_records();
  // Would fail with an io error if the garbage manifest were parsed, so success shows that the
  // forced path never looks at it.
  ASSERT_TRUE(run_prepare_stage(w.args(true, true), w.env));
  EXPECT_EQ(w.ui.find("plan", 1)->row("action"), "execute_forced");
  EXPECT_EQ(w.ui.find("plan", 1)->row("resume"), "false");
  w.reset_records();
  ASSERT_TRUE(run_prepare_stage(w.args(false, true), w.env));
  EXPECT_EQ(w.ran, kAllSteps);
  EXPECT_EQ(w.ui.find("start")->keys(),
            (std::vector<std::string>{"config", "output", "resume", "source", "profile", "force_steps"}));
  EXPECT_EQ(w.ui.find("start")->row("force_steps"), "LPR,cohort:again");
  // Two items were accepted, yet all six step words are recorded: forcing one step forces the
  // whole stage, as the full list of steps run also shows.
  EXPECT_EQ(w.manifest()->forced_steps, prepare_step_words());

  // Items that name no step keep resume enabled.
  w.write_config("force_steps = lpr2,populations\n");
  // Matching is on the whole word. lpr2 begins with lpr and populations with population, but
  // neither counts as a force step.
  ASSERT_TRUE(run_prepare_stage(w.args(), w.env));  // new digest: runs
  w.reset_records();
  ASSERT_TRUE(run_prepare_stage(w.args(), w.env));
  EXPECT_TRUE(w.ran.empty());
  EXPECT_EQ(w.ui.find("start")->row("force_steps"), "<absent>");

  // resume_prepare_stage = false: auto runs, strict still resumes.
  w.write_config("force_steps = lpr2,populations\nresume_prepare_stage = false\n");
  // This first run only brings the manifest into line with the new config. The next one then has
  // an exact match on disk, so rerunning can be due to nothing but the switch.
  ASSERT_TRUE(run_prepare_stage(w.args(), w.env));
  w.reset_records();
  ASSERT_TRUE(run_prepare_stage(w.args(), w.env));
  EXPECT_EQ(w.ran, kAllSteps);
  EXPECT_EQ(w.ui.find("start")->row("resume"), "false");
  w.reset_records();
  ASSERT_TRUE(run_prepare_stage(w.args(false, true), w.env));
  EXPECT_TRUE(w.ran.empty());
}

// A step error given as a message alone counts as execution, and a kind set on the error is passed
// through unchanged. One failure must read the same everywhere: in the returned error, the
// manifest, both log lines, the UI and the metrics.
TEST(PrepareStage, AStepFailureIsRecordedWithItsKind) {
  struct Case {
    StepError error;
    const char* kind;
  } cases[] = {{{"cache exploded"}, "execution"},
               {{"peer refused", StageFailureKind::External}, "external"},
               {step_not_available("load lpr cache"), "internal"}};
  for (const auto& c : cases) {
    // The kind is part of the name, giving each case its own world. The exact count of two log
    // lines below relies on an empty start.
    FakeStageWorld w(std::string("prepare_fail_") + c.kind);
    w.fail_step("load lpr cache", c.error);
    auto r = run_prepare_stage(w.args(), w.env);
    ASSERT_FALSE(r);
    const std::string message = "Prepare pipeline failed: " + c.error.message;
    EXPECT_EQ(stage_failure_kind_word(r.error().execution->failure.kind), c.kind);
    EXPECT_EQ(r.error().execution->failure.message, message);
    EXPECT_EQ(r.error().execution->stage, "prepare");
    // The failing step is recorded as run and is the last one, so nothing after it was started.
    EXPECT_EQ(w.ran.back(), "load lpr cache");
    // Earlier artifacts stay; no run manifest.
    EXPECT_TRUE(fs::exists(w.out / "cohort" / "cohort_base.parquet"));
    EXPECT_FALSE(fs::exists(w.out / "run_manifest.json"));
    auto m = w.manifest();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->metadata.status, StageStatus::Failed);
    EXPECT_EQ(m->metadata.error->message, message);
    EXPECT_TRUE(m->metadata.execution.completed_unix_seconds);
    auto lines = log_lines(w.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with(fmt::format("prepare:failed kind={} duration_ms=", c.kind)));
    EXPECT_TRUE(lines[0].ends_with(" error=" + message)) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(fmt::format(" kind={} error={}", c.kind, message))) << lines[1];
    EXPECT_EQ(w.ui.logs, (std::vector<std::string>{"ERROR " + message}));
    EXPECT_EQ(w.ui.phases(), (std::vector<std::string>{"start", "plan", "fail"}));
    EXPECT_EQ(w.ui.find("fail")->keys(), (std::vector<std::string>{"kind", "output", "message"}));
    // A failure after the start prints two lines, whereas one found before the run, such as strict
    // drift, prints nothing.
    EXPECT_EQ(w.ui.printed.size(), 2u);
    EXPECT_EQ(w.ui.metrics.finished, (std::vector<std::string>{fmt::format("failure {} {}", c.kind, message)}));
  }
}

// Steps of one group run side by side: each lane in table order, the lanes
// at once, and the step after the group once all are done. A failing lane
// stops its own steps only; the run reports the first failure in table
// order, and no step after the group runs.
TEST(PrepareStage, StepsOfAGroupRunSideBySide) {
  // With one thread the lanes can only run one after the other.
  if (tbb::this_task_arena::max_concurrency() < 2) GTEST_SKIP() << "one worker thread";
  struct Case {
    const char* name;
    std::set<std::string> failing;
    std::optional<std::string> reported;  // the failure's step, none when the run succeeds
    // Steps that must be missing from the record. The failing step itself is not listed, since the
    // wrapper records a step before making it fail.
    std::vector<std::string> not_run;
  } cases[] = {
      {"all succeed", {}, std::nullopt, {}},
      {"the long lane fails", {"load lpr cache"}, "load lpr cache", {"write lpr cache artifacts"}},
      {"a short lane step fails", {"build vnds person summary"}, "build vnds person summary",
       {"build death outputs", "build cohort censoring", "write lpr cache artifacts"}},
      {"both lanes fail", {"build death outputs", "load lpr cache"}, "build death outputs",
       {"build cohort censoring", "write lpr cache artifacts"}},
  };
  // Kept in table order, because the order check below compares each name with its neighbour.
  const std::vector<std::string> lane1 = {"build mfr child birth facts", "build vnds person summary",
                                          "build death outputs", "build cohort censoring"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStageWorld w(std::string("prepare_side_by_side_") + std::to_string(&c - cases));
    // Guards ran, which both lanes append to.
    std::mutex mutex;
    std::vector<std::string> ran;
    std::atomic<bool> long_lane_started{false};
    std::atomic<int> running{0};
    std::atomic<int> most_running{0};
    for (auto& step : w.env.prepare_steps) {
      const bool in_lane1 = std::find(lane1.begin(), lane1.end(), step.name) != lane1.end();
      if (in_lane1 || step.name == "load lpr cache") {
        // Sharing one group value lets the steps run together, and the lane number keeps those of
        // one lane in sequence.
        step.group = 5;
        step.lane = in_lane1 ? 1 : 2;
      }
      // Copied before step.run is replaced, and captured by value like the name and in_lane1,
      // since all three belong to one pass of the loop while the wrapper runs later. What is
      // captured by reference outlives the run.
      auto fake = step.run;
      step.run = [&, fake, name = step.name, in_lane1](PrepareStepContext& ctx) -> StepResult {
        const int now = running.fetch_add(1) + 1;
        // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
        // this value is stored or another thread has stored one at least as high.
        for (int seen = most_running.load(); now > seen && !most_running.compare_exchange_weak(seen, now);) {
        }
        if (name == "load lpr cache") {
          // Set after the running counter was raised, so a lane 1 step that sees the flag knows
          // the long step has already been counted.
          long_lane_started = true;
          // Long enough that the other lane's steps run while this one does.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // Waits (a while at most) for the other lane: the lanes run at once.
        for (int i = 0; in_lane1 && i < 1000 && !long_lane_started; ++i) {
          // At most 1000 waits of 5 ms, about 5 seconds a step. If the lanes ran one after the
          // other, the test would fail on the maximum of running steps instead of hanging.
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        running.fetch_sub(1);
        // Taken only after the waiting. Held any earlier, it would keep the lanes from
        // overlapping. It also covers the call to the fake, so the fakes run one at a time.
        std::lock_guard lock(mutex);
        ran.push_back(name);
        if (c.failing.contains(name)) return std::unexpected(StepError{name + " broke"});
        return fake(ctx);
      };
    }
    auto r = run_prepare_stage(w.args(), w.env);
    EXPECT_EQ(r.has_value(), !c.reported);
    if (c.reported) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().execution->failure.message, "Prepare pipeline failed: " + *c.reported + " broke");
    }
    // Exactly two: one would mean the lanes took turns, and three that steps of the same lane
    // overlapped or a step from outside the group joined in.
    EXPECT_EQ(most_running.load(), 2);
    // A step that did not run gets the position ran.size(), which is the value of end.
    const auto at = [&](const std::string& name) { return std::find(ran.begin(), ran.end(), name) - ran.begin(); };
    const auto end = static_cast<std::ptrdiff_t>(ran.size());
    for (const auto& name : c.not_run) EXPECT_EQ(at(name), end) << name;
    // Each lane in table order, every step of the group before the step after it.
    for (std::size_t k = 1; k < lane1.size(); ++k) {
      // Steps that never ran are skipped. If a step ran without its predecessor, the predecessor's
      // position would be end and the comparison would fail.
      if (at(lane1[k]) < end) {
        EXPECT_LT(at(lane1[k - 1]), at(lane1[k])) << lane1[k];
      }
    }
    if (!c.reported) {
      EXPECT_EQ(ran.size(), kAllSteps.size());
      for (const auto& name : lane1) EXPECT_LT(at(name), at("write lpr cache artifacts")) << name;
      EXPECT_LT(at("load lpr cache"), at("write lpr cache artifacts"));
    }
  }
}

TEST(PrepareStage, ProgramStepsNotYetBuiltFailAsInternal) {
  FakeStageWorld w("prepare_default_table");
  // Swaps the fakes for the program's own table. The error names the third step, so the two before
  // it succeeded.
  w.env.prepare_steps = prepare_step_table();
  auto r = run_prepare_stage(w.args(), w.env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().execution->failure,
            (StageFailure{StageFailureKind::Internal,
                          "Prepare pipeline failed: validate source paths is not available yet in this build"}));
}

TEST(PrepareStage, FailuresBeforeTheRun) {
  // The runner's own configuration load: the loader's error, nothing written.
  FakeStageWorld w("prepare_early");
  // The output directory is given on a valid line before the bad one, so the check that it does
  // not exist shows that a half-read config creates nothing.
  spit(w.config, "report_output_dir = " + w.out.string() + "\nnonsense\n");
  auto bad = run_prepare_stage(w.args(), w.env);
  ASSERT_FALSE(bad);
  // A failure to load the config carries no stage execution details, unlike failures found once
  // the stage has its configuration.
  EXPECT_FALSE(bad.error().execution);
  EXPECT_EQ(bad.error().error.to_string(), "failed to parse pipeline config: bad line 'nonsense'");
  EXPECT_FALSE(fs::exists(w.out));

  auto missing = run_prepare_stage({w.root / "absent.toml", std::nullopt, false, false}, w.env);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().error.to_string().starts_with("failed to read pipeline config " +
                                                            (w.root / "absent.toml").string() + ": "));

  // The driver loading on its own reports a config failure.
  auto driver = run_prepare_pipeline(w.args(), w.env);
  ASSERT_FALSE(driver);
  EXPECT_EQ(driver.error().kind, StageFailureKind::Config);
  EXPECT_EQ(driver.error().message, "failed to parse pipeline config: bad line 'nonsense'");

  // An unreadable manifest fails with io under both policies.
  w.write_config("");
  spit(w.out / "prepare_manifest.json", "{\"truncated\": ");
  // An unreadable manifest is not treated as drift: even auto, which would rerun on a mismatch,
  // stops with the io error and leaves the file as it was.
  for (bool strict : {false, true}) {
    w.reset_records();
    auto r = run_prepare_stage(w.args(false, strict), w.env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().execution->failure.kind, StageFailureKind::Io);
    EXPECT_TRUE(r.error().execution->failure.message.starts_with("Failed to inspect prepare resume manifest: Failed "
                                                                 "to parse manifest "));
    EXPECT_TRUE(w.ran.empty());
  }
  EXPECT_EQ(log_kinds(w.out), (std::vector<std::string>{"prepare:stage-error", "prepare:stage-error"}));
  EXPECT_EQ(w.manifest_text(), "{\"truncated\": ");
}

TEST(PrepareStage, ManifestWriteFailuresAndTheNextRun) {
  FakeStageWorld w("prepare_write_fail");
  // The running manifest cannot be written (a directory holds its name).
  w.write_config("force_steps = all\n");
  // A forced run does not read the manifest, so the directory goes unnoticed until the running
  // record is written. Without force_steps the earlier inspection would meet it first.
  fs::create_directories(w.out / "prepare_manifest.json");
  auto running = run_prepare_stage(w.args(), w.env);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().execution->failure.kind, StageFailureKind::Io);
  EXPECT_TRUE(running.error().execution->failure.message.starts_with(
      "Failed to write prepare running manifest: Failed to write manifest "));
  EXPECT_TRUE(w.ran.empty());
  EXPECT_EQ(log_kinds(w.out), (std::vector<std::string>{"prepare:failed", "prepare:stage-error"}));
  EXPECT_TRUE(log_lines(w.out)[0].starts_with("prepare:failed kind=io error=Failed to write prepare running"));
  EXPECT_EQ(w.ui.phases(), (std::vector<std::string>{"start", "plan", "fail"}));
  // Also removes the log, so the next scenario can expect a single line in it.
  fs::remove_all(w.out);

  // The completed manifest cannot be written: the run manifest step wrote nothing.
  w.write_config("");
  // Reports success without creating run_manifest.json. The gap is found only when the completed
  // manifest is about to be written, after all the steps have passed.
  replace_prepare_step(w.env.prepare_steps, "write prepare run manifest",
                       [](PrepareStepContext&) -> StepResult { return {}; });
  auto completion = run_prepare_stage(w.args(), w.env);
  ASSERT_FALSE(completion);
  EXPECT_EQ(completion.error().execution->failure,
            (StageFailure{StageFailureKind::Io, "Failed to write prepare completion manifest: Expected prepare run "
                                                "manifest not found: " +
                                                    (w.out / "run_manifest.json").string()}));
  EXPECT_EQ(log_kinds(w.out), (std::vector<std::string>{"prepare:stage-error"}));
  auto left = w.manifest();
  ASSERT_TRUE(left);
  // The running record written before the steps is still in place, so a later run can tell that
  // this one did not finish.
  EXPECT_EQ(left->metadata.status, StageStatus::Running);
  EXPECT_TRUE(left->metadata.execution.duration_ms);  // this run's manifest: annotated
  EXPECT_FALSE(left->metadata.execution.completed_unix_seconds);

  // Next run: strict refuses the running record, auto reruns cleanly.
  replace_prepare_step(w.env.prepare_steps, "write prepare run manifest",
                       prepare_step_table({fake_inventory, fake_readmes}).back().run);
  // The config is unchanged since the last run. The status alone makes the record unusable for a
  // strict resume.
  auto strict = run_prepare_stage(w.args(false, true), w.env);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().execution->failure.kind, StageFailureKind::Validation);
  auto rerun = run_prepare_stage(w.args(), w.env);
  ASSERT_TRUE(rerun) << rerun.error().error.to_string();
  EXPECT_EQ(w.manifest()->metadata.status, StageStatus::Completed);
  EXPECT_TRUE(fs::exists(w.out / "run_manifest.json"));
  w.reset_records();
  ASSERT_TRUE(run_prepare_stage(w.args(false, true), w.env));
  EXPECT_TRUE(w.ran.empty());
}

TEST(PrepareStage, AKilledRunLeavesManifestsTheNextRunCanUse) {
  FakeStageWorld w("prepare_killed");
  ASSERT_TRUE(run_prepare_stage(w.args(), w.env));
  auto completed = w.manifest_text();

  // Killed while rewriting the manifest: the temporary file never replaces it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto file = AtomicFile::create(w.out / "prepare_manifest.json");
    if (file) {
      (void)file->write(completed.substr(0, completed.size() / 2));
      // _exit does not flush stdio buffers, so without this the half-written text might never
      // reach the temporary file.
      std::fflush(file->stream());
    }
    ::_exit(137);  // no destructor, no commit: as a kill would leave it
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Read only after waitpid has returned, when the child can no longer touch the directory.
  EXPECT_EQ(w.manifest_text(), completed);
  w.reset_records();
  ASSERT_TRUE(run_prepare_stage(w.args(false, true), w.env));
  EXPECT_TRUE(w.ran.empty());  // resumed from the intact manifest

  // Killed in the middle of the steps: the running record stays and the next
  // run reruns the stage.
  w.write_config("profile = second\n");
  child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Changes only the child's copy of the step table, as fork duplicates the memory. The parent
    // keeps the working fake for its rerun. The _exit(0) after the run is reached only if this
    // step did not end the process, and the status check then fails.
    replace_prepare_step(w.env.prepare_steps, "load lpr cache", [](PrepareStepContext&) -> StepResult {
      ::_exit(137);
    });
    (void)run_prepare_stage(w.args(), w.env);
    ::_exit(0);
  }
  ::waitpid(child, &status, 0);
  // WEXITSTATUS has a meaning only for a normal exit. A child ended by a signal is caught here
  // first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 137);
  ASSERT_TRUE(w.manifest());
  EXPECT_EQ(w.manifest()->metadata.status, StageStatus::Running);
  w.reset_records();
  ASSERT_TRUE(run_prepare_stage(w.args(), w.env));
  // The list is complete, so the rerun starts from the first step and does not pick up where the
  // killed run stopped.
  EXPECT_EQ(w.ran, kAllSteps);
  EXPECT_EQ(w.manifest()->metadata.status, StageStatus::Completed);
}
