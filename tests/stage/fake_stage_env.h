// A prepare and analysis environment over fake steps: each prepare step
// records that it ran, a few write the artifacts their real counterparts
// would, and the population step hands a value to the cohort base step.
#pragma once

#include <any>
#include <set>

#include "stage/analysis_stage.h"
#include "stage/prepare_stage.h"
#include "stage/run_manifest.h"
#include "stage_test_support.h"

namespace korvane::stage_test {

// Gives stage tests a world that owns its directories, config file, service recorder and
// environment, with fakes wired into the real step table. The inventory here labels listed files
// by name prefix and leaves the others as they were; together with the README writer it is passed
// to the table as its hooks. Three real steps stay in place behind a recording wrapper, and the
// rest are replaced. A test runs a stage with `env` and `args()`, then reads `ran`,
// `analysis_calls`, `ui` or the manifest, clearing the records between runs.
inline Result<std::vector<OutputFileRecord>> fake_inventory(const fs::path& dir) {
  KORVANE_ASSIGN_OR_RETURN(auto files, list_output_files(dir));
  for (auto& f : files) {
    auto name = fs::path(f.path).filename().string();
    std::optional<std::string> step;
    if (name.starts_with("cohort_base")) step = "cohort_base";
    if (name.starts_with("kvr_results")) step = "kvr";
    if (name.starts_with("population_")) step = "population";
    if (step) {
      f.producer_step = step;
      f.schema_version = 1;
      f.artifact_role = "core";
      f.downstream_consumers = {"analysis"};
    }
  }
  return files;
}

inline Status fake_readmes(const fs::path& dir, const std::vector<std::string>&) {
  return write_file_atomic(dir / "README.txt", "prepared outputs\n");
}

// Must stay at one address: the step and analysis callbacks capture `this`, and `env.services`
// points at `ui`. A copied world would go on recording into the first one, and a copy of `env` is
// usable only while the world lives.
struct FakeStageWorld {
  fs::path root;
  fs::path out;
  fs::path results;
  fs::path config;
  RecordingServices ui;
  StageEnvironment env;
  std::vector<std::string> ran;
  std::vector<std::pair<std::string, std::string>> analysis_calls;  // input, output
  // When set, the fake analysis still records its call and then fails with this error.
  std::optional<StepError> analysis_error;

  explicit FakeStageWorld(const std::string& name, const std::string& extra_config = "") {
    root = fresh_dir(name);
    out = root / "prepared";
    results = root / "results";
    config = root / "pipeline.toml";
    write_config(extra_config);
    env.services = &ui;
    env.load_config = parse_test_config;
    env.prepare_steps = prepare_step_table({fake_inventory, fake_readmes});
    for (auto& step : env.prepare_steps) {
      // One after the other, so that `ran` lists the steps in table order.
      step.group = 0;
      if (step.name == "resolve source catalog" || step.name == "create output directory" ||
          step.name == "write prepare run manifest") {
        // The original function is copied out first, because the next statement overwrites
        // `step.run`; a reference to it would make the wrapper call itself.
        auto real = step.run;
        step.run = [this, real, n = step.name](PrepareStepContext& ctx) {
          ran.push_back(n);
          return real(ctx);
        };
        continue;
      }
      // The name is recorded before any work, so a step that fails still shows up in `ran`.
      step.run = [this, n = step.name](PrepareStepContext& ctx) -> StepResult {
        ran.push_back(n);
        if (n == "build population artifacts") {
          ctx.run.universe = population::PopulationUniverse{{"p1", "p2"}};
          fs::create_directories(ctx.output_dir / "core");
          KORVANE_RETURN_IF_ERROR_WITH(
              write_file_atomic(ctx.output_dir / "core" / "population_universe.parquet", "pop"), step_error);
        }
        if (n == "build cohort base") {
          // Relies on the population step having set the universe earlier in the same run. Its two
          // ids make the file read "2 persons".
          const auto& universe = ctx.run.universe.value().person_ids;
          fs::create_directories(ctx.output_dir / "cohort");
          KORVANE_RETURN_IF_ERROR_WITH(write_file_atomic(ctx.output_dir / "cohort" / "cohort_base.parquet",
                                                         fmt::format("{} persons", universe.size())),
                                       step_error);
        }
        // At most one row matches a step. The file's content is the step's name, and its parent
        // directory is created first.
        for (auto [step, file] : {std::pair{"build mfr child birth facts", "cohort/mfr_child_birth_fact.parquet"},
                                  std::pair{"build cohort censoring", "cohort/cohort_censoring.parquet"},
                                  std::pair{"write lpr cache artifacts", "lpr/lpr_unified_episodes.parquet"}}) {
          if (n != step) continue;
          fs::create_directories((ctx.output_dir / file).parent_path());
          KORVANE_RETURN_IF_ERROR_WITH(write_file_atomic(ctx.output_dir / file, n), step_error);
        }
        if (n == "build kvr outcomes") {
          fs::create_directories(ctx.output_dir / "kvr");
          KORVANE_RETURN_IF_ERROR_WITH(write_file_atomic(ctx.output_dir / "kvr" / "kvr_results.parquet", "kvr"),
                                       step_error);
        }
        return {};
      };
    }
    env.run_analysis = [this](const StageConfig&, const std::string& in, const std::string& o) -> StepResult {
      analysis_calls.emplace_back(in, o);
      if (analysis_error) return std::unexpected(*analysis_error);
      return {};
    };
  }

  void write_config(const std::string& extra) {
    spit(config, fmt::format("report_output_dir = {}\nanalysis_output_dir = {}\n{}", out.string(), results.string(),
                             extra));
  }

  void fail_step(const std::string& name, StepError error) {
    // The replacement keeps recording, so a test can see that the failing step was reached.
    replace_prepare_step(env.prepare_steps, name, [this, name, error](PrepareStepContext&) -> StepResult {
      ran.push_back(name);
      return std::unexpected(error);
    });
  }

  PrepareStageArgs args(bool print_plan = false, bool strict = false) const {
    return {config, std::nullopt, print_plan, strict};
  }

  void reset_records() {
    // Assigned in place, so the pointer in `env.services` stays valid. `analysis_calls` is not
    // cleared here; a test that reruns the analysis has to do that itself.
    ui = RecordingServices{};
    ran.clear();
  }

  std::string manifest_text() const { return slurp(out / "prepare_manifest.json"); }
  std::optional<PrepareStageManifest> manifest() const {
    auto m = PrepareStageManifest::read(out / "prepare_manifest.json");
    // A manifest that is absent and one that fails to read both come back as nullopt.
    return m ? *m : std::nullopt;
  }
};

}  // namespace korvane::stage_test
